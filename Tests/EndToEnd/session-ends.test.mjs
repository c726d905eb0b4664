// The ways a running session ends, each seen from the viewer page (end type, reason and its
// sentence), from the stand-in service (the session's recorded end and what the agent sent)
// and from the agent's log line: the viewer's Disconnect, an end from the service, a second
// viewer replacing the first, the agent's own Disconnect button (pressed over AT-SPI), the
// agent terminated, a viewer announced while remote access is paused, and the session's
// "Disconnect and report". Skipped when no agent binary was built (VORLAN_AGENT names it).
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { after, before, test } from 'node:test';
import * as h from './harness.mjs';

after(async () => {
  await h.stopAll();
  if (agentProc) h.writeArtifact('session-ends-agent.log', agentProc.output());
});
const agent = process.env.VORLAN_AGENT;
const skip = agent && existsSync(agent) ? false : 'no agent binary';

const ROOT = [32, 128, 208];
const END_TYPES = new Set(['session.failed', 'session.expired', 'session.hostStopped', 'session.paused',
  'session.replaced', 'session.viewerStopped', 'session.revoked']);

let svc;
let x;
let device;
let browser;
let agentProc;
let a11y;

function startAgent(settings = {}) {
  const { env } = h.addedAgentHome({ deviceID: device.deviceID, token: device.deviceToken, email: svc.account.email,
    deviceName: 'Session ends computer', settings });
  return h.startAgent({ binary: agent, display: x.display, env: { ...env, ...a11y.env } });
}

// The agent's open signalling connection.
async function agentConnection() {
  return h.waitUntil(async () => (await svc.hosts(device.deviceID)).find((c) => c.open),
    { timeout: 20000, what: `the agent online\n${agentProc?.output()}` });
}

before(async () => {
  if (skip) return;
  const turn = await h.startCoturn({ port: 3478, tlsPort: 5349 });
  svc = await h.startService({ turn, apiPort: 8443, appPort: 8444 });
  x = await h.startXvfb();
  await h.setRootColor(x.display, '#2080d0');
  device = await svc.createDevice({ name: 'Session ends computer' });
  a11y = await h.startAccessibilityBus();
  agentProc = startAgent();
  await agentConnection();
  browser = await h.launchBrowser();
});

// Opens a viewer and waits until it shows the screen; returns it with its session identifier.
async function connectedViewer() {
  const viewer = await h.openViewer(browser, svc, device.deviceID);
  await viewer.waitForPhase('connected', 30000).catch((e) => {
    throw new Error(`${e.message}\nagent:\n${agentProc.output()}`);
  });
  await viewer.waitForFrame((f) => f.mean.every((v, i) => Math.abs(v - ROOT[i]) < 24), { timeout: 20000 });
  const { sessionID } = await viewer.state();
  assert.ok(sessionID);
  return { viewer, sessionID };
}

async function serviceSession(sessionID, what) {
  return h.waitUntil(async () => (await svc.sessions()).find((s) => s.sessionID === sessionID && s.state === 'ended'),
    { timeout: 15000, what: `${what}: the service's record of the end` });
}

// The end line of the model: "Vorlan session <id> <event> <reason>".
function waitForEndLine(sessionID, event, reason = '') {
  const line = `Vorlan session ${sessionID} ${event} ${reason}`;
  return h.waitUntil(() => agentProc.output().split('\n').find((l) => l.endsWith(line)),
    { timeout: 15000, what: `the agent's line "${line}"\n${agentProc.output().slice(-3000)}` });
}

// What the agent sent about one session on its signalling connection.
async function sentAbout(sessionID) {
  const conn = await agentConnection();
  return conn.messages.map((m) => m.message).filter((m) => m?.sessionID === sessionID);
}

// Ends reported to the service by the agent for a session the service or the viewer ended:
// none may come, so the check waits for the agent to take (and answer) the next viewer first.
async function assertToldNothing(sessionID) {
  const sent = await sentAbout(sessionID);
  assert.ok(sent.some((m) => m.type === 'offer'), 'the session\'s own messages are on this connection');
  const ends = sent.filter((m) => END_TYPES.has(m.type));
  assert.deepEqual(ends, [], 'the agent tells the service nothing about an end it did not start');
}

