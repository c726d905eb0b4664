// A viewer that asks for a display matched to its window: the agent starts its display host,
// the X screen takes the window's size and the video shows it; the screen returns to its old
// size when the viewer leaves or the host is killed, and a display that cannot be made falls
// back to the computer's own display. Skipped when no agent binary was built (VORLAN_AGENT).
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { promisify } from 'node:util';
import { after, before, test } from 'node:test';
import * as h from './harness.mjs';

const execFileP = promisify(execFile);
let agentProc;
after(async () => {
  await h.stopAll();
  if (agentProc) h.writeArtifact('session-matched-agent.log', agentProc.output());
});
const agent = process.env.VORLAN_AGENT;
const skip = agent && existsSync(agent) ? false : 'no agent binary';

let svc;
let x;
let device;
let browser;

// The X screen's size as the server reports it.
async function screenSize() {
  const { stdout } = await execFileP('xdpyinfo', ['-display', x.display]);
  const m = /dimensions:\s+(\d+)x(\d+) pixels/.exec(stdout);
  return `${m[1]}x${m[2]}`;
}

// The agent's display-host child, found among its children by program name.
function hostPids() {
  const pid = agentProc.proc.child.pid;
  let children = [];
  try {
    children = readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').trim().split(/\s+/).filter(Boolean);
  } catch {
    return [];
  }
  return children.map(Number).filter((child) => {
    try {
      return readFileSync(`/proc/${child}/cmdline`, 'utf8').split('\0')[0].endsWith('/VorlanDisplayHost');
    } catch {
      return false;
    }
  });
}

const captureStatus = async (viewer) => (await viewer.state()).capture;

before(async () => {
  if (skip) return;
  svc = await h.startFixedService();
  x = await h.startXvfb();
  await h.setRootColor(x.display, '#2080d0');
  ({ device, agent: agentProc } = await h.startAddedAgent({ svc, binary: agent, display: x.display,
    name: 'Matched display computer' }));
  browser = await h.launchBrowser();
});

test('a 1600x900 viewer window gets a 1600x900 display, and the screen returns when the viewer leaves', { skip, timeout: h.scaled(90000) }, async () => {
  assert.equal(await screenSize(), '1920x1080');
  const viewer = await h.openViewer(browser, svc, device.deviceID, { display: 'matched', viewport: { width: 1600, height: 900 } });
  await viewer.waitForPhase('connected', 30000);
  await h.waitUntil(async () => (await captureStatus(viewer))?.displayMode === 'matched',
    { timeout: 20000, what: `a matched capture (${JSON.stringify(await captureStatus(viewer))})\n${agentProc.output()}` });
  const status = await captureStatus(viewer);
  assert.equal(status.selectedDisplay.virtual, true);
  assert.equal(status.selectedDisplay.width, 1600);
  assert.equal(status.selectedDisplay.height, 900);
  assert.equal(status.selectedDisplay.isMain, true);
  assert.equal(status.selectedDisplay.id >>> 16, 0x564c, 'the display is one of ours');
  assert.equal(status.matchedDisplayUnavailable, undefined);
  assert.equal(await screenSize(), '1600x900');
  assert.equal(hostPids().length, 1);

  // The video is the virtual display: the whole picture has the screen's colour and its shape.
  const frame = await viewer.waitForFrame((f) => Math.abs(f.mean[2] - 0xd0) < 24, { timeout: 20000 });
  await h.waitUntil(async () => {
    const c = await viewer.connection();
    return c.frameWidth && Math.abs(c.frameWidth / c.frameHeight - 16 / 9) < 0.02;
  }, { timeout: 15000, what: `a 16:9 stream (${JSON.stringify(await viewer.connection())})` });
  assert.ok(frame);
  h.writeArtifact('session-matched-capture.json', JSON.stringify({ status, connection: await viewer.connection() }, null, 2));

  await viewer.close();
  await h.waitUntil(async () => (await screenSize()) === '1920x1080', { timeout: 10000, what: 'the screen back to 1920x1080' });
  await h.waitUntil(() => hostPids().length === 0, { timeout: 5000, what: 'the display host gone' });
});

