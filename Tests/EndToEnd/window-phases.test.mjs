// The agent's window as a user sees it: the real agent on Xvfb under openbox, walked through
// its phases (not added, waiting with a code, confirming, ready, in session, paused, offline)
// by pressing its buttons over AT-SPI, approving in the service and connecting a viewer in
// Chromium. In every phase the top-level window is grabbed from the X server (kept as an
// artefact) and its key controls must be on screen, inside the window, apart from each other
// and painted. Skipped without the agent (VORLAN_AGENT).
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { after, before, test } from 'node:test';
import * as h from './harness.mjs';

const run = promisify(execFile);
const agent = process.env.VORLAN_AGENT;
const skip = !agent || !existsSync(agent) ? 'no agent binary' : false;
const artifacts = process.env.VORLAN_E2E_ARTIFACTS ?? path.join(process.env.TMPDIR ?? '/tmp', 'vorlan-e2e-artifacts');

let svc;
let x;
let a11y;
let browser;
let agentProc;
let folders;
let agentEnv;

after(h.stopAll);

before(async () => {
  if (skip) return;
  const turn = await h.startCoturn({ port: 3478, tlsPort: 5349 });
  svc = await h.startService({ turn, apiPort: 8443, appPort: 8444, args: ['--poll-interval', '1'] });
  x = await h.startXvfb({ desktop: true });
  a11y = await h.startAccessibilityBus();
  browser = await h.launchBrowser();
  const home = h.tempDir('vorlan-window-home-');
  folders = h.agentFolders(home);
  // The browser the agent opens for the approval page: a stand-in that writes the address down.
  const opened = path.join(home, 'opened-url');
  const browserScript = path.join(home, 'browser');
  writeFileSync(browserScript, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });
  const applications = path.join(folders.XDG_DATA_HOME, 'applications');
  mkdirSync(applications, { recursive: true });
  writeFileSync(path.join(applications, 'vorlan-test-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=Test browser\nExec=${browserScript} %u\nMimeType=x-scheme-handler/https;\n`);
  mkdirSync(folders.XDG_CONFIG_HOME, { recursive: true });
  writeFileSync(path.join(folders.XDG_CONFIG_HOME, 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/https=vorlan-test-browser.desktop\nx-scheme-handler/http=vorlan-test-browser.desktop\n');
  agentEnv = { ...folders, ...a11y.env, BROWSER: browserScript, XDG_DATA_DIRS: folders.XDG_DATA_HOME };
  folders.opened = opened;
  agentProc = h.startAgent({ binary: agent, display: x.display, env: agentEnv });
});

// The agent's top-level window on the X server and where it is; null while there is none.
async function agentWindow() {
  const { stdout } = await run('xdotool', ['search', '--onlyvisible', '--name', '^Vorlan$'], { env: x.env }).catch(() => ({ stdout: '' }));
  if (!stdout.trim()) return null;
  const id = stdout.trim().split('\n')[0];
  const info = (await run('xwininfo', ['-id', id], { env: x.env })).stdout;
  const num = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(info)[1]);
  return { id, x: num('Absolute upper-left X'), y: num('Absolute upper-left Y'), width: num('Width'), height: num('Height') };
}

const matches = (name, want) => (want instanceof RegExp ? want.test(name) : name === want);
const inside = (r, w) => r.x >= w.x && r.y >= w.y && r.x + r.width <= w.x + w.width && r.y + r.height <= w.y + w.height;
const overlap = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
// A row read out as one element holds its own buttons: that is nesting, not overlap.
const nested = (a, b) => inside(a, b) || inside(b, a);

// Where each wanted control is, once the window has come to rest (two equal readings).
async function placeControls(wanted) {
  let last = '';
  return h.waitUntil(async () => {
    const win = await agentWindow();
    if (!win) return false;
    const objects = (await a11y.objects()).filter((o) => o.showing);
    const found = [];
    for (const want of wanted) {
      const o = objects.find((c) => matches(c.name, want));
      if (!o) return false;
      found.push({ name: o.name, ...(await a11y.extents(o)) });
    }
    const reading = JSON.stringify({ win, found });
    const still = reading === last;
    last = reading;
    return still && { win, found };
  }, { timeout: 15000, interval: 300, what: `the controls ${wanted.join(' | ')}` }).catch(async (e) => {
    throw new Error(`${e.message}\non screen: ${JSON.stringify(await a11y.texts())}\n${agentProc.output()}`);
  });
}

// The standard deviation of a part of a picture: 0 for a blank area.
async function spread(file, r) {
  const { stdout } = await run('convert', [file, '-crop', `${r.width}x${r.height}+${r.x}+${r.y}`, '+repage', '-colorspace', 'gray',
    '-format', '%[fx:standard_deviation]', 'info:']);
  return Number(stdout);
}

// Grabs the window into `<name>.png` and checks that every wanted control is visible, inside
// the window, clear of the others and painted; the header leaves the logo its room.
async function checkPhase(name, header, wanted) {
  const { win, found } = await placeControls(header ? [header, ...wanted] : wanted);
  const file = h.writeArtifact(`window-${name}.png`, Buffer.alloc(0));
  await run('import', ['-display', x.display, '-window', win.id, file]);
  assert.equal(win.width, 440, `${name}: the window is the column's width`);
  for (const c of found) {
    assert.ok(c.width > 0 && c.height > 0, `${name}: "${c.name}" has a size: ${JSON.stringify(c)}`);
    assert.ok(inside(c, win), `${name}: "${c.name}" ${JSON.stringify(c)} lies inside the window ${JSON.stringify(win)}`);
    const local = { x: c.x - win.x, y: c.y - win.y, width: c.width, height: c.height };
    assert.ok(await spread(file, local) > 0.01, `${name}: "${c.name}" is painted (see ${file})`);
  }
  for (let i = 0; i < found.length; i++) {
    for (let j = i + 1; j < found.length; j++) {
      assert.ok(!overlap(found[i], found[j]) || nested(found[i], found[j]), `${name}: "${found[i].name}" and "${found[j].name}" overlap: ` +
        `${JSON.stringify(found[i])} ${JSON.stringify(found[j])}`);
    }
  }
  if (!header) return { win, found };
  // The phase line sits below the 60-point logo and the title, never on them.
  const [head, ...controls] = found;
  const objects = (await a11y.objects()).filter((o) => o.showing);
  const label = head.name.split(', ')[1];
  const subtitle = objects.find((o) => o.name === label);
  assert.ok(subtitle, `${name}: the header's phase line "${label}"`);
  const line = await a11y.extents(subtitle);
  assert.ok(line.y >= head.y + 60 + 12 + 12, `${name}: the phase line ${JSON.stringify(line)} is below the logo and title of ${JSON.stringify(head)}`);
  const cards = controls.filter((c) => c.name !== 'Settings'); // the toggle sits in the corner
  assert.ok(cards.every((c) => c.y >= head.y + head.height), `${name}: the cards are below the header`);
  return { win, found };
}

async function press(name) {
  await h.waitUntil(() => a11y.press(name), { timeout: 15000, what: `the button "${name}"\n${agentProc.output()}` });
}

test('every phase of the window lays out in a real top-level window', { skip, timeout: 540000 }, async () => {
  await checkPhase('not-added', 'Vorlan, Not added to an account',
    ['Add this Mac to your account', 'Name for this Mac', 'Add to my account', 'Settings']);

  await press('Add to my account');
  const url = await h.waitUntil(() => existsSync(folders.opened) && readFileSync(folders.opened, 'utf8').trim().split('\n').at(-1),
    { timeout: 20000, what: `the approval page opened\n${agentProc.output()}` });
  const waiting = await checkPhase('waiting', 'Vorlan, Waiting for approval',
    ['Approve in your browser', /^Code /, 'Copy code', 'Open browser again', 'Cancel']);
  // The code on screen is the one the approval page asks about.
  const code = new URL(url).searchParams.get('user_code');
  assert.equal(waiting.found[2].name.replace(/^Code /, '').replace(/[ -]/g, ''), code.replace(/-/g, ''));

  await svc.answerEnrollment(code);
  await checkPhase('confirming', 'Vorlan, Allow this account?',
    ['Allow this account to control this Mac?', "Don't allow", /^Allow( \(\d+\))?$/, 'Report this account']);
  await h.waitUntil(async () => (await a11y.texts()).includes('Allow') && a11y.press('Allow'),
    { timeout: 20000, what: 'Allow, once it can be pressed' });

  const settingsFile = path.join(folders.XDG_CONFIG_HOME, 'Vorlan', 'settings.json');
  const deviceID = await h.waitUntil(() => existsSync(settingsFile) && JSON.parse(readFileSync(settingsFile, 'utf8')).deviceID,
    { timeout: 20000, what: 'the device identifier in the settings' });
  const deviceName = JSON.parse(readFileSync(settingsFile, 'utf8')).deviceName;
  const header = (label) => `${deviceName}, ${label}, ${svc.account.email}`;
  await checkPhase('ready', header('Ready'), ['Ready to connect from another browser', `Linked to ${svc.account.email}`,
    /^Keep this computer reachable, /, /^Open at login, /, 'Not now', 'Open in browser', 'Pause']);

  // The settings page in place of the cards, and back.
  await press('Settings');
  await checkPhase('settings', null, ['Settings', 'Name', 'Open at login', 'Replace', 'Remove…', 'Report…', 'Done']);
  await press('Done');

  const viewer = await h.openViewer(browser, svc, deviceID);
  await viewer.waitForPhase('connected', 30000).catch((e) => {
    throw new Error(`${e.message}\nagent:\n${agentProc.output()}`);
  });
  await checkPhase('in-session', header('In session'),
    [/viewing and controlling this Mac/, 'Disconnect', "Don't recognize them? Disconnect and report"]);
  await press('Disconnect');
  await h.waitUntil(async () => (await a11y.texts()).includes('Ready to connect from another browser'),
    { timeout: 15000, what: 'ready after Disconnect' });
  await viewer.close();

  await press('Pause');
  await checkPhase('paused', header('Paused'), ['New sessions are blocked until you resume.', 'Resume', 'Open in browser']);
  await press('Resume');

  await h.waitUntil(async () => (await a11y.texts()).includes('Ready to connect from another browser'),
    { timeout: 15000, what: 'ready after Resume' });
  await svc.stop();
  await checkPhase('offline', header('Offline'),
    ["This Mac isn't connected to Vorlan right now, so browsers can't reach it.", 'Reconnect']);
  assert.equal(agentProc.proc.exitInfo, null, agentProc.output());
  assert.ok(existsSync(path.join(artifacts, 'window-offline.png')));
});