test('the viewer\'s Disconnect ends the session as "session.viewerStopped"', { skip, timeout: h.scaled(90000) }, async () => {
  const { viewer, sessionID } = await connectedViewer();
  // The agent's window shows the session: who is viewing, and from where (the service
  // announces the viewer's country, "US" by default).
  const summary = `${svc.account.email} is viewing and controlling this Mac from a browser. Location: United States.`;
  await h.waitUntil(async () => { const t = await a11y.texts(); return t.includes('In session') && t.includes(summary); },
    { timeout: 15000, what: `the session card\n${JSON.stringify(await a11y.texts())}` });
  await viewer.page.click('#disconnect');
  const state = await viewer.waitForPhase('ended');
  assert.equal(state.endType, 'session.viewerStopped');
  assert.equal(state.endSentence, 'You ended the session.');
  assert.equal(await viewer.page.textContent('#end'), 'You ended the session.');

  const ended = await serviceSession(sessionID, 'viewer stop');
  assert.deepEqual([ended.endType, ended.endReason], ['session.viewerStopped', null]);
  await waitForEndLine(sessionID, 'session.viewerStopped');
  await h.waitUntil(async () => (await a11y.texts()).includes('Ready to connect from another browser'),
    { timeout: 15000, what: 'the ready card again' });
  await viewer.close();

  // The agent takes the next viewer at once, and never reported the viewer's end back.
  const next = await connectedViewer();
  await assertToldNothing(sessionID);
  await next.viewer.close();
});

// The service ends a session (it sends the end to both sides): the agent ends it without a reply.
const SERVICE_ENDS = [
  { type: 'session.expired', sentence: 'The session reached its time limit.' },
  { type: 'session.paused', sentence: 'Remote access is paused on the computer.' },
  { type: 'session.hostStopped', sentence: 'The computer ended the session.' },
];
for (const row of SERVICE_ENDS) {
  test(`the service's "${row.type}" ends the session on both sides`, { skip, timeout: h.scaled(90000) }, async () => {
    const { viewer, sessionID } = await connectedViewer();
    await svc.control('POST', `/sessions/${encodeURIComponent(sessionID)}/end`, { type: row.type });
    const state = await viewer.waitForPhase('ended');
    assert.deepEqual([state.endType, state.endSentence], [row.type, row.sentence]);
    const ended = await serviceSession(sessionID, row.type);
    assert.equal(ended.endType, row.type);
    await waitForEndLine(sessionID, row.type);
    await viewer.close();
    const next = await connectedViewer();
    await assertToldNothing(sessionID);
    await next.viewer.close();
  });
}

test('a second viewer replaces the first: "session.replaced" to the first, video to the second', { skip, timeout: h.scaled(90000) }, async () => {
  const first = await connectedViewer();
  const second = await connectedViewer();
  const state = await first.viewer.waitForPhase('ended');
  assert.deepEqual([state.endType, state.endSentence], ['session.replaced', 'The session was opened in another window.']);
  const ended = await serviceSession(first.sessionID, 'replacement');
  assert.equal(ended.endType, 'session.replaced');
  await waitForEndLine(first.sessionID, 'session.replaced');
  await assertToldNothing(first.sessionID);

  // The second session is the agent's only one: it keeps decoding frames.
  const { framesDecoded } = await second.viewer.connection();
  await h.waitUntil(async () => (await second.viewer.connection()).framesDecoded > framesDecoded,
    { timeout: 10000, what: 'more frames on the second viewer' });
  assert.equal((await second.viewer.state()).phase, 'connected');
  await first.viewer.close();
  await second.viewer.close();
});

// Ends that start on the computer: the agent tells the service, which passes the end on.
test('the agent\'s Disconnect button ends the session as "session.hostStopped" and tells the service', { skip, timeout: h.scaled(90000) }, async () => {
  const { viewer, sessionID } = await connectedViewer();
  await h.waitUntil(() => a11y.press('Disconnect'), { timeout: 15000, what: 'the Disconnect button of the agent window' });
  const state = await viewer.waitForPhase('ended');
  assert.deepEqual([state.endType, state.endReason, state.endSentence],
    ['session.hostStopped', null, 'The computer ended the session.']);
  const ended = await serviceSession(sessionID, 'Disconnect');
  assert.deepEqual([ended.endType, ended.endReason], ['session.hostStopped', null]);
  const ends = (await sentAbout(sessionID)).filter((m) => END_TYPES.has(m.type));
  assert.deepEqual(ends, [{ type: 'session.hostStopped', sessionID }]);
  await waitForEndLine(sessionID, 'session.hostStopped');
  await viewer.close();
});

