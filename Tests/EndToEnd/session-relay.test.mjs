// The relay path cut under a running session (an nftables table dropping every packet to the
// relay's ports on loopback): a short cut releases held input and recovers through an ICE
// restart on the same peer connection, a cut longer than the 8-second limit ends the session
// with "media-timeout". The screen: an input recorder on the left half, the root window's
// colour on the right, where the picture is checked.
// Skipped without the agent (VORLAN_AGENT) or without nftables as root.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync } from 'node:fs';
import { promisify } from 'node:util';
import { after, before, test } from 'node:test';
import * as h from './harness.mjs';

after(async () => {
  await h.stopAll();
  if (agentProc) h.writeArtifact('session-relay-agent.log', agentProc.output());
});
const agent = process.env.VORLAN_AGENT;
const skip = !agent || !existsSync(agent) ? 'no agent binary'
  : !h.packetFilterAvailable() ? 'nftables needs root' : false;

const RELAY_PORTS = [3478, 5349];
const BLUE = [32, 128, 208];
const ORANGE = [224, 128, 32];
const near = (colour) => (f) => f.mean.every((v, i) => Math.abs(v - colour[i]) < 24);

let svc;
let x;
let device;
let browser;
let agentProc;
let recorder;
let a11y;

before(async () => {
  if (skip) return;
  const turn = await h.startCoturn({ port: RELAY_PORTS[0], tlsPort: RELAY_PORTS[1] });
  svc = await h.startService({ turn, apiPort: 8443, appPort: 8444 });
  x = await h.startXvfb();
  await h.setRootColor(x.display, '#2080d0');
  // No key repeat: a held key gives one press and, when released, one release.
  await promisify(execFile)('xset', ['r', 'off'], { env: x.env });
  recorder = await h.startInputRecorder(x.display, { geometry: '960x1080+0+0' });
  device = await svc.createDevice({ name: 'Relay cut computer' });
  const { env } = h.addedAgentHome({ deviceID: device.deviceID, token: device.deviceToken, email: svc.account.email });
  a11y = await h.startAccessibilityBus();
  agentProc = h.startAgent({ binary: agent, display: x.display, env: { ...env, ...a11y.env } });
  await h.waitUntil(async () => (await svc.hosts(device.deviceID)).some((c) => c.open),
    { timeout: 20000, what: `the agent online\n${agentProc.output()}` });
  browser = await h.launchBrowser();
});

// The viewer's window is larger than the screen, so the picture is captured at the screen's
// own size (a scaled capture can bring the agent down: see session-capture.test.mjs).
async function connectedViewer() {
  const viewer = await h.openViewer(browser, svc, device.deviceID, { viewport: { width: 2240, height: 1200 } });
  await viewer.waitForPhase('connected', 30000).catch((e) => {
    throw new Error(`${e.message}\nagent:\n${agentProc.output()}`);
  });
  await rightHalf(viewer, BLUE);
  return { viewer, sessionID: (await viewer.state()).sessionID };
}

// Waits until the right part of the picture (the root window) shows `colour`.
async function rightHalf(viewer, colour) {
  const region = (f) => ({ x: Math.round(f.videoWidth * 0.6), y: 0, width: Math.round(f.videoWidth * 0.4), height: f.videoHeight });
  await h.waitUntil(async () => {
    const whole = await viewer.grabFrame();
    const part = whole && await viewer.grabFrame(region(whole));
    return Boolean(part && near(colour)(part));
  }, { timeout: 20000, interval: 100, what: `the colour ${colour} on the right half` });
}

// The next message of `type` the agent sent about the session, after the event mark.
function hostSent(sessionID, type, after, timeout = 15000) {
  return svc.waitForEvent((e) => e.kind === 'host.message' && e.message?.sessionID === sessionID && e.message.type === type,
    { after, timeout });
}

const ufrag = (sdp) => /a=ice-ufrag:(\S+)/.exec(sdp)?.[1];

