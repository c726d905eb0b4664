// The data channels with the real agent, through the relay: the clipboard both ways, the
// pointer's position and image for a viewer that draws it, uploads into the transfer folder
// (binary frames and JSON chunks, hostile names, the size limit, an upload cut short) and a
// download chosen in the agent's file chooser. The X screen has a window manager, so the
// chooser is a real top-level window that the test fills in as a user would.
// Skipped when no agent binary was built (VORLAN_AGENT names it).
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { existsSync, readFileSync, readdirSync, readlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { after, before, test } from 'node:test';
import * as h from './harness.mjs';

const execFileP = promisify(execFile);
const agent = process.env.VORLAN_AGENT;
const skip = agent && existsSync(agent) ? false : 'no agent binary';

let svc;
let x;
let device;
let browser;
let agentProc;
let home;
let viewer;
const helpers = [];

after(async () => {
  for (const p of helpers) p.kill();
  await h.stopAll();
  if (agentProc) h.writeArtifact('session-files-agent.log', agentProc.output());
});

const folder = () => path.join(home, 'Downloads', 'Vorlan Transfers');
const listFolder = () => (existsSync(folder()) ? readdirSync(folder()).sort() : []);
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
const xEnv = () => ({ ...process.env, DISPLAY: x.display });
const xdotool = (...args) => execFileP('xdotool', args, { env: xEnv() });

before(async () => {
  if (skip) return;
  svc = await h.startFixedService();
  x = await h.startXvfb({ desktop: true });
  await h.setRootColor(x.display, '#2080d0');
  ({ device, agent: agentProc, home } = await h.startAddedAgent({ svc, binary: agent, display: x.display,
    name: 'Files test computer' }));
  browser = await h.launchBrowser();
});

async function connect() {
  const v = await h.openViewer(browser, svc, device.deviceID);
  await v.waitForPhase('connected', 30000).catch((e) => {
    throw new Error(`${e.message}\nagent:\n${agentProc.output()}`);
  });
  await v.page.waitForFunction(() => window.vorlan.state.capabilities !== null && window.vorlan.channels()['kv.files.v1'] === 'open',
    null, { timeout: 15000 });
  return v;
}

async function ensureViewer() {
  if (!viewer) viewer = await connect();
  return viewer;
}

// Uploads `size` bytes made in the page; resolves with the agent's last word and the bytes' hash.
function uploadInPage(v, name, size, { binary = true } = {}) {
  return v.page.evaluate(async ({ name, size, binary }) => {
    const bytes = new Uint8Array(size);
    let s = 0x9e3779b9 ^ size;
    for (let i = 0; i < size; i++) {
      s ^= s << 13; s ^= s >>> 17; s ^= s << 5;
      bytes[i] = s & 0xff;
    }
    const digest = [...new Uint8Array(await crypto.subtle.digest('SHA-256', bytes))].map((b) => b.toString(16).padStart(2, '0')).join('');
    window.vorlan.state.capabilities.binaryFile = binary;
    const started = performance.now();
    const reply = await window.vorlan.uploadBytes(name, bytes);
    window.vorlan.state.capabilities.binaryFile = true;
    return { reply, digest, ms: performance.now() - started };
  }, { name, size, binary });
}

// Keeps text on the X server's clipboard (xclip serves it until another owner takes over).
function copyOnX(text) {
  const p = spawn('xclip', ['-quiet', '-selection', 'clipboard', '-i'], { env: xEnv(), stdio: ['pipe', 'ignore', 'ignore'] });
  helpers.push(p);
  p.stdin.end(text);
  return p;
}

test('text copied on the X server reaches the viewer, and the viewer\'s text reaches the X clipboard', { skip, timeout: h.scaled(90000) }, async () => {
  const v = await ensureViewer();
  const changed = v.page.evaluate(() => window.vorlan.next('clipboard-changed', 10000));
  copyOnX('copied on the X server');
  const m = await changed;
  assert.equal(m?.text, 'copied on the X server');

  const reply = await v.page.evaluate(() => window.vorlan.requestClipboard());
  assert.equal(reply?.text, 'copied on the X server');

  await v.page.evaluate(() => window.vorlan.sendClipboard('typed in the browser'));
  await h.waitUntil(async () => {
    const { stdout } = await execFileP('xclip', ['-selection', 'clipboard', '-o'], { env: xEnv(), timeout: 3000 }).catch(() => ({ stdout: '' }));
    return stdout === 'typed in the browser';
  }, { timeout: 10000, what: 'the viewer\'s text on the X clipboard' });
});

test('the pointer\'s position follows the X pointer and a new cursor image arrives with its hot spot', { skip, timeout: h.scaled(90000) }, async () => {
  const v = await ensureViewer();
  await xdotool('mousemove', '480', '540');
  await h.waitUntil(async () => {
    const c = (await v.state()).cursor;
    return c && c.visible && Math.abs(c.x - 0.25) < 0.002 && Math.abs(c.y - 0.5) < 0.002;
  }, { timeout: 5000, what: 'a cursor message at (0.25, 0.5)' }).catch(async (e) => {
    // Says whether the channel opened in the page and whether anything came on it.
    const seen = await v.page.evaluate(async () => ({
      channels: window.vorlan.channels(),
      cursorChannel: (await window.vorlan.getStats()).find((s) => s.type === 'data-channel' && s.label === 'kv.cursor.v1') ?? null,
    }));
    throw new Error(`${e.message}; the viewer saw ${JSON.stringify(seen)}`);
  });
  await xdotool('mousemove', '1824', '54');
  await h.waitUntil(async () => {
    const c = (await v.state()).cursor;
    return c && Math.abs(c.x - 0.95) < 0.002 && Math.abs(c.y - 0.05) < 0.002 && typeof c.heartbeat === 'number';
  }, { timeout: 5000, what: 'a cursor message at (0.95, 0.05)' });

  // Over an xterm the pointer becomes the text cursor of X's cursor font: 9 × 16 pixels with
  // its hot spot at (4, 8).
  const before = (await v.state()).cursorShape;
  assert.ok(before, 'the first cursor image arrived');
  const term = h.launch('xterm', ['-geometry', '40x10+1400+700'], { name: 'xterm', env: xEnv() });
  await h.waitUntil(async () => {
    const { stdout } = await xdotool('search', '--onlyvisible', '--pid', String(term.pid)).catch(() => ({ stdout: '' }));
    return stdout.trim().length > 0;
  }, { timeout: 10000, what: 'the xterm window' });
  const next = v.page.evaluate(() => window.vorlan.next('cursor.shape', 10000));
  await xdotool('mousemove', '1500', '780');
  const shape = await next;
  assert.ok(shape, 'a cursor.shape after the change');
  assert.notEqual(shape.id, before.id);
  assert.deepEqual([shape.width, shape.height, shape.hotX, shape.hotY, shape.scale], [9, 16, 4, 8, 1], JSON.stringify({ ...shape, image: undefined }));
  assert.match(shape.image, /^data:image\/png;base64,/);
  const drawn = await v.page.evaluate(async (src) => {
    const img = new Image();
    img.src = src;
    await img.decode();
    return [img.naturalWidth, img.naturalHeight];
  }, shape.image);
  assert.deepEqual(drawn, [shape.width * shape.scale, shape.height * shape.scale]);
  term.stop();
});

test('files upload byte-identical in binary frames and in JSON chunks', { skip, timeout: h.scaled(180000) }, async () => {
  const v = await ensureViewer();
  const big = await uploadInPage(v, 'thirty.bin', 30 * 1024 * 1024, { binary: true });
  assert.equal(big.reply.type, 'file-saved', JSON.stringify(big.reply));
  assert.equal(big.reply.name, 'thirty.bin');
  assert.equal(big.reply.path, '~/Downloads/Vorlan Transfers/thirty.bin');
  assert.equal(sha256(readFileSync(path.join(folder(), 'thirty.bin'))), big.digest);
  const frames = await v.page.evaluate(() => window.vorlan.sent.filter((e) => e.channel === 'kv.files.v1' && e.binary).length);
  assert.ok(frames > 0, 'the big file went in binary frames');

  const small = await uploadInPage(v, 'five.bin', 5 * 1024 * 1024, { binary: false });
  assert.equal(small.reply.type, 'file-saved', JSON.stringify(small.reply));
  assert.equal(sha256(readFileSync(path.join(folder(), 'five.bin'))), small.digest);

  // The same name again is saved beside the first.
  const again = await uploadInPage(v, 'five.bin', 1000);
  assert.equal(again.reply.name, 'five 2.bin');
  h.writeArtifact('session-files-viewer.png', await v.page.screenshot());
});

test('a file dropped on the screen uploads, and its row shows progress, speed and the end sentence', { skip, timeout: h.scaled(60000) }, async () => {
  const v = await ensureViewer();
  const saved = v.page.evaluate(() => window.vorlan.next('file-saved', 20000));
  await v.page.evaluate(() => {
    const transfer = new DataTransfer();
    transfer.items.add(new File([new Uint8Array(2 * 1024 * 1024).fill(65)], 'dropped.txt'));
    const screen = document.getElementById('screen');
    for (const type of ['dragover', 'drop']) {
      screen.dispatchEvent(new DragEvent(type, { dataTransfer: transfer, bubbles: true, cancelable: true }));
    }
  });
  const m = await saved;
  assert.equal(m?.name, 'dropped.txt');
  assert.equal(readFileSync(path.join(folder(), 'dropped.txt')).toString(), 'A'.repeat(2 * 1024 * 1024));
  const row = await v.page.evaluate((id) => {
    const li = document.getElementById(`t-${id}`);
    return li && { text: li.querySelector('.transfer-label').textContent, bar: li.querySelector('progress').value,
      speed: li.querySelector('.transfer-speed').textContent, state: li.dataset.state };
  }, m.id);
  assert.ok(row, 'a row for the transfer');
  assert.equal(row.text, 'dropped.txt: saved as ~/Downloads/Vorlan Transfers/dropped.txt');
  assert.equal(row.bar, 1);
  assert.match(row.speed, /^\d+(\.\d)? (MB|kB)\/s$/);
  assert.equal(row.state, 'done');
});

test('an offer above 100 MiB and hostile names are refused or cleaned, and nothing lands outside the folder', { skip, timeout: h.scaled(90000) }, async () => {
  const v = await ensureViewer();
  const refused = await v.page.evaluate(async () => {
    const reply = window.vorlan.next('file-error', 10000);
    window.vorlan.send('kv.files.v1', { type: 'file-offer', id: crypto.randomUUID(), name: 'huge.bin', size: 104857601 });
    return reply;
  });
  assert.equal(refused?.message, 'This file can\'t be sent to this Mac. Choose one file no larger than 100 MB and try again.');

  const long = 'n'.repeat(300);
  const cases = [
    ['../x', 'x'],
    ['/etc/x', 'x 2'],
    ['..\\..\\y.txt', '..-..-y.txt'],
    ['a\u0000b.txt', 'ab.txt'],
    ['  spaced.txt \n', 'spaced.txt'],
    [long, 'n'.repeat(180)],
    ['/', '-'],
  ];
  for (const [name, saved] of cases) {
    const { reply } = await uploadInPage(v, name, 64);
    assert.equal(reply.type, 'file-saved', `${JSON.stringify(name)}: ${JSON.stringify(reply)}`);
    assert.equal(reply.name, saved, JSON.stringify(name));
    assert.ok(existsSync(path.join(folder(), saved)));
  }
  for (const name of ['..', ' .. ', '']) {
    const { reply } = await uploadInPage(v, name, 64);
    assert.equal(reply.type, 'file-error', JSON.stringify(name));
  }
  // Only the folder was written: the home's Downloads holds it alone, /etc/x was never made.
  assert.deepEqual(readdirSync(path.join(home, 'Downloads')), ['Vorlan Transfers']);
  assert.equal(existsSync('/etc/x'), false);
  assert.equal(listFolder().filter((n) => /^\.[0-9A-F-]{36}\.part$/.test(n)).length, 0, listFolder().join(', '));
});

test('a download chosen in the agent\'s file chooser reaches the browser byte-identical', { skip, timeout: h.scaled(90000) }, async () => {
  const v = await ensureViewer();
  const file = path.join(home, 'to-browser.bin');
  const bytes = randomBytes(3 * 1024 * 1024 + 17);
  writeFileSync(file, bytes);
  await v.page.evaluate(() => window.vorlan.requestFile());
  const chooser = await h.waitUntil(async () => {
    const { stdout } = await xdotool('search', '--onlyvisible', '--name', 'Send a file through Vorlan').catch(() => ({ stdout: '' }));
    return stdout.trim().split('\n').filter(Boolean).pop();
  }, { timeout: 10000, what: `the file chooser window\n${agentProc.output()}` });
  await xdotool('windowactivate', '--sync', chooser).catch(() => {});
  await new Promise((r) => setTimeout(r, 300));
  await xdotool('type', '--delay', '5', file);
  await xdotool('key', 'Return');
  await v.page.waitForFunction(() => window.vorlan.downloads().length > 0, null, { timeout: 30000 });
  const [d] = await v.page.evaluate(() => window.vorlan.downloads());
  assert.equal(d.error, null, d.error);
  assert.equal(d.name, 'to-browser.bin');
  assert.equal(sha256(Buffer.from(d.base64, 'base64')), sha256(bytes));
  const text = await v.page.textContent('#transfers');
  assert.match(text, /to-browser\.bin: received, 3145745 bytes/);
});

test('an upload cut halfway by closing the viewer leaves no file behind', { skip, timeout: h.scaled(120000) }, async () => {
  // A viewer of its own, which this test closes.
  if (viewer) await viewer.close();
  viewer = null;
  await h.waitUntil(async () => (await svc.hosts(device.deviceID)).some((c) => c.open), { timeout: 20000, what: 'the agent online' });
  const v = await connect();
  const openInFolder = () => {
    const fds = path.join('/proc', String(agentProc.proc.pid), 'fd');
    return readdirSync(fds).map((fd) => {
      try {
        return readlinkSync(path.join(fds, fd));
      } catch {
        return '';
      }
    }).filter((target) => target.startsWith(`${folder()}/`));
  };
  const before = listFolder();
  const acks = await v.page.evaluate(() => window.vorlan.received.filter((e) => e.message?.type === 'file-ack').length);
  const started = v.page.evaluate(() => {
    const size = 60 * 1024 * 1024;
    const bytes = new Uint8Array(size);
    window.vorlan.state.capabilities.binaryFile = false; // JSON chunks: slow enough to cut in the middle
    window.vorlan.uploadBytes('cut.bin', bytes);
  });
  await started;
  await v.page.waitForFunction((n) => window.vorlan.received.filter((e) => e.message?.type === 'file-ack').length > n + 20,
    acks, { timeout: 30000 });
  assert.equal(openInFolder().length, 1, 'the agent writes the upload');
  await v.close();
  // While the upload runs the agent holds its unfinished file open in the folder; once the
  // session has noticed the viewer's end, that file is gone and nothing new is in the folder.
  await h.waitUntil(() => openInFolder().length === 0,
    { timeout: 20000, what: `the unfinished upload closed: ${openInFolder().join(', ')}` });
  assert.deepEqual(listFolder(), before);
});
