// A viewer that floods the agent: bursts of 10,000 messages sent back to back on each data
// channel, answered requests on the control channel and unknown messages elsewhere, while
// the screen changes every frame (the latency painter, when it is built) so video competes
// for the path. After every burst the viewer's send buffer drains, input still lands on the
// X server and the session stays connected. Skipped when no agent binary was built
// (VORLAN_AGENT names it).
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import * as h from './harness.mjs';

after(h.stopAll);
const agent = process.env.VORLAN_AGENT;
const skip = agent && existsSync(agent) ? false : 'no agent binary';

let svc;
let x;
let device;
let browser;
let agentProc;

before(async () => {
  if (skip) return;
  svc = await h.startFixedService();
  x = await h.startXvfb();
  // build/Sources/VorlanAgent/App/VorlanAgent → build/Benchmarks/Latency/latency_painter
  const painter = path.join(path.dirname(agent), '..', '..', '..', 'Benchmarks', 'Latency', 'latency_painter');
  if (existsSync(painter)) h.launch(painter, [], { name: 'latency_painter', env: x.env });
  ({ device, agent: agentProc } = await h.startAddedAgent({ svc, binary: agent, display: x.display,
    name: 'Burst test computer', env: debugEnv() }));
  browser = await h.launchBrowser();
});

// GStreamer's debug settings reach the agent when set for the test (for a stall's logs).
function debugEnv() {
  const env = {};
  for (const k of ['GST_DEBUG', 'GST_DEBUG_FILE', 'GST_DEBUG_NO_COLOR']) if (process.env[k]) env[k] = process.env[k];
  return env;
}

// Sends `count` copies of `message` on the channel as fast as the page can, then answers how
// long that took and what the channel still buffers.
function burst(viewer, label, message, count) {
  return viewer.page.evaluate(({ label, message, count }) => {
    const ch = window.vorlan.channel(label);
    if (!ch || ch.readyState !== 'open') return { error: `${label} is ${ch ? ch.readyState : 'missing'}` };
    const text = JSON.stringify(message);
    const started = performance.now();
    for (let i = 0; i < count; i += 1) ch.send(text);
    return { ms: performance.now() - started, buffered: ch.bufferedAmount };
  }, { label, message, count });
}

// Sends a request (`act` 'request': `arg` on the control channel) or clicks (`act` 'click')
// in the page and answers whether a message of `type` then arrives on the
// control channel within 10 s (read from the channel itself: the page's own log is bounded).
function nextOnControl(viewer, type, act, arg) {
  return viewer.page.evaluate(async ({ type, act, arg }) => {
    const ch = window.vorlan.channel('kv.control.v1');
    const got = new Promise((resolve) => {
      const timer = setTimeout(() => resolve(false), 10000);
      ch.addEventListener('message', function listen(e) {
        let m = null;
        try {
          m = typeof e.data === 'string' ? JSON.parse(e.data) : null;
        } catch {}
        if (m?.type !== type) return;
        ch.removeEventListener('message', listen);
        clearTimeout(timer);
        resolve(true);
      });
    });
    if (act === 'request') {
      window.vorlan.send('kv.control.v1', arg);
    } else {
      window.vorlan.sendPointer('down', 0.6, 0.6, { button: 0 });
      window.vorlan.sendPointer('up', 0.6, 0.6, { button: 0 });
    }
    return got;
  }, { type, act, arg });
}

// Waits in the page, on the page's own clock, until the channel's send buffer is empty or
// `timeout` ms have passed; answers how long that took and what was left. Read in the page, a
// page too busy to run (for example while it handles a flood of replies) shows as slow.
function drains(viewer, label, timeout) {
  return viewer.page.evaluate(({ label, timeout }) => new Promise((resolve) => {
    const ch = window.vorlan.channel(label);
    const started = performance.now();
    const poll = () => {
      const ms = performance.now() - started;
      const left = ch ? ch.bufferedAmount : -1;
      if (left === 0 || ms > timeout) resolve({ ms: Math.round(ms), left });
      else setTimeout(poll, 20);
    };
    poll();
  }), { label, timeout });
}