test('a short relay cut lets go of held input and recovers through an ICE restart on the same peer connection', { skip, timeout: h.scaled(90000) }, async () => {
  const { viewer, sessionID } = await connectedViewer();
  const firstOffer = await hostSent(sessionID, 'offer', 0);

  // A key and a button held down from the viewer, on the recorder's window.
  await promisify(execFile)('xdotool', ['search', '--name', 'Event Tester', 'windowfocus', '--sync'], { env: x.env });
  await viewer.page.evaluate(() => {
    window.vorlan.sendPointer('move', 0.25, 0.5);
    window.vorlan.sendPointer('down', 0.25, 0.5, { button: 0 });
    window.vorlan.sendKey('KeyQ', true);
  });
  const press = await h.waitUntil(() => recorder.events().find((e) => e.type === 'KeyPress' && e.keysym === 'q'),
    { timeout: 10000, what: 'the held key on the X server' });
  await h.waitUntil(() => recorder.events().some((e) => e.type === 'ButtonPress' && e.button === 1),
    { timeout: 10000, what: 'the held button on the X server' });
  const released = () => ({
    key: recorder.events().some((e) => e.type === 'KeyRelease' && e.keycode === press.keycode),
    button: recorder.events().some((e) => e.type === 'ButtonRelease' && e.button === 1),
  });
  assert.deepEqual(released(), { key: false, button: false });
  const mark = await svc.mark();

  const cut = h.cutPorts(RELAY_PORTS);
  let restartOffer;
  try {
    await hostSent(sessionID, 'session.recovering', mark);
    await viewer.waitForPhase('recovering', 10000);
    // A disconnect lets go of everything the viewer held.
    await h.waitUntil(() => { const r = released(); return r.key && r.button; },
      { timeout: 5000, what: `the held key and button released\n${JSON.stringify(recorder.events().slice(-6))}` });
    // The path comes back once the restart offer is out (two seconds after the disconnect),
    // so that only the restart can bring the session back.
    restartOffer = await hostSent(sessionID, 'offer', mark);
  } finally {
    cut.clear();
  }
  assert.equal(restartOffer.message.restart, true);
  assert.equal(restartOffer.message.hostCapabilities, undefined);
  assert.notEqual(ufrag(restartOffer.message.sdp), ufrag(firstOffer.message.sdp), 'new ICE credentials');

  await hostSent(sessionID, 'session.started', restartOffer.seq, 15000).catch((e) => {
    throw new Error(`${e.message}\nagent:\n${agentProc.output().slice(-4000)}`);
  });
  const state = await viewer.waitForPhase('connected', 10000);
  assert.equal(state.sessionID, sessionID);
  assert.equal(state.offers, 2, 'the first offer and the restart offer, nothing more');
  const signalling = await viewer.received('session');
  assert.equal(signalling.length, 1, 'one session, one peer connection on the page');
  // The browser's side of the restart completed too (its checks with the new credentials
  // were answered), on a relayed pair.
  await h.waitUntil(async () => ['connected', 'completed'].includes((await viewer.state()).iceConnectionState),
    { timeout: 10000, what: 'the browser\'s ICE connected again' });
  const pair = await viewer.connection();
  assert.deepEqual([pair.local, pair.remote], ['relay', 'relay']);

  // Media flows again on the restored path: a new colour on the X screen reaches the picture.
  await h.setRootColor(x.display, '#e08020');
  await rightHalf(viewer, ORANGE);
  const session = (await svc.sessions()).find((s) => s.sessionID === sessionID);
  assert.equal(session.state, 'connected');
  assert.ok(!agentProc.output().includes(`Vorlan session ${sessionID} session.failed`), agentProc.output().slice(-3000));
  await viewer.close();
  await h.setRootColor(x.display, '#2080d0');
});

test('a relay cut longer than 8 seconds ends the session with "media-timeout"', { skip, timeout: h.scaled(90000) }, async () => {
  const { viewer, sessionID } = await connectedViewer();
  const mark = await svc.mark();
  const cut = h.cutPorts(RELAY_PORTS);
  let recovering;
  let failed;
  try {
    recovering = await hostSent(sessionID, 'session.recovering', mark);
    failed = await hostSent(sessionID, 'session.failed', recovering.seq, 20000);
  } finally {
    cut.clear();
  }
  assert.equal(failed.message.reason, 'media-timeout');
  // The limit counts from the disconnect the agent reported.
  assert.ok(failed.at - recovering.at >= 7500, `ended ${failed.at - recovering.at} ms after the disconnect`);

  const state = await viewer.waitForPhase('ended', 10000);
  assert.deepEqual([state.endType, state.endReason, state.endSentence],
    ['session.failed', 'media-timeout', 'The connection to the computer was lost.']);
  const ended = (await svc.sessions()).find((s) => s.sessionID === sessionID);
  assert.deepEqual([ended.endType, ended.endReason], ['session.failed', 'media-timeout']);
  const out = agentProc.output();
  assert.ok(out.includes('Vorlan session session.failed (media-timeout): ICE stayed disconnected for 8 seconds'), out.slice(-3000));
  const sentence = 'The network dropped for more than 8 seconds, so the session ended. Reconnect from the browser once the network is back.';
  assert.ok(out.includes(`Vorlan session ${sessionID} session.failed ${sentence}`), out.slice(-3000));
  // The agent's window says why the session ended, until the next viewer comes.
  await h.waitUntil(async () => (await a11y.texts()).includes(sentence), { timeout: 15000, what: 'the end sentence in the agent window' });
  await viewer.close();

  // With the path back, the agent takes the next viewer.
  const next = await connectedViewer();
  await rightHalf(next.viewer, BLUE);
  assert.ok(!(await a11y.texts()).includes(sentence), 'a new session clears the sentence');
  await next.viewer.close();
});