// The viewer's quality request carries its new window size: a new display is made first, then
// the old one ends.
test('resizing the viewer window changes the display', { skip, timeout: h.scaled(90000) }, async () => {
  const viewer = await h.openViewer(browser, svc, device.deviceID, { display: 'matched', viewport: { width: 1600, height: 900 } });
  try {
    await viewer.waitForPhase('connected', 30000);
    await h.waitUntil(async () => (await captureStatus(viewer))?.selectedDisplay?.width === 1600, { timeout: 20000, what: 'a 1600x900 display' });
    await viewer.page.setViewportSize({ width: 1280, height: 720 });
    await h.waitUntil(async () => {
      const d = (await captureStatus(viewer))?.selectedDisplay;
      return d?.virtual && d.width === 1280 && d.height === 720;
    }, { timeout: 20000, what: `a 1280x720 display (${JSON.stringify(await captureStatus(viewer))})` });
    assert.equal(await screenSize(), '1280x720');
    assert.equal((await viewer.state()).phase, 'connected');
    await h.waitUntil(() => hostPids().length === 1, { timeout: 5000, what: 'only the new display host' });
  } finally {
    await viewer.close();
    await h.waitUntil(async () => (await screenSize()) === '1920x1080', { timeout: 10000, what: 'the screen back' });
  }
});

test('a killed display host gives the screen back and ends the session, which a new one survives', { skip, timeout: h.scaled(120000) }, async () => {
  const viewer = await h.openViewer(browser, svc, device.deviceID, { display: 'matched', viewport: { width: 1280, height: 720 } });
  await viewer.waitForPhase('connected', 30000);
  await h.waitUntil(async () => (await captureStatus(viewer))?.displayMode === 'matched', { timeout: 20000, what: 'a matched capture' });
  assert.equal(await screenSize(), '1280x720');
  const [pid] = hostPids();
  assert.ok(pid, 'the agent runs a display host');
  process.kill(pid, 'SIGKILL');

  await h.waitUntil(async () => (await screenSize()) === '1920x1080', { timeout: 10000, what: 'the screen back after the kill' });
  // The captured display vanished: the session ends as for any display that changed.
  const ended = await viewer.waitForPhase('ended', 15000);
  assert.equal(ended.endType, 'session.failed');
  assert.equal(ended.endReason, 'display-changed');
  assert.equal(agentProc.proc.exitInfo, null, 'the agent keeps running');
  await viewer.close();

  const again = await h.openViewer(browser, svc, device.deviceID, { display: 'matched', viewport: { width: 1280, height: 720 } });
  await again.waitForPhase('connected', 30000);
  await h.waitUntil(async () => (await captureStatus(again))?.displayMode === 'matched', { timeout: 20000, what: 'a matched capture again' });
  assert.equal(await screenSize(), '1280x720');
  await again.close();
  await h.waitUntil(async () => (await screenSize()) === '1920x1080', { timeout: 10000, what: 'the screen back' });
});

test('a window larger than the screen can grow falls back to the computer\'s display, and says so', { skip, timeout: h.scaled(90000) }, async () => {
  const viewer = await h.openViewer(browser, svc, device.deviceID, { display: 'matched', viewport: { width: 2400, height: 1400 } });
  await viewer.waitForPhase('connected', 30000);
  await h.waitUntil(async () => (await captureStatus(viewer))?.matchedDisplayUnavailable === 'failed',
    { timeout: 20000, what: `the fallback reported (${JSON.stringify(await captureStatus(viewer))})` });
  const status = await captureStatus(viewer);
  assert.equal(status.displayMode, 'mac');
  assert.equal(status.selectedDisplay.virtual, false);
  assert.equal(status.selectedDisplay.width, 1920);
  assert.equal(await screenSize(), '1920x1080');
  await viewer.waitForFrame((f) => Math.abs(f.mean[2] - 0xd0) < 24, { timeout: 20000 });
  await viewer.close();
});
