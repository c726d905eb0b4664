// Quality in a real session: each manual mode shows in what the browser decodes, the
// automatic mode follows a scrolling terminal, hiding the viewer stops the video, measurements
// arrive throttled with plausible figures, and a resolution change on the X server switches
// capture without ending the session. Skipped when no agent binary was built (VORLAN_AGENT).
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { after, before, test } from 'node:test';
import * as h from './harness.mjs';

let agentProc;
after(async () => {
  await h.stopAll();
  if (agentProc) h.writeArtifact('session-quality-agent.log', agentProc.output());
});
const agent = process.env.VORLAN_AGENT;
const painterBin = process.env.VORLAN_PAINTER;
const modeTool = process.env.VORLAN_SET_SCREEN_MODE;
const skip = agent && existsSync(agent) ? false : 'no agent binary';

let svc;
let x;
let device;
let browser;
let viewer;
let painter = null;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

before(async () => {
  if (skip) return;
  assert.ok(painterBin && existsSync(painterBin), `the painter is not built: ${painterBin} (target latency_painter)`);
  assert.ok(modeTool && existsSync(modeTool), `the screen-mode tool is not built: ${modeTool}`);
  svc = await h.startFixedService();
  x = await h.startXvfb({ desktop: true });
  await h.setRootColor(x.display, '#305070');
  ({ device, agent: agentProc } = await h.startAddedAgent({ svc, binary: agent, display: x.display,
    name: 'Quality computer' }));
  browser = await h.launchBrowser();
  viewer = await h.openViewer(browser, svc, device.deviceID);
  await viewer.waitForPhase('connected', 30000);
  await viewer.waitForFrame(() => true, { timeout: 20000 });
});

async function startPainter() {
  painter = h.launch(painterBin, ['--fps', '60'], { name: 'latency_painter', env: x.env });
  await h.waitUntil(() => painter.output().includes('ready') || painter.exitInfo, { timeout: 10000, what: 'the painter' });
  assert.equal(painter.exitInfo, null, `the painter did not start:\n${painter.output()}`);
}

async function stopPainter() {
  if (painter) await painter.stop();
  painter = null;
}

const qualityStatuses = () => viewer.received('quality.status').then((l) => l.map((e) => e.message));

async function chooseMode(mode) {
  const before = (await qualityStatuses()).length;
  await viewer.page.selectOption('#quality', mode);
  let status = null;
  await h.waitUntil(async () => {
    status = (await qualityStatuses()).slice(before).find((m) => m.mode === mode) ?? null;
    return status;
  }, { timeout: 5000, what: `"quality.status" for ${mode}` });
  return status;
}

// The inbound video over one second: frame size, frames per second and bit rate.
async function decodedOverASecond() {
  const read = () => viewer.page.evaluate(async () => {
    const stats = await window.vorlan.getStats();
    const v = stats.find((s) => s.type === 'inbound-rtp' && s.kind === 'video');
    return { at: performance.now(), bytes: v?.bytesReceived ?? 0, frames: v?.framesDecoded ?? 0, width: v?.frameWidth, height: v?.frameHeight };
  });
  const a = await read();
  await sleep(1000);
  const b = await read();
  const seconds = (b.at - a.at) / 1000;
  return { width: b.width, height: b.height, fps: (b.frames - a.frames) / seconds, bps: ((b.bytes - a.bytes) * 8) / seconds };
}

// What each manual mode sent, one second after it settled, for the bitrate check below.
const rates = [];

test('each manual mode shows in the browser\'s statistics: its size within 3 s, its frame rate once the rate has climbed', { skip, timeout: h.scaled(300000) }, async () => {
  await startPainter();
  try {
    for (const mode of ['safe', 'motion', 'text', 'balanced']) {
      const status = await chooseMode(mode);
      assert.equal(status.state, 'manual');
      const chosenAt = Date.now();
      // The size is the applied one in a one-second window that starts within 3 s of the choice.
      // The frame rate is within the profile's bounds within 15 s: under the encoder's quantiser
      // ceiling frames give way until the sender's rate has climbed from the mode before (8 % a
      // second), and in "safe" the painter's picture needs more bits than the ceiling leaves for
      // 15 fps, so there only the cap is checked, with frames still coming.
      // An instrumented agent (a sanitizer build) captures and converts that much slower.
      const lowest = mode === 'safe' ? 2 : status.fps * 0.7 / h.timeScale;
      const windows = [];
      let sized = false, settled = false;
      while (!settled && Date.now() - chosenAt <= h.scaled(sized ? 15000 : 3000)) {
        const seen = await decodedOverASecond();
        windows.push(seen);
        sized = sized || (seen.width === status.width && seen.height === status.height);
        settled = sized && seen.fps <= status.fps * 1.1 + 1 && seen.fps >= lowest;
      }
      const seen = JSON.stringify(windows.map((w) => ({ size: `${w.width}x${w.height}`, fps: Math.round(w.fps), bps: Math.round(w.bps) })));
      assert.ok(sized, `${mode}: ${status.width}x${status.height} not shown by the browser within 3 s: ${seen}`);
      assert.ok(settled, `${mode}: ${status.fps} fps not shown by the browser within 15 s: ${seen}`);
      // The rate follows too: a profile with a lower ceiling sends less than one with a higher.
      rates.push({ mode, ceiling: status.bitrate, bps: (await decodedOverASecond()).bps });
    }
  } finally {
    await viewer.page.selectOption('#quality', 'auto');
    await stopPainter();
  }
});

