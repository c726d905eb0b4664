// The viewer page in Chromium against a stand-in computer (another Chromium page that offers a
// video and the data channels), with signalling through the service and media through coturn:
// relay-only connection, decoded video, input messages with their fields, files both ways,
// and the end of the session as the page shows it.
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';
import * as h from './harness.mjs';

after(h.stopAll);
const fixture = path.join(path.dirname(fileURLToPath(import.meta.url)), 'fixtures', 'fake-host.js');

let stack;
let viewer;
let hostPage;
let socket;
let sessionID;
const hostReceived = (type) => hostPage.evaluate((t) => window.fakeHost.received.filter((e) => e.message?.type === t), type);
const waitHost = (type, check = () => true, timeout = 10000) =>
  h.waitUntil(async () => (await hostReceived(type)).map((e) => e.message).find(check), { timeout, what: `the host to receive ${type}` });

before(async () => {
  stack = await h.startStack({ browser: true });
  const device = await stack.svc.createDevice({ name: 'Stand-in computer' });
  socket = h.connectHost(stack.svc, device.deviceID, device.deviceToken);
  await socket.next('host-ready');

  const hostContext = await stack.browser.newContext();
  hostPage = await hostContext.newPage();
  await hostPage.addScriptTag({ path: fixture });
  // The viewer's first capabilities go unanswered, as when the browser dropped what the page sent
  // on a channel that had only just opened: the viewer must declare them again.
  await hostPage.evaluate(() => window.fakeHost.ignoreNext('capabilities'));

  viewer = await h.openViewer(stack.browser, stack.svc, device.deviceID);
  const ready = await socket.next('viewer-ready');
  sessionID = ready.sessionID;
  const sdp = await hostPage.evaluate((servers) => window.fakeHost.start(servers, '#d02020'), ready.iceServers);
  socket.send({ type: 'offer', sessionID, sdp, hostCapabilities: { display: { width: 640, height: 360 } } });
  const answer = await socket.next('answer');
  await hostPage.evaluate((s) => window.fakeHost.applyAnswer(s), answer.sdp);

  // Candidates both ways until the host is connected.
  let seen = 0;
  await h.waitUntil(async () => {
    for (const c of await hostPage.evaluate(() => window.fakeHost.takeCandidates())) socket.send({ type: 'ice-candidate', sessionID, ...c });
    const fromViewer = socket.messages.filter((m) => m.type === 'ice-candidate').slice(seen);
    seen += fromViewer.length;
    for (const c of fromViewer) await hostPage.evaluate((x) => window.fakeHost.addCandidate(x), c);
    return (await hostPage.evaluate(() => window.fakeHost.iceState())) === 'connected';
  }, { timeout: 20000, interval: 100, what: 'ICE to connect through the relay' });
  socket.send({ type: 'session.started', sessionID });
});

