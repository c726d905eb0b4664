// A picture smaller than the screen (the viewer's window asks for a scaled capture): small
// changes reach the viewer, and while a window near the bottom right corner of the screen
// changes, the agent keeps sending video.
// Skipped when no agent binary was built (VORLAN_AGENT names it).
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync } from 'node:fs';
import { promisify } from 'node:util';
import { after, before, test } from 'node:test';
import * as h from './harness.mjs';

let agentProc;
after(async () => {
  await h.stopAll();
  if (agentProc) h.writeArtifact('session-capture-agent.log', agentProc.output());
});
const agent = process.env.VORLAN_AGENT;
const skip = agent && existsSync(agent) ? false : 'no agent binary';

let svc;
let x;
let device;
let browser;

before(async () => {
  if (skip) return;
  const turn = await h.startCoturn({ port: 3478, tlsPort: 5349 });
  svc = await h.startService({ turn, apiPort: 8443, appPort: 8444 });
  x = await h.startXvfb();
  await h.setRootColor(x.display, '#2080d0');
  device = await svc.createDevice({ name: 'Scaled capture computer' });
  const { env } = h.addedAgentHome({ deviceID: device.deviceID, token: device.deviceToken, email: svc.account.email });
  agentProc = h.startAgent({ binary: agent, display: x.display, env });
  await h.waitUntil(async () => (await svc.hosts(device.deviceID)).some((c) => c.open),
    { timeout: 20000, what: `the agent online\n${agentProc.output()}` });
  browser = await h.launchBrowser();
});

// Squares painted one after another on a still screen: each is a small change, which the
// encoder sends as raw macroblocks over its last picture. Each must reach the viewer in its own
// colour while the ones before it stay.
test('small squares painted one after another reach the viewer in their colours', { skip, timeout: h.scaled(90000) }, async () => {
  const viewer = await h.openViewer(browser, svc, device.deviceID);
  await viewer.waitForPhase('connected', 30000);
  const near = (mean, [r, g, b], tolerance = 14) =>
    Math.abs(mean[0] - r) < tolerance && Math.abs(mean[1] - g) < tolerance && Math.abs(mean[2] - b) < tolerance;
  const first = await viewer.waitForFrame((f) => f.videoWidth < 1920, { timeout: 20000 });
  // Screen pixels to picture pixels: the viewer's window asks for a scaled picture.
  const scale = first.videoWidth / 1920;
  // Near the left edge, clear of the agent's window: the root colour.
  const background = { x: Math.round(20 * scale), y: Math.round(600 * scale), width: 6, height: 6 };
  await viewer.waitForFrame((f) => near(f.mean, [0x20, 0x80, 0xd0]), { timeout: 15000, ...background });
  // The agent's own windows repaint as they animate: out of the way, the screen is still.
  const xdo = (...args) => promisify(execFile)('xdotool', args, { env: x.env });
  const agentWindows = (await xdo('search', '--onlyvisible', '--name', '^Vorlan$')).stdout.trim().split('\n').filter(Boolean);
  for (const id of agentWindows) await xdo('windowunmap', '--sync', id);
  const squares = [
    { x: 64, y: 80, rgb: [0xd0, 0x30, 0x20] },
    { x: 1003, y: 990, rgb: [0x30, 0xc0, 0x40] },
    { x: 1870, y: 1030, rgb: [0xf0, 0xe0, 0x10] },
  ];
  const hex = (rgb) => '#' + rgb.map((v) => v.toString(16).padStart(2, '0')).join('');
  // The middle 6 x 6 picture pixels of a 40 x 40 square.
  const middle = (s) => ({ x: Math.round((s.x + 20) * scale) - 3, y: Math.round((s.y + 20) * scale) - 3, width: 6, height: 6 });
  for (let i = 0; i < squares.length; i++) {
    const s = squares[i];
    const color = hex(s.rgb);
    h.launch('xlogo', ['-geometry', `40x40+${s.x}+${s.y}`, '-bg', color, '-fg', color, '-bw', '0'], { name: 'xlogo', env: x.env });
    const seen = await viewer.waitForFrame((f) => near(f.mean, s.rgb), { timeout: 15000, ...middle(s) });
    assert.ok(seen, `square ${i} in its colour`);
    for (const earlier of squares.slice(0, i)) {
      const f = await viewer.grabFrame(middle(earlier));
      assert.ok(near(f.mean, earlier.rgb), `an earlier square still in its colour: ${JSON.stringify(f.mean)}`);
    }
    const rest = await viewer.grabFrame(background);
    assert.ok(near(rest.mean, [0x20, 0x80, 0xd0]), `the background unchanged: ${JSON.stringify(rest.mean)}`);
  }
  for (const id of agentWindows) await xdo('windowmap', '--sync', id);
  await viewer.close();
});

// Known fault: the agent dies (SIGSEGV in libyuv's ARGBScaleClip, called from the capture
// stream's conversion of a changed area) when the scaled area that changed reaches the last
// row of the picture but not its left edge: the bilinear scaler reads past the end of the
// screen mirror. Kept as a to-do until the capture stream is mended.
test('a changing window at the bottom right of a scaled picture keeps the video going', { skip, timeout: h.scaled(90000) }, async () => {
  const viewer = await h.openViewer(browser, svc, device.deviceID);
  await viewer.waitForPhase('connected', 30000);
  await viewer.waitForFrame(() => true, { timeout: 20000 });
  await h.waitUntil(async () => (await viewer.state()).capture?.captureWidth < 1920, { timeout: 15000, what: 'a scaled capture' });

  // A window in the bottom right corner, mapped and unmapped: each time the area under it changes.
  const corner = h.launch('xev', ['-geometry', '400x200-0-0'], { name: 'xev', env: x.env });
  await h.waitUntil(() => corner.output().includes('MapNotify'), { timeout: 10000, what: 'the corner window' });
  const xdo = (...args) => promisify(execFile)('xdotool', args, { env: x.env });
  const [id] = (await xdo('search', '--name', 'Event Tester')).stdout.trim().split('\n');
  for (let i = 0; i < 10 && !agentProc.proc.exitInfo; i++) {
    await xdo('windowunmap', '--sync', id);
    await xdo('windowmap', '--sync', id);
    await new Promise((r) => setTimeout(r, 200));
  }

  // The picture follows the screen: a new root colour shows on the left of the picture.
  await h.setRootColor(x.display, '#20b040');
  await h.waitUntil(async () => {
    if (agentProc.proc.exitInfo) throw new Error(`the agent ended: ${JSON.stringify(agentProc.proc.exitInfo)}`);
    const f = await viewer.grabFrame({ x: 0, y: 0, width: 100, height: 100 });
    return f && Math.abs(f.mean[1] - 176) < 24 && Math.abs(f.mean[2] - 64) < 24;
  }, { timeout: 15000, what: 'the new colour in the picture' });
  assert.equal(agentProc.proc.exitInfo, null);
  assert.equal((await viewer.state()).phase, 'connected');
  await viewer.close();
});
