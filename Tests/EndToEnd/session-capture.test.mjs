// A picture smaller than the screen (the viewer's window asks for a scaled capture): small
// changes reach the viewer, and while a window near the bottom right corner of the screen
// changes, the agent keeps sending video.
// Skipped when no agent binary was built (VORLAN_AGENT names it).
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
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

// The scaled area that changed reaches the last row of the picture but not its left edge:
// the scaler must not read past the end of the screen copy (it once did, and the agent died).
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

// The CPUs each thread of a process may run on, as /proc lists them ("0-3,6").
function threadCpus(pid) {
  const lists = [];
  for (const tid of readdirSync(`/proc/${pid}/task`)) {
    try {
      const m = readFileSync(`/proc/${pid}/task/${tid}/status`, 'utf8').match(/^Cpus_allowed_list:\s*(\S+)/m);
      if (m) lists.push(m[1]);
    } catch {} // the thread ended meanwhile
  }
  return lists;
}
const cpuCount = (list) => list.split(',').reduce((n, r) => {
  const [a, b = a] = r.split('-').map(Number);
  return n + b - a + 1;
}, 0);

test('a quiet session runs the agent on one CPU, and on all of them again once it ends', { skip, timeout: h.scaled(90000) }, async () => {
  const pid = agentProc.proc.pid;
  const spread = threadCpus(pid);
  assert.ok(spread.length > 1);
  const all = spread[0];
  assert.ok(spread.every((l) => l === all), `before the session every thread has every CPU: ${spread}`);
  assert.ok(cpuCount(all) > 1, `the agent may use only CPUs ${all}`);

  const viewer = await h.openViewer(browser, svc, device.deviceID);
  await viewer.waitForPhase('connected', 30000);
  await viewer.waitForFrame(() => true, { timeout: 20000 });
  await h.waitUntil(() => {
    const lists = threadCpus(pid);
    return lists.length > 1 && lists.every((l) => l === lists[0] && cpuCount(l) === 1);
  }, { timeout: 15000, what: 'every thread on one CPU' });
  assert.equal((await viewer.state()).phase, 'connected');

  await viewer.close();
  await h.waitUntil(() => threadCpus(pid).every((l) => l === all),
    { timeout: 20000, what: `every thread on CPUs ${all} again` });
});