test('terminating the agent ends its session as "session.hostStopped" before it goes', { skip, timeout: h.scaled(90000) }, async () => {
  const { viewer, sessionID } = await connectedViewer();
  const conn = await agentConnection();
  const info = await agentProc.stop();
  assert.deepEqual(info, { code: 0, signal: null }, agentProc.output().slice(-3000));
  const state = await viewer.waitForPhase('ended');
  assert.deepEqual([state.endType, state.endSentence], ['session.hostStopped', 'The computer ended the session.']);
  const ended = await serviceSession(sessionID, 'termination');
  assert.equal(ended.endType, 'session.hostStopped', 'the end came from the agent, not from its lost connection');
  const sent = (await svc.hosts(device.deviceID)).find((c) => c.id === conn.id).messages.map((m) => m.message);
  assert.deepEqual(sent.filter((m) => m?.sessionID === sessionID && END_TYPES.has(m.type)), [{ type: 'session.hostStopped', sessionID }]);
  await viewer.close();
  agentProc = startAgent();
  await agentConnection();
});

test('a viewer announced while remote access is paused ends as the service\'s "session.paused"', { skip, timeout: h.scaled(90000) }, async () => {
  await agentProc.stop();
  agentProc = startAgent({ remoteAccessPaused: true });
  const conn = await agentConnection();
  const header = Object.entries(conn.headers).find(([k]) => k.toLowerCase() === 'x-vorlan-paused');
  assert.equal(header?.[1], 'true');

  const mark = await svc.mark();
  const viewer = await h.openViewer(browser, svc, device.deviceID);
  const state = await viewer.waitForPhase('ended', 20000);
  assert.deepEqual([state.endType, state.endReason, state.endSentence],
    ['session.paused', 'paused', 'Remote access is paused on the computer.']);
  const ended = await serviceSession(state.sessionID, 'paused');
  assert.deepEqual([ended.endType, ended.endReason], ['session.paused', 'paused']);
  // The agent answered the announcement with its access state alone: no offer, no session.
  const answer = await svc.waitForEvent((e) => e.kind === 'host.message' && e.message?.type === 'access.state', { after: mark });
  assert.equal(answer.message.paused, true);
  assert.deepEqual(await sentAbout(state.sessionID), []);
  assert.deepEqual(ended.relayed, []);
  await viewer.close();
});

test('"Disconnect and report" ends the session as "session.hostStopped" before the report removes the computer', { skip, timeout: h.scaled(90000) }, async () => {
  await agentProc.stop();
  device = await svc.createDevice({ name: 'Reported computer' });
  agentProc = startAgent();
  await agentConnection();
  const { viewer, sessionID } = await connectedViewer();
  await h.waitUntil(() => a11y.press('Don\'t recognize them? Disconnect and report'),
    { timeout: 15000, what: 'the report link of the session card' });

  const state = await viewer.waitForPhase('ended');
  assert.deepEqual([state.endType, state.endSentence], ['session.hostStopped', 'The computer ended the session.']);
  const ended = await serviceSession(sessionID, 'report');
  assert.equal(ended.endType, 'session.hostStopped');
  await waitForEndLine(sessionID, 'session.hostStopped');
  const report = await h.waitUntil(async () => (await svc.control('GET', '/calls')).calls
    .find((c) => c.method === 'POST' && c.path === `/api/devices/${device.deviceID}/report`), { what: 'the report' });
  assert.equal(report.status, 204);
  assert.equal((await svc.request('GET', `/_test/devices/${encodeURIComponent(device.deviceID)}`)).status, 404);
  await h.waitUntil(async () => (await a11y.texts()).includes('Reported. This Mac was removed from that account, and Vorlan will review it.'),
    { timeout: 15000, what: 'the report notice in the agent window' });
  await viewer.close();
});
