// The signalling connection lost under a running session: a connection that comes back
// within 8 seconds names the session in its handshake and the session goes on; one that
// stays away longer ends the session with "signaling-timeout". Skipped when no agent binary
// was built (VORLAN_AGENT names it).
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { after, before, test } from 'node:test';
import * as h from './harness.mjs';

after(async () => {
  await h.stopAll();
  if (agentProc) h.writeArtifact('session-signaling-agent.log', agentProc.output());
});
const agent = process.env.VORLAN_AGENT;
const skip = agent && existsSync(agent) ? false : 'no agent binary';

const BLUE = [32, 128, 208];
const GREEN = [32, 176, 64];
const near = (colour) => (f) => f.mean.every((v, i) => Math.abs(v - colour[i]) < 24);

let svc;
let x;
let device;
let browser;
let agentProc;

before(async () => {
  if (skip) return;
  const turn = await h.startCoturn({ port: 3478, tlsPort: 5349 });
  svc = await h.startService({ turn, apiPort: 8443, appPort: 8444 });
  x = await h.startXvfb();
  await h.setRootColor(x.display, '#2080d0');
  device = await svc.createDevice({ name: 'Signalling loss computer' });
  const { env } = h.addedAgentHome({ deviceID: device.deviceID, token: device.deviceToken, email: svc.account.email });
  agentProc = h.startAgent({ binary: agent, display: x.display, env });
  await openConnection();
  browser = await h.launchBrowser();
});

function openConnection(exclude = []) {
  return h.waitUntil(async () => (await svc.hosts(device.deviceID)).find((c) => c.open && !exclude.includes(c.id)),
    { timeout: 20000, what: `the agent online\n${agentProc?.output()}` });
}

async function connectedViewer() {
  const viewer = await h.openViewer(browser, svc, device.deviceID);
  await viewer.waitForPhase('connected', 30000).catch((e) => {
    throw new Error(`${e.message}\nagent:\n${agentProc.output()}`);
  });
  await viewer.waitForFrame(near(BLUE), { timeout: 20000 });
  return { viewer, sessionID: (await viewer.state()).sessionID };
}

const header = (conn, name) => Object.entries(conn.headers).find(([k]) => k.toLowerCase() === name)?.[1];
const lines = (text) => agentProc.output().split('\n').filter((l) => l.endsWith(text));

test('a signalling connection back within 8 seconds keeps the session', { skip, timeout: h.scaled(90000) }, async () => {
  const { viewer, sessionID } = await connectedViewer();
  const old = await openConnection();
  await svc.control('POST', `/hosts/${old.id}/drop`, { mode: 'terminate' });
  const back = await openConnection([old.id]);
  assert.equal(header(back, 'x-vorlan-active-session'), sessionID);
  assert.equal(lines(`Vorlan session ${sessionID} session.recovering signaling`).length, 1);

  // Past the 8 seconds from the loss, the session still runs and its picture follows the screen.
  const lostAt = (await svc.hosts(device.deviceID)).find((c) => c.id === old.id).closedAt;
  await new Promise((r) => setTimeout(r, Math.max(0, lostAt + 9000 - Date.now())));
  await h.setRootColor(x.display, '#20b040');
  await viewer.waitForFrame(near(GREEN), { timeout: 10000 });
  assert.equal((await viewer.state()).phase, 'connected');
  const session = (await svc.sessions()).find((s) => s.sessionID === sessionID);
  assert.equal(session.state, 'connected');
  assert.ok(!agentProc.output().includes(`Vorlan session ${sessionID} session.failed`), agentProc.output().slice(-3000));
  await viewer.close();
  await h.setRootColor(x.display, '#2080d0');
});

test('a signalling connection away for more than 8 seconds ends the session with "signaling-timeout"', { skip, timeout: h.scaled(90000) }, async () => {
  const { viewer, sessionID } = await connectedViewer();
  const old = await openConnection();
  // Every handshake is refused until the fault is cleared.
  await svc.fail('socket', 503, { count: 1000 });
  try {
    await svc.control('POST', `/hosts/${old.id}/drop`, { mode: 'terminate' });
    await h.waitUntil(() => lines(`Vorlan session ${sessionID} session.recovering signaling`).length === 1,
      { timeout: 10000, what: 'the recovering line' });
    await h.waitUntil(() => lines(`Vorlan session ${sessionID} session.failed signaling-timeout`).length === 1,
      { timeout: 15000, what: `the signaling-timeout end\n${agentProc.output().slice(-3000)}` });
  } finally {
    await svc.control('DELETE', '/fail');
  }
  // Back online, the agent names no session; the service ends the one it was holding.
  const back = await openConnection([old.id]);
  assert.equal(header(back, 'x-vorlan-active-session'), undefined);
  const state = await viewer.waitForPhase('ended', 20000);
  assert.equal(state.endType, 'session.failed');
  assert.ok(['host-restarted', 'host-offline'].includes(state.endReason), state.endReason);
  await viewer.close();

  // The next viewer gets a new session.
  const next = await connectedViewer();
  assert.notEqual(next.sessionID, sessionID);
  await next.viewer.close();
});