// A move to (fx, fy) of the screen reaches the X pointer. The pointer channel drops what it
// cannot deliver at once (no retransmissions), so the move is repeated as a moving mouse
// would repeat it; a channel that no longer delivers lets none of them through.
async function pointerLands(viewer, fx, fy, what) {
  let tries = 0;
  await h.waitUntil(async () => {
    if (tries++ % 5 === 0) await viewer.page.evaluate(([a, b]) => window.vorlan.sendPointer('move', a, b), [fx, fy]);
    const p = await h.pointerLocation(x.display);
    return Math.abs(p.x - Math.round(1920 * fx)) <= 1 && Math.abs(p.y - Math.round(1080 * fy)) <= 1;
  }, { timeout: 10000, interval: 100, what: `the X pointer after ${what}\n${agentProc.output().slice(-3000)}` });
}

const capabilities = { type: 'capabilities', binaryFile: true, cursorChannel: true, cursorShapes: true };
const unknown = { type: 'no-such-message', x: 0.5, y: 0.5 };

// Opens a viewer, sends the bursts one after another and checks after each that the viewer's
// send buffer drains, input lands, the session stays connected and requests are answered.
async function survivesBursts(bursts) {
  const viewer = await h.openViewer(browser, svc, device.deviceID);
  await viewer.waitForPhase('connected', 30000).catch((e) => {
    throw new Error(`${e.message}\nagent:\n${agentProc.output()}`);
  });
  await viewer.waitForFrame(() => true, { timeout: 20000 });
  await h.waitUntil(async () => (await viewer.page.evaluate(() => window.vorlan.channels()))['kv.cursor.v1'] === 'open',
    { timeout: 10000, what: 'the cursor channel open' });
  await pointerLands(viewer, 0.5, 0.5, 'connecting');

  let step = 0;
  for (const [label, message] of bursts) {
    step += 1;
    const what = `burst ${step} on ${label}`;
    const sent = await burst(viewer, label, message, 10000);
    assert.equal(sent.error, undefined, sent.error);
    // The agent reads everything the viewer sent: the viewer's send buffer drains.
    const drained = await drains(viewer, label, 15000);
    assert.ok(drained.left === 0 && drained.ms <= 15000,
      `the viewer's send buffer after ${what}: ${drained.left} bytes left after ${drained.ms} ms\n${agentProc.output().slice(-3000)}`);
    // Input still lands, through both input channels, and the session lives.
    await pointerLands(viewer, 0.2 + 0.1 * (step % 5), 0.3, what);
    const state = await viewer.state();
    assert.equal(state.phase, 'connected', `${what}: ${JSON.stringify(state)}`);
    // Requests are still answered (how many of a flood is the agent's choice).
    const answered = await nextOnControl(viewer, 'capabilities', 'request', capabilities);
    assert.ok(answered, `no answer to a request after ${what}\n${agentProc.output().slice(-3000)}`);
  }
  // Every channel still carries messages both ways.
  const acked = await nextOnControl(viewer, 'input-ack', 'click');
  assert.ok(acked, 'a click is acknowledged on the control channel');
  assert.equal(agentProc.proc.exitInfo, null, agentProc.output());
  await viewer.close();
}

test('bursts of 10,000 unknown messages on the pointer, files and cursor channels cost the sender, not the session', {
  skip, timeout: h.scaled(240000) }, () => survivesBursts([
  ['kv.pointer.v1', unknown],
  ['kv.pointer.v1', unknown],
  ['kv.pointer.v1', unknown],
  ['kv.files.v1', { type: 'no-such-message' }],
  ['kv.cursor.v1', { type: 'no-such-message' }],
  ['kv.pointer.v1', unknown],
]));

// Every request of a burst on the control channel may be answered: the viewer then receives
// thousands of replies at once and must stay responsive while it reads them.
test('bursts of 10,000 messages on every channel, requests included, cost the sender, not the session', {
  skip, timeout: h.scaled(240000) },
() => survivesBursts([
  ['kv.control.v1', capabilities],
  ['kv.pointer.v1', unknown],
  ['kv.pointer.v1', unknown],
  ['kv.pointer.v1', unknown],
  ['kv.files.v1', { type: 'no-such-message' }],
  ['kv.cursor.v1', { type: 'no-such-message' }],
  ['kv.control.v1', capabilities],
]));
