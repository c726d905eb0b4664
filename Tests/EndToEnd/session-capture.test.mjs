// A picture smaller than the screen (the viewer's window asks for a scaled capture) while a
// window near the bottom right corner of the screen changes: the agent keeps sending video.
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
