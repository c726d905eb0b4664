// A remote session with the real agent: an added computer goes online, a viewer opens it in
// Chromium, the decoded video shows the X screen, and the viewer's pointer and keys arrive on
// the X server. Skipped when no agent binary was built (VORLAN_AGENT names it).
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync } from 'node:fs';
import { promisify } from 'node:util';
import { after, before, test } from 'node:test';
import * as h from './harness.mjs';

after(h.stopAll);
const agent = process.env.VORLAN_AGENT;
const skip = agent && existsSync(agent) ? false : 'no agent binary';

// The screen shows two colours: the root window on the right, an input recorder on the left.
const ROOT = [32, 128, 208];

let svc;
let x;
let device;
let browser;
let recorder;
let agentProc;

before(async () => {
  if (skip) return;
  // The agent is built against the fixed development addresses.
  const turn = await h.startCoturn({ port: 3478, tlsPort: 5349 });
  svc = await h.startService({ turn, apiPort: 8443, appPort: 8444 });
  x = await h.startXvfb();
  await h.setRootColor(x.display, '#2080d0');
  recorder = await h.startInputRecorder(x.display, { geometry: '960x1080+0+0' });
  device = await svc.createDevice({ name: 'Session test computer' });
  const { env } = h.addedAgentHome({ deviceID: device.deviceID, token: device.deviceToken, email: svc.account.email,
    deviceName: 'Session test computer' });
  agentProc = h.startAgent({ binary: agent, display: x.display, env });
  await h.waitUntil(async () => (await svc.hosts(device.deviceID)).length > 0,
    { timeout: 20000, what: `the agent online\n${agentProc.output()}` });
  browser = await h.launchBrowser();
});

test('a viewer sees the screen and its pointer and keys reach the X server', { skip, timeout: h.scaled(120000) }, async () => {
  const viewer = await h.openViewer(browser, svc, device.deviceID);
  await viewer.waitForPhase('connected', 30000).catch((e) => {
    throw new Error(`${e.message}\nagent:\n${agentProc.output()}`);
  });

  // The right part of the picture is the root window's colour.
  const first = await viewer.waitForFrame(() => true, { timeout: 20000 });
  const { videoWidth: vw, videoHeight: vh } = first;
  assert.ok(Math.abs(vw / vh - 16 / 9) < 0.02, `${vw}x${vh}`);
  const right = await viewer.waitForFrame((f) => f.mean.every((v, i) => Math.abs(v - ROOT[i]) < 24),
    { timeout: 20000, x: Math.round(vw * 0.6), y: 0, width: Math.round(vw * 0.4), height: vh });
  assert.ok(right);
  h.writeArtifact('session-viewer.png', await viewer.page.screenshot());

  const c = await viewer.connection();
  assert.deepEqual([c.local, c.remote], ['relay', 'relay']);
  assert.ok(c.framesDecoded > 0);
  const state = await viewer.state();
  assert.deepEqual(state.hostCapabilities.display, { width: 1920, height: 1080 });

  // Pointer: a move lands on the matching pixel of the X screen; a click reaches the window.
  await viewer.page.evaluate(() => window.vorlan.sendPointer('move', 0.25, 0.5));
  await h.waitUntil(async () => {
    const p = await h.pointerLocation(x.display);
    return Math.abs(p.x - 480) <= 1 && Math.abs(p.y - 540) <= 1;
  }, { timeout: 10000, what: 'the X pointer at (480, 540)' });
  await viewer.page.evaluate(() => {
    window.vorlan.sendPointer('down', 0.25, 0.5, { button: 0 });
    window.vorlan.sendPointer('up', 0.25, 0.5, { button: 0 });
  });
  await h.waitUntil(() => recorder.events().some((e) => e.type === 'ButtonRelease' && e.button === 1),
    { timeout: 10000, what: 'the click on the X server' });

  // Keys: shift + A types a capital A in the focused window. The agent's own window takes the
  // keyboard focus when it shows itself, so the recorder gets it back first.
  await promisify(execFile)('xdotool', ['search', '--name', 'Event Tester', 'windowfocus', '--sync'], { env: x.env });
  await viewer.page.evaluate(() => {
    window.vorlan.sendKey('KeyA', true, { shift: true });
    window.vorlan.sendKey('KeyA', false, { shift: true });
  });
  const press = await h.waitUntil(() => recorder.events().find((e) => e.type === 'KeyPress' && e.keysym === 'A'),
    { timeout: 10000, what: `a KeyPress of A\n${JSON.stringify(recorder.events().slice(-6))}` });
  await h.waitUntil(() => recorder.events().some((e) => e.type === 'KeyRelease' && e.keycode === press.keycode),
    { timeout: 10000, what: `its KeyRelease\n${JSON.stringify(recorder.events().slice(-8))}` });

  // Acknowledged pointer input, and the capture status the agent sent.
  const acks = await viewer.received('input-ack');
  assert.ok(acks.length >= 2, 'down and up are acknowledged');
  const statuses = await viewer.received('capture.status');
  assert.ok(statuses.length > 0);
  assert.equal(statuses.at(-1).message.displayMode, 'mac');

  // The viewer ends the session: the agent stays online and can be reached again.
  await viewer.close();
  await h.waitUntil(async () => (await svc.hosts(device.deviceID)).length > 0, { what: 'the agent still online' });
  assert.equal(agentProc.proc.exitInfo, null, agentProc.output());
});