test('each manual mode stays under its bitrate ceiling', { skip }, () => {
  assert.ok(rates.length === 4, 'the manual modes ran');
  for (const r of rates) assert.ok(r.bps <= r.ceiling * 1.25, `${r.mode}: ${Math.round(r.bps)} bit/s against ${r.ceiling}`);
});

test('scrolling text in a terminal turns automatic mode to motion and back after the hold', { skip, timeout: h.scaled(90000) }, async () => {
  await chooseMode('auto');
  await sleep(2500); // the screen settles: idle
  const before = (await qualityStatuses()).length;
  // A long text scrolled by a page every 40 ms for four seconds, then left still.
  const script = 'sleep 1; i=0; while [ $i -lt 100 ]; do seq $((i*60)) $((i*60+59)); i=$((i+1)); sleep 0.04; done; sleep 600';
  const term = h.launch('xterm', ['-geometry', '160x50+0+0', '-e', 'sh', '-c', script], { name: 'xterm', env: x.env });
  try {
    let motion = null;
    await h.waitUntil(async () => {
      motion = (await qualityStatuses()).slice(before).find((m) => m.state === 'motion') ?? null;
      return motion;
    }, { timeout: 15000, what: 'automatic mode in "motion"' });
    assert.equal(motion.reason, 'large screen change');
    assert.equal(motion.fps, 45);
    let settled = null;
    await h.waitUntil(async () => {
      const later = (await qualityStatuses()).slice(before);
      settled = later.slice(later.indexOf(later.find((m) => m.state === 'motion')) + 1).find((m) => m.state === 'text' || m.state === 'idle') ?? null;
      return settled;
    }, { timeout: 20000, what: 'automatic mode back to "text" or "idle"' });
    assert.ok(['motion stopped', 'screen stable'].includes(settled.reason), settled.reason);
    assert.equal(settled.fps, 30);
  } finally {
    await term.stop();
  }
});

test('hiding the viewer stops frames and showing it resumes them', { skip, timeout: h.scaled(60000) }, async () => {
  await startPainter();
  try {
    await h.waitUntil(async () => (await decodedOverASecond()).fps > 10, { timeout: 10000, what: 'a moving picture' });
    await viewer.page.evaluate(() => window.vorlan.setVisible(false));
    await h.waitUntil(async () => (await qualityStatuses()).at(-1)?.state === 'paused', { timeout: 5000, what: '"paused"' });
    const paused = (await qualityStatuses()).at(-1);
    assert.equal(paused.reason, 'viewer hidden');
    assert.deepEqual([paused.width, paused.height, paused.fps, paused.bitrate], [0, 0, 0, 0]);
    await sleep(500);
    const hidden = await decodedOverASecond();
    assert.ok(hidden.fps <= 1, `frames while hidden: ${JSON.stringify(hidden)}`);
    await viewer.page.evaluate(() => window.vorlan.setVisible(true));
    await h.waitUntil(async () => (await decodedOverASecond()).fps > 10, { timeout: 10000, what: 'frames again once shown' });
    const resumed = (await qualityStatuses()).filter((m) => m.reason === 'viewer resumed');
    assert.ok(resumed.length >= 1, 'a "viewer resumed" status');
  } finally {
    await stopPainter();
  }
});

