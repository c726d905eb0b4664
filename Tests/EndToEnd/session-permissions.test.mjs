// A viewer announced while the agent lacks a permission: on X11 screen capture counts as
// granted only when the display offers MIT-SHM, so the agent runs on an Xvfb without it. The
// agent refuses with "session.failed" and the reason "permissions", starts no session, and
// its window shows the refusal sentence (read over AT-SPI from a private session bus).
// Skipped when no agent binary was built (VORLAN_AGENT names it).
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { after, before, test } from 'node:test';
import * as h from './harness.mjs';

after(async () => {
  await h.stopAll();
  if (agentProc) h.writeArtifact('session-permissions-agent.log', agentProc.output());
});
const agent = process.env.VORLAN_AGENT;
const skip = agent && existsSync(agent) ? false : 'no agent binary';

const REFUSAL = 'A browser tried to connect, but Vorlan needs Screen Recording and Accessibility permission first. '
  + 'Allow both below, then connect again from the browser.';

let svc;
let device;
let browser;
let agentProc;
let a11y;

before(async () => {
  if (skip) return;
  const turn = await h.startCoturn({ port: 3478, tlsPort: 5349 });
  svc = await h.startService({ turn, apiPort: 8443, appPort: 8444 });
  const x = await h.startXvfb({ args: ['-extension', 'MIT-SHM'] });
  a11y = await h.startAccessibilityBus();
  device = await svc.createDevice({ name: 'No capture computer' });
  const { env } = h.addedAgentHome({ deviceID: device.deviceID, token: device.deviceToken, email: svc.account.email });
  agentProc = h.startAgent({ binary: agent, display: x.display, env: { ...env, ...a11y.env } });
  await h.waitUntil(async () => (await svc.hosts(device.deviceID)).some((c) => c.open),
    { timeout: 20000, what: `the agent online\n${agentProc.output()}` });
  browser = await h.launchBrowser();
});

test('a viewer is refused with "permissions" while screen capture is not granted', { skip, timeout: h.scaled(90000) }, async () => {
  assert.match(agentProc.output(), /Vorlan permission state: screen=false accessibility=true/);
  const [conn] = (await svc.hosts(device.deviceID)).filter((c) => c.open);
  const header = (name) => Object.entries(conn.headers).find(([k]) => k.toLowerCase() === name)?.[1];
  assert.deepEqual([header('x-vorlan-screen-permission'), header('x-vorlan-input-permission')], ['false', 'true']);
  await h.waitUntil(async () => (await a11y.texts()).includes('Needs permission'),
    { timeout: 15000, what: 'the agent window on its permission card' });
  assert.ok(!(await a11y.texts()).includes(REFUSAL), 'no refusal before a viewer came');

  const viewer = await h.openViewer(browser, svc, device.deviceID);
  const state = await viewer.waitForPhase('ended', 20000);
  assert.deepEqual([state.endType, state.endReason, state.endSentence],
    ['session.failed', 'permissions', 'The computer needs Screen Recording and Accessibility permission before it can be viewed.']);
  const ended = (await svc.sessions()).find((s) => s.sessionID === state.sessionID);
  assert.deepEqual([ended.endType, ended.endReason], ['session.failed', 'permissions']);

  // Exactly the refusal went out for that session: no offer, no candidates.
  const sent = (await svc.hosts(device.deviceID)).find((c) => c.id === conn.id).messages
    .map((m) => m.message).filter((m) => m?.sessionID === state.sessionID);
  assert.deepEqual(sent, [{ type: 'session.failed', sessionID: state.sessionID, reason: 'permissions' }]);
  assert.ok(!agentProc.output().includes(`Vorlan session ${state.sessionID}`), 'no session was started or ended');

  // The agent's window says why.
  await h.waitUntil(async () => (await a11y.texts()).includes(REFUSAL),
    { timeout: 15000, what: `the refusal sentence in the agent window\n${JSON.stringify(await a11y.texts())}` });
  await viewer.close();
  assert.equal(agentProc.proc.exitInfo, null, agentProc.output());
});