describe('a session on the viewer page', () => {
  test('it connects through the relay only and shows the video', async () => {
    await viewer.waitForPhase('connected');
    const frame = await viewer.waitForFrame((f) => f.mean[0] > 150 && f.mean[1] < 80 && f.mean[2] < 80);
    assert.deepEqual([frame.videoWidth, frame.videoHeight], [640, 360]);
    const c = await viewer.connection();
    assert.deepEqual([c.local, c.remote], ['relay', 'relay']);
    assert.ok(c.framesDecoded > 0);
    const state = await viewer.state();
    assert.deepEqual(state.hostCapabilities, { display: { width: 640, height: 360 } });
    assert.ok(socket.messages.filter((m) => m.type === 'ice-candidate').every((m) => / typ relay /.test(m.candidate)));
    h.writeArtifact('viewer-connected.png', await viewer.page.screenshot());
  });

  test('on the control channel it declares its capabilities and its surface', async () => {
    const caps = await waitHost('capabilities');
    assert.deepEqual(caps, { type: 'capabilities', binaryFile: true, cursorChannel: true, cursorShapes: true });
    // The first declaration went unanswered (the host ignored it): it is repeated once a second
    // until the reply comes, and only then; a channel that opens before it is announced still
    // declares once per round.
    await h.waitUntil(() => viewer.page.evaluate(() => window.vorlan.state.capabilities?.binaryFile === true), { what: 'the capabilities reply' });
    const declared = await hostReceived('capabilities');
    assert.equal(declared.length, 2, JSON.stringify(declared.map((e) => e.at)));
    assert.deepEqual(declared[1].message, caps);
    assert.ok(declared[1].at - declared[0].at >= 900, `repeated after ${declared[1].at - declared[0].at} ms`);
    await new Promise((r) => setTimeout(r, 1500));
    assert.equal((await hostReceived('capabilities')).length, 2, 'no further declarations once answered');
    const q = await waitHost('quality');
    for (const k of ['viewportWidth', 'viewportHeight', 'cssWidth', 'cssHeight', 'devicePixelRatio']) assert.equal(typeof q[k], 'number', k);
    assert.equal(q.mode, 'auto');
    assert.equal(q.displayMode, 'mac');
    await waitHost('input-status-request');
    // The cursor channel the host opened on request delivers positions.
    await h.waitUntil(() => viewer.page.evaluate(() => window.vorlan.state.cursor?.visible === true), { what: 'a cursor message' });
  });

  test('mouse, wheel and keys reach the host in the protocol fields', async () => {
    const box = await viewer.page.locator('#video').boundingBox();
    // The 16:9 picture is letterboxed in the element: aim at a known picture position.
    const r = (() => {
      const scale = Math.min(box.width / 640, box.height / 360);
      const w = 640 * scale;
      const hgt = 360 * scale;
      return { x: box.x + (box.width - w) / 2, y: box.y + (box.height - hgt) / 2, w, h: hgt };
    })();
    await viewer.page.mouse.move(r.x + r.w * 0.25, r.y + r.h * 0.75);
    const move = await waitHost('pointer', (m) => m.kind === 'move');
    assert.ok(Math.abs(move.x - 0.25) < 0.01 && Math.abs(move.y - 0.75) < 0.01, JSON.stringify(move));
    assert.ok(Number.isInteger(move.seq) && typeof move.clientTime === 'number');

    await viewer.page.mouse.click(r.x + r.w * 0.5, r.y + r.h * 0.5, { button: 'right' });
    const down = await waitHost('pointer', (m) => m.kind === 'down' && m.button === 2);
    assert.equal(down.clickCount, 1);
    await waitHost('pointer', (m) => m.kind === 'up' && m.button === 2);
    const pointerOn = (await hostReceived('pointer')).map((e) => [e.message.kind, e.channel]);
    assert.ok(pointerOn.every(([kind, ch]) => (kind === 'move' ? ch === 'kv.pointer.v1' : ch === 'kv.control.v1')), JSON.stringify(pointerOn));

    await viewer.page.mouse.wheel(0, 120);
    const scroll = await waitHost('scroll');
    assert.deepEqual([scroll.deltaX, scroll.deltaY], [0, -120]);

    await viewer.page.focus('#screen');
    await viewer.page.keyboard.down('Shift');
    await viewer.page.keyboard.press('KeyA');
    await viewer.page.keyboard.up('Shift');
    await waitHost('key', (m) => m.code === 'ShiftLeft' && m.down === false);
    const keys = (await hostReceived('key')).map((e) => e.message);
    assert.deepEqual(keys.map((k) => [k.code, k.down, k.shift]), [
      ['ShiftLeft', true, true], ['KeyA', true, true], ['KeyA', false, true], ['ShiftLeft', false, false],
    ]);
    assert.ok(keys.every((k) => k.meta === false && k.ctrl === false && k.alt === false));
  });

  test('clipboard, quality and measurement requests go out on the control channel', async () => {
    await viewer.page.evaluate(() => {
      window.vorlan.sendClipboard('hello from the browser');
      window.vorlan.clipboardShortcut('cut');
      window.vorlan.setQuality({ mode: 'text' });
      window.vorlan.setVisible(false);
      window.vorlan.requestMeasurement();
    });
    assert.equal((await waitHost('clipboard')).text, 'hello from the browser');
    assert.equal((await waitHost('clipboard-shortcut')).operation, 'cut');
    await waitHost('quality', (m) => m.mode === 'text');
    await waitHost('viewer.state', (m) => m.visible === false);
    await waitHost('measurement.request');
    // A reply from the host is shown to the page.
    await hostPage.evaluate(() => window.fakeHost.send('kv.control.v1', { type: 'clipboard-changed', text: 'from the computer' }));
    await h.waitUntil(async () => (await viewer.page.textContent('#clip-remote')) === 'from the computer', { what: 'the clipboard text' });
  });

  test('a file goes up in binary chunks and another comes down', async () => {
    const bytes = Buffer.alloc(150000).map((_, i) => (i * 31) & 255);
    const result = await viewer.page.evaluate((b64) => window.vorlan.upload('notes.bin', b64), bytes.toString('base64'));
    assert.equal(result.type, 'file-saved');
    assert.equal(result.path, '~/Downloads/Vorlan Transfers/notes.bin');
    const up = await hostPage.evaluate((id) => window.fakeHost.uploaded(id), result.id);
    assert.equal(up.size, bytes.length);
    assert.equal(up.base64, bytes.toString('base64'));
    const frames = (await hostPage.evaluate(() => window.fakeHost.received.filter((e) => e.channel === 'kv.files.v1' && e.binary))).length;
    assert.equal(frames, 3, 'binary chunk frames of up to 64 KiB');

    const down = Buffer.from('x'.repeat(70000) + 'end');
    const id = await hostPage.evaluate((b64) => window.fakeHost.offerDownload('report.txt', b64), down.toString('base64'));
    await waitHost('file-received', (m) => m.id === id);
    const acks = (await hostReceived('file-ack')).map((e) => e.message).filter((m) => m.id === id);
    assert.deepEqual(acks.map((a) => a.index), [0, 1]);
    const [got] = await viewer.page.evaluate(() => window.vorlan.downloads());
    assert.equal(got.name, 'report.txt');
    assert.equal(Buffer.from(got.base64, 'base64').toString(), down.toString());
  });

  test('the host ending the session is shown with its sentence', async () => {
    socket.send({ type: 'session.hostStopped', sessionID });
    const state = await viewer.waitForPhase('ended');
    assert.equal(state.endType, 'session.hostStopped');
    assert.equal(await viewer.page.textContent('#end'), 'The computer ended the session.');
    h.writeArtifact('viewer-ended.png', await viewer.page.screenshot());
  });
});