test('"measurement.status" arrives at most once per 900 ms with plausible figures', { skip, timeout: h.scaled(60000) }, async () => {
  await startPainter();
  try {
    const before = (await viewer.received('measurement.status')).length;
    for (let i = 0; i < 20; i++) {
      await viewer.page.evaluate(() => window.vorlan.send('kv.control.v1', { type: 'measurement.request' }));
      await sleep(250);
    }
    await sleep(500);
    const answers = (await viewer.received('measurement.status')).slice(before).map((e) => e.message);
    assert.ok(answers.length >= 4 && answers.length <= 6, `${answers.length} answers to 20 requests over 5 s`);
    for (let i = 1; i < answers.length; i++)
      assert.ok(answers[i].hostStatsAtMs - answers[i - 1].hostStatsAtMs >= 900, 'at least 900 ms apart');
    const last = answers.at(-1);
    const quality = (await qualityStatuses()).at(-1);
    // "idle": the last capture tick found the screen unchanged, as when the painter misses a
    // frame on a loaded machine; frames still go on being submitted (below).
    assert.ok(['running', 'idle'].includes(last.captureHealth), last.captureHealth);
    assert.ok(last.framesSubmitted > answers[0].framesSubmitted, 'frames keep being submitted');
    assert.equal(last.captureWidth, quality.width);
    assert.equal(last.captureHeight, quality.height);
    assert.equal(last.sourceWidth, 1920);
    assert.equal(last.sourceHeight, 1080);
    assert.ok(last.captureToEncoderQueueMs >= 0 && last.captureToEncoderQueueMs < 200, `queue ${last.captureToEncoderQueueMs} ms`);
    assert.ok(last.lastCaptureAgeMs >= 0 && last.lastCaptureAgeMs < 1000, `age ${last.lastCaptureAgeMs} ms`);
    assert.ok(last.framesEncoded > 0 && last.bytesSent > 0, 'sender statistics');
    assert.ok(last.totalEncodeTimeMs > 0, 'encode time');
    assert.equal(last.encodeCompletedAtMs, null);
    assert.equal(last.frameSentAtMs, null);
    assert.match(last.hostOS, /^Linux \d+\.\d+\.\d+$/);
    assert.ok(last.hostArchitecture.length > 0 && last.hostArchitecture !== 'unknown');
    // The page's overlay shows the same figures.
    await viewer.page.evaluate(() => window.vorlan.showOverlay(true));
    await h.waitUntil(async () => /capture→encoder/.test(await viewer.page.evaluate(() => window.vorlan.overlayText())),
      { timeout: 5000, what: 'the overlay' });
    const text = await viewer.page.evaluate(() => window.vorlan.overlayText());
    assert.match(text, new RegExp(`sent ${quality.width}×${quality.height}`));
    await viewer.page.evaluate(() => window.vorlan.showOverlay(false));
  } finally {
    await stopPainter();
  }
});

test('asking for a display matched to the window switches capture to it, and asking for the computer\'s display switches back', { skip, timeout: h.scaled(30000) }, async () => {
  await viewer.page.selectOption('#display', 'matched');
  try {
    let capture = null;
    await h.waitUntil(async () => {
      capture = (await viewer.state()).capture;
      return capture?.displayMode === 'matched' && capture.state === 'running';
    }, { timeout: 15000, what: `capture of a matched display (last ${JSON.stringify(capture)})` });
    assert.equal(capture.selectedDisplay.virtual, true);
    assert.equal(capture.matchedDisplayUnavailable, undefined);
    assert.equal((await viewer.state()).phase, 'connected');
  } finally {
    await viewer.page.selectOption('#display', 'mac');
  }
  let capture = null;
  await h.waitUntil(async () => {
    capture = (await viewer.state()).capture;
    return capture?.displayMode === 'mac' && capture.selectedDisplay?.virtual === false && capture.state === 'running';
  }, { timeout: 15000, what: `capture of the computer's display again (last ${JSON.stringify(capture)})` });
  assert.equal(capture.selectedDisplay.width, 1920);
  assert.equal((await viewer.state()).phase, 'connected');
});

test('a resolution change on the X server switches capture and the viewer sees the new size', { skip, timeout: h.scaled(60000) }, async () => {
  const before = (await qualityStatuses()).length;
  const mode = h.launch(modeTool, ['1280', '800'], { name: 'set-screen-mode', env: x.env });
  try {
    await h.waitUntil(() => mode.output().includes('ready') || mode.exitInfo, { timeout: 5000, what: 'the new mode' });
    assert.equal(mode.exitInfo, null, mode.output());
    let capture = null;
    await h.waitUntil(async () => {
      capture = (await viewer.state()).capture;
      return capture?.selectedDisplay?.width === 1280 && capture?.selectedDisplay?.height === 800 && capture.state === 'running';
    }, { timeout: 10000, what: `capture of the 1280 × 800 screen (last ${JSON.stringify(capture)})` });
    const status = (await qualityStatuses()).slice(before).at(-1);
    assert.ok(status, 'quality applied again after the switch');
    assert.ok(Math.abs(status.width / status.height - 1280 / 800) < 0.02, `${status.width}x${status.height} keeps 16:10`);
    await h.waitUntil(async () => {
      const c = await viewer.connection();
      return c.frameWidth === status.width && c.frameHeight === status.height;
    }, { timeout: 10000, what: 'the new size in the browser' });
    assert.equal((await viewer.state()).phase, 'connected');
    assert.equal(agentProc.proc.exitInfo, null, 'the agent still runs');
  } finally {
    await mode.stop();
  }
});
