// What a user feels: capture-to-decoded latency, delivered frame rate, time to the first
// picture, and the host side's CPU and memory, for three ways of showing this X screen in
// Chromium, on one Xvfb with one painter and one browser:
//   1. Vorlan: the agent, added to the stand-in service's account, and its viewer page through
//      the relay (coturn), once per video codec the agent offers;
//   2. x11vnc with noVNC (websockify);
//   3. a plain GStreamer pipeline (ximagesrc ! videoconvert ! x264enc ! rtph264pay ! webrtcbin)
//      through the same relay, relay only.
// The painter stamps every frame with its number and the time it reached the X server; the
// page reads the stamp from each frame it shows (reader.js). Figures only: nothing is asserted.
//
//   node latency.mjs <build directory>
// Environment: LATENCY_SIZES ("1920x1080,1280x720"), LATENCY_SECONDS (6, the moving-screen
// window), LATENCY_IDLE_SECONDS (3, the unchanging-screen window), LATENCY_CODECS (limit the
// agent's codecs, e.g. "H264/f400,VP8"), LATENCY_AREA (20: the % of the screen that changes in
// every frame, one scrolling window; 0: the painter's moving windows, about 45 %),
// LATENCY_LINKS ("4000,10000": kbit/s of the emulated links with a 40 ms round trip that
// Vorlan is measured on too, after the loopback rows; "" for none), LATENCY_PEERS ("0": Vorlan
// only, without x11vnc and GStreamer), LATENCY_AGENT (the agent binary to measure, default the
// build's), LATENCY_SHOT (a PNG path: the screen as the agent's window is raised),
// LATENCY_PAGE_SHOT (a PNG path, stamped per window: the page at the end of each moving window),
// LATENCY_THREADS (set: log each still window's CPU and wake-ups per thread name).
//
// After the unchanging window come two more of the same length, for the host's CPU only: a
// blinking text cursor on the frozen picture (a small region changing twice a second), and,
// for Vorlan, the agent's own window raised over the frozen picture (its in-session status dot
// pulsing).
//
// On the emulated links (Tools/LinkEmulator) the page reaches the relay through the emulator
// (its TURN over UDP only, rewritten in the page); the agent reaches it directly. Each row also gives the bitrate received, the page's freezes, and the kernel's
// UDP receive-buffer errors (RcvbufErrors, /proc/net/snmp, machine-wide) over the moving window.
// The targets end with what a bare wake-up costs on this machine (latency_wake_baseline).
import { execFile } from 'node:child_process';
import { createHmac } from 'node:crypto';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import dgram from 'node:dgram';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import * as h from '../../Tests/EndToEnd/harness.mjs';
import { startLinkEmulator } from '../../Tests/Support/link-emulator.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const execFileP = promisify(execFile);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const buildDir = path.resolve(process.argv[2] ?? path.join(h.repoRoot, 'build'));
const painterBin = path.join(buildDir, 'Benchmarks', 'Latency', 'latency_painter');
const senderBin = path.join(buildDir, 'Benchmarks', 'Latency', 'latency_gst_sender');
const wakeBaselineBin = path.join(buildDir, 'Benchmarks', 'Latency', 'latency_wake_baseline');
const agentBin = process.env.LATENCY_AGENT ? path.resolve(process.env.LATENCY_AGENT) : path.join(buildDir, 'Sources', 'VorlanAgent', 'App', 'VorlanAgent');
const withPeers = process.env.LATENCY_PEERS !== '0';
const linkBin = path.join(buildDir, 'Tools', 'LinkEmulator', 'vorlan-link-emulator');
const area = Number(process.env.LATENCY_AREA ?? 20);
const links = (process.env.LATENCY_LINKS ?? '4000,10000').split(',').map((v) => Number(v.trim())).filter((v) => v > 0);
const readerScript = readFileSync(path.join(here, 'reader.js'), 'utf8');

const sizes = (process.env.LATENCY_SIZES ?? '1920x1080,1280x720').split(',').map((s) => s.trim()).filter(Boolean);
const measureMs = 1000 * Number(process.env.LATENCY_SECONDS ?? 6);
const idleMs = 1000 * Number(process.env.LATENCY_IDLE_SECONDS ?? 3);
const threadBreakdown = Boolean(process.env.LATENCY_THREADS);
const warmMs = 1500;
const settleMs = 1000;
// From moving to unchanging: the agent moves its threads onto one CPU once it has been quiet
// for two of its one-second samples, so the unchanging window starts after three seconds.
const quietSettleMs = 3000;
const firstFrameTimeout = 20000;
const codecLimit = process.env.LATENCY_CODECS ? process.env.LATENCY_CODECS.split(',').map((c) => c.trim().toLowerCase()) : null;
const clockTicks = 100; // USER_HZ: /proc/<pid>/stat counts CPU time in these

// The whole run is bounded: whatever still runs at the limit is stopped.
const limit = setTimeout(async () => {
  console.log('latency: time limit reached, stopping');
  await h.stopAll();
  process.exit(1);
}, 480000);
limit.unref();

function log(text) {
  process.stderr.write(`latency: ${text}\n`);
}

// ------------------------------------------------------------------ process figures

// CPU time (ticks) and peak resident memory (kB) of every process in the given groups, and
// each of their threads' time on a CPU in ns (schedstat).
function groupFigures(pgids) {
  let ticks = 0;
  const runNs = new Map();
  const threads = new Map();
  let hwmKB = 0;
  const wanted = new Set(pgids);
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (!wanted.has(Number(fields[2]))) continue; // field 5: process group
      ticks += Number(fields[11]) + Number(fields[12]); // fields 14, 15: utime, stime
      for (const tid of readdirSync(`/proc/${entry}/task`)) {
        try {
          const [ns, , slices] = readFileSync(`/proc/${entry}/task/${tid}/schedstat`, 'utf8').split(' ').map(Number);
          runNs.set(`${entry}/${tid}`, ns);
          if (threadBreakdown) {
            const comm = readFileSync(`/proc/${entry}/task/${tid}/comm`, 'utf8').trim();
            threads.set(`${entry}/${tid}`, { comm, slices });
          }
        } catch {
          // ended meanwhile
        }
      }
      const status = readFileSync(`/proc/${entry}/status`, 'utf8');
      hwmKB += Number(/VmHWM:\s+(\d+)/.exec(status)?.[1] ?? 0);
    } catch {
      // gone meanwhile
    }
  }
  return { ticks, hwmKB, runNs, threads, at: performance.now() };
}

// With LATENCY_THREADS set: where a still window's time went, per thread name (summed over
// threads of one name): % of a core and times put on a CPU a second.
function logThreads(label, a, b) {
  if (!threadBreakdown) return;
  const seconds = (b.at - a.at) / 1000;
  const byName = new Map();
  for (const [tid, v] of b.threads) {
    const sum = byName.get(v.comm) ?? { ns: 0, slices: 0 };
    sum.ns += b.runNs.get(tid) - (a.runNs.get(tid) ?? 0);
    sum.slices += v.slices - (a.threads.get(tid)?.slices ?? 0);
    byName.set(v.comm, sum);
  }
  const rows = [...byName].filter(([, v]) => v.slices > 0).sort((x, y) => y[1].ns - x[1].ns);
  log(`${label}, per thread: ` + rows.map(([n, v]) => `${n} ${((100 * v.ns) / 1e9 / seconds).toFixed(3)} % ${(v.slices / seconds).toFixed(0)}/s`).join(', '));
}

// The kernel's count of UDP datagrams dropped for a full socket receive buffer (all sockets).
function rcvbufErrors() {
  const lines = readFileSync('/proc/net/snmp', 'utf8').split('\n').filter((l) => l.startsWith('Udp:'));
  if (lines.length < 2) return null;
  const names = lines[0].split(/\s+/);
  const values = lines[1].split(/\s+/);
  const i = names.indexOf('RcvbufErrors');
  return i < 0 ? null : Number(values[i]);
}

// The same figures for Chromium: the browser this run launched (a child of this process) and
// every process below it (renderers, GPU and utility processes).
function browserFigures() {
  const parent = new Map();
  const chromium = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      parent.set(Number(entry), { ppid: Number(fields[1]), ticks: Number(fields[11]) + Number(fields[12]) });
      if (Number(fields[1]) === process.pid && /chrom/i.test(name)) chromium.push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  const inside = (pid) => {
    for (let p = pid, depth = 0; p > 1 && depth < 16; p = parent.get(p)?.ppid ?? 0, depth++) if (chromium.includes(p)) return true;
    return false;
  };
  let ticks = 0;
  for (const [pid, v] of parent) if (inside(pid)) ticks += v.ticks;
  return { ticks, at: performance.now() };
}

const corePercent = (a, b) => (100 * (b.ticks - a.ticks) / clockTicks) / ((b.at - a.at) / 1000);
// The same from the threads' nanosecond run times, for the still windows, where a few ticks
// (10 ms each) are a large share of what is measured. A thread that ended inside the window
// is left out (nothing starts or ends threads on a still screen); one that started counts
// whole.
function corePercentFine(a, b) {
  let ns = 0;
  for (const [tid, v] of b.runNs) ns += v - (a.runNs.get(tid) ?? 0);
  return (100 * ns / 1e9) / ((b.at - a.at) / 1000);
}

// ------------------------------------------------------------------ statistics

function quantile(sorted, q) {
  if (!sorted.length) return null;
  const i = Math.min(sorted.length - 1, Math.max(0, Math.ceil(q * sorted.length) - 1));
  return sorted[i];
}

// Latency of a sample: shown − captured, on 32-bit millisecond clocks. The painter's stamp is
// truncated to the millisecond, so half a millisecond is taken off on average.
function latencyOf([, captureMs, shownMs]) {
  let d = (shownMs % 4294967296) - captureMs;
  if (d < -2147483648) d += 4294967296;
  if (d > 2147483648) d -= 4294967296;
  return d - 0.5;
}

function summarize(take, windowMs) {
  const lat = take.samples.map(latencyOf).sort((a, b) => a - b);
  const s = take.samples;
  const span = s.length > 1 ? (s.at(-1)[0] - s[0][0]) / ((s.at(-1)[1] - s[0][1]) / 1000) : null;
  const tail = s.filter((x) => typeof x[3] === 'number').map((x) => x[2] - x[3]).sort((a, b) => a - b);
  return {
    frames: s.length,
    receivedToShownMs: quantile(tail, 0.5),
    medianMs: quantile(lat, 0.5),
    p95Ms: quantile(lat, 0.95),
    p99Ms: quantile(lat, 0.99),
    fps: s.length / (windowMs / 1000),
    paintedFps: span,
    rejected: take.rejected,
  };
}

// ------------------------------------------------------------------ pages

// `via`: {from, to} ports: the page's TURN over UDP on port `from` goes to port `to` (the link
// emulator) instead, and its other relay addresses are dropped, so that nothing goes round it.
async function newPage(browser, viewport, via = null) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport });
  await context.addInitScript({ content: readerScript });
  if (via) {
    await context.addInitScript(({ from, to }) => {
      window.RTCPeerConnection = new Proxy(window.RTCPeerConnection, {
        construct(target, [config, ...rest]) {
          const iceServers = (config?.iceServers ?? []).map((s) => ({
            ...s,
            urls: [].concat(s.urls).filter((u) => u.startsWith('turn:') && u.includes('transport=udp'))
              .map((u) => u.replace(`:${from}?`, `:${to}?`)),
          })).filter((s) => s.urls.length);
          return Reflect.construct(target, [{ ...config, iceServers }, ...rest]);
        },
      });
    }, via);
  }
  const page = await context.newPage();
  return { context, page };
}

// Measures one connected setup: the first readable frame, then a window with the screen
// changing every frame, then a window with it unchanging. `groups` are the process groups of
// the host side; `prepare` runs once the first frame is there; `during` reads what the page
// knows at the end of the moving window.
// `probe` (optional) reads the page's receive counters ({bytes, freezes}) at both ends of the
// moving window.
// `showWindow` (optional) raises the agent's window over the frozen picture for the last window.
async function measure(page, painter, groups, { screenWidth, startedAt, prepare = async () => {}, during = async () => ({}), probe = null, showWindow = null }) {
  await page.evaluate((w) => { window.__latency.screenWidth = w; }, screenWidth);
  await page.waitForFunction(() => window.__latency.first !== null, null, { timeout: firstFrameTimeout });
  const first = await page.evaluate(() => window.__latency.first);
  await prepare();
  await sleep(warmMs);
  await page.evaluate(() => window.__latency.begin());
  const m0 = groupFigures(groups);
  const b0 = browserFigures();
  const e0 = rcvbufErrors();
  const p0 = probe ? await probe() : null;
  await sleep(measureMs);
  const m1 = groupFigures(groups);
  const b1 = browserFigures();
  const e1 = rcvbufErrors();
  const p1 = probe ? await probe() : null;
  const moving = await page.evaluate(() => window.__latency.take());
  const movingSeconds = (m1.at - m0.at) / 1000;
  if (process.env.LATENCY_PAGE_SHOT) {
    const file = process.env.LATENCY_PAGE_SHOT.replace(/(\.png)?$/, `-${Date.now()}.png`);
    await page.screenshot({ path: file }).catch(() => {});
    log(`the page at the end of the moving window is in ${file}`);
  }
  const seen = await during();
  painter.freeze();
  await sleep(quietSettleMs);
  log('the unchanging window');
  const i0 = groupFigures(groups);
  await page.evaluate(() => window.__latency.begin());
  await sleep(idleMs);
  const i1 = groupFigures(groups);
  logThreads('unchanging', i0, i1);
  const idle = await page.evaluate(() => window.__latency.take());
  painter.blink();
  await sleep(settleMs);
  log('the blinking-cursor window');
  const s0 = groupFigures(groups);
  await sleep(idleMs);
  const s1 = groupFigures(groups);
  logThreads('blinking cursor', s0, s1);
  painter.freeze(); // ends the blinking
  let cpuWindow = null;
  if (showWindow && (await showWindow())) {
    await sleep(settleMs);
    log('the agent-window window');
    const w0 = groupFigures(groups);
    await sleep(idleMs);
    const w1 = groupFigures(groups);
    logThreads('agent window', w0, w1);
    cpuWindow = corePercentFine(w0, w1);
  }
  painter.resume();
  const start = startedAt ?? moving.connectStartedAt;
  return {
    ...seen,
    ...summarize(moving, m1.at - m0.at),
    rcvbufErrors: e0 === null || e1 === null ? null : e1 - e0,
    kbps: p0 && p1 ? ((p1.bytes - p0.bytes) * 8) / (m1.at - m0.at) : null,
    decodedFps: p0 && p1 ? (p1.decoded - p0.decoded) / movingSeconds : null,
    encodedFps: p0?.encoded && p1?.encoded ? (p1.encoded.frames - p0.encoded.frames) / ((p1.encoded.at - p0.encoded.at) / 1000) : null,
    submittedFps: typeof p0?.encoded?.submitted === 'number' && typeof p1?.encoded?.submitted === 'number'
      ? (p1.encoded.submitted - p0.encoded.submitted) / ((p1.encoded.at - p0.encoded.at) / 1000) : null,
    encodeMs: typeof p0?.encoded?.encodeMs === 'number' && typeof p1?.encoded?.encodeMs === 'number' && p1.encoded.frames > p0.encoded.frames
      ? (p1.encoded.encodeMs - p0.encoded.encodeMs) / (p1.encoded.frames - p0.encoded.frames) : null,
    freezes: p0 && p1 ? p1.freezes - p0.freezes : null,
    browserDropped: p0 && p1 ? p1.dropped - p0.dropped : null,
    keyFrames: p0 && p1 ? p1.keyFrames - p0.keyFrames : null,
    plis: p0 && p1 ? p1.plis - p0.plis : null,
    firstFrameMs: start ? first.shownMs - start : null,
    cpuMoving: corePercent(m0, m1),
    cpuBrowser: corePercent(b0, b1),
    presentedFps: moving.videoCallbacks / movingSeconds,
    compositedFps: typeof moving.presentedFrames === 'number' ? moving.presentedFrames / movingSeconds : null,
    cpuIdle: corePercentFine(i0, i1),
    cpuSmall: corePercentFine(s0, s1),
    cpuWindow,
    idleFrames: idle.samples.length,
    memMB: i1.hwmKB / 1024,
    clockSkewMs: moving.clockSkewMs,
    source: moving.source,
  };
}

// ------------------------------------------------------------------ the painter

async function startPainter(x) {
  const proc = h.launch(painterBin, area > 0 ? ['--area', String(area)] : [], { name: 'latency_painter', env: x.env });
  let fpsLines = [];
  let buffered = '';
  proc.child.stdout.on('data', (chunk) => {
    buffered += chunk.toString();
    const lines = buffered.split('\n');
    buffered = lines.pop();
    for (const line of lines) {
      try {
        const v = JSON.parse(line);
        if (!v.frozen && v.fps) fpsLines.push(v.fps);
      } catch {
        // the ready line
      }
    }
  });
  await h.waitUntil(() => proc.output().includes('ready') || proc.exitInfo, { timeout: 10000, what: 'the painter' });
  if (proc.exitInfo) throw new Error(`the painter did not start:\n${proc.output()}`);
  return {
    proc,
    freeze: () => process.kill(proc.pid, 'SIGUSR1'),
    resume: () => process.kill(proc.pid, 'SIGUSR2'),
    blink: () => process.kill(proc.pid, 'SIGHUP'),
    meanFps: () => (fpsLines.length ? fpsLines.slice(1).reduce((a, b) => a + b, 0) / Math.max(1, fpsLines.length - 1) : null),
  };
}

// ------------------------------------------------------------------ 1. Vorlan

// A codec's kind: "VP8", "VP9", "H264/f400" (H.264 with the start of its profile-level-id).
function codecKey(name, fmtp = '') {
  const profile = /profile-level-id=([0-9a-f]{6})/i.exec(fmtp)?.[1]?.toLowerCase();
  return name.toUpperCase() === 'H264' && profile ? `H264/${profile.slice(0, 4)}` : name.toUpperCase();
}

// The video codecs of an offer, one per kind, in the offer's order.
function offeredCodecs(sdp) {
  const video = sdp.split(/\r?\nm=/).find((s) => s.startsWith('video')) ?? '';
  const names = new Map();
  const fmtp = new Map();
  for (const line of video.split(/\r?\n/)) {
    let m = /^a=rtpmap:(\d+) ([^/]+)\//.exec(line);
    if (m) names.set(m[1], m[2]);
    m = /^a=fmtp:(\d+) (.*)$/.exec(line);
    if (m) fmtp.set(m[1], m[2]);
  }
  const order = (/^video \d+ \S+ ([\d ]+)/.exec(video)?.[1] ?? '').trim().split(' ');
  const out = [];
  for (const pt of order) {
    const name = names.get(pt);
    if (!name || /^(rtx|red|ulpfec|flexfec-03)$/i.test(name)) continue;
    const key = codecKey(name, fmtp.get(pt));
    if (!out.includes(key)) out.push(key);
  }
  return out;
}

// The codec kinds this Chromium can receive.
async function receivableCodecs(browser) {
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    const caps = await page.evaluate(() => RTCRtpReceiver.getCapabilities('video').codecs.map((c) => [c.mimeType, c.sdpFmtpLine ?? '']));
    return new Set(caps.map(([mime, fmtp]) => codecKey(mime.replace('video/', ''), fmtp)));
  } finally {
    await context.close();
  }
}

const codecLabel = (c) => (c ? `${c.mimeType.replace('video/', '')}${/profile-level-id=(\w+)/.exec(c.sdpFmtpLine)?.[1] ? ` ${/profile-level-id=(\w+)/.exec(c.sdpFmtpLine)[1]}` : ''}` : '?');

async function openVorlanViewer(browser, svc, deviceID, codec, viewport, via) {
  const { context, page } = await newPage(browser, viewport, via);
  const q = new URLSearchParams({ device: deviceID });
  if (codec) q.set('codec', codec);
  const target = `/viewer?${q}`;
  await page.goto(`${svc.app}/signin?next=${encodeURIComponent(target)}`);
  await page.fill('input[name=email]', svc.account.email);
  await page.fill('input[name=password]', svc.account.password);
  const mark = await svc.mark();
  await Promise.all([page.waitForURL((u) => u.pathname === '/viewer'), page.click('button[type=submit]')]);
  await page.waitForFunction(() => window.vorlan !== undefined && document.getElementById('video'));
  await page.evaluate(() => window.__latency.watchVideo(document.getElementById('video')));
  const announced = await svc.waitForEvent({ kind: 'session.announced', deviceID }, { after: mark, timeout: 15000 });
  return { context, page, announcedAt: announced.at };
}

// Raises the viewable top-level windows of process `pid` (no window manager runs: X stacks them
// at once). False when it has none.
async function raiseWindows(x, pid) {
  const { stdout } = await execFileP('xdotool', ['search', '--onlyvisible', '--pid', String(pid), '--name', '^Vorlan$'], { env: x.env })
    .catch(() => ({ stdout: '' }));
  const ids = stdout.split('\n').map((v) => v.trim()).filter(Boolean);
  for (const id of ids) await execFileP('xdotool', ['windowraise', id], { env: x.env }).catch(() => {});
  if (process.env.LATENCY_SHOT) {
    await execFileP('import', ['-window', 'root', process.env.LATENCY_SHOT], { env: x.env }).catch(() => {});
    log(`raised ${ids.length} window(s) of the agent; the screen is in ${process.env.LATENCY_SHOT}`);
  }
  return ids.length > 0;
}

// The page's received video bytes, freezes and decoded frames so far, and the frames the agent
// says it encoded (its "measurement.status"; null when no answer came within 1.5 s).
async function pageCounters(page) {
  const [stats, measured] = await Promise.all([
    page.evaluate(() => window.vorlan.getStats()),
    page.evaluate(() => Promise.race([window.vorlan.requestMeasurement(), new Promise((r) => setTimeout(() => r(null), 1500))])),
  ]);
  const video = stats.find((s) => s.type === 'inbound-rtp' && s.kind === 'video');
  return { bytes: video?.bytesReceived ?? 0, freezes: video?.freezeCount ?? 0, decoded: video?.framesDecoded ?? 0,
    dropped: video?.framesDropped ?? 0, keyFrames: video?.keyFramesDecoded ?? 0, plis: video?.pliCount ?? 0,
    encoded: typeof measured?.framesEncoded === 'number' ? { frames: measured.framesEncoded, at: performance.now(),
      encodeMs: measured.totalEncodeTimeMs ?? null, submitted: measured.framesSubmitted ?? null } : null };
}

// `only`: just the agent's own first choice (no further codecs or modes); `linkName` labels the
// rows (the emulated link they ran on).
async function runVorlan({ browser, svc, x, painter, size, device, home, receivable, only = false, linkName = 'loopback', via = null }) {
  if (!existsSync(agentBin)) return { unavailable: `no agent at ${agentBin}` };
  const agent = h.startAgent({ binary: agentBin, display: x.display, env: h.agentFolders(home) });
  try {
    await h.waitUntil(async () => (await svc.hosts(device.deviceID)).length > 0 || agent.proc.exitInfo,
      { timeout: 20000, what: 'the agent online' });
    if (agent.proc.exitInfo) return { unavailable: `the agent exited: ${JSON.stringify(agent.proc.exitInfo)}` };
    const viewport = { width: size.width + 360, height: size.height + 120 };
    const rows = [];
    const tried = new Set();
    // The first viewer takes the agent's own first choice in the automatic quality mode and
    // shows what the agent offers; further viewers ask for each other offered codec, and the
    // first codec once more in the "motion" mode (the agent's 60 fps profile).
    const queue = [{ codec: null, quality: 'auto' }];
    while (queue.length) {
      const { codec: wanted, quality } = queue.shift();
      if (wanted && quality === 'auto' && tried.has(wanted)) continue;
      if (wanted && !receivable.has(wanted)) {
        rows.push({ codec: wanted, unavailable: 'offered, but this Chromium does not receive it' });
        continue;
      }
      const logFrom = agent.proc.output().length;
      const viewer = await openVorlanViewer(browser, svc, device.deviceID, wanted, viewport, via);
      let row = null;
      try {
        try {
          row = await measure(viewer.page, painter, [agent.proc.pid], {
            screenWidth: size.width,
            startedAt: viewer.announcedAt,
            prepare: () => (quality === 'auto' ? Promise.resolve() : viewer.page.selectOption('#quality', quality)),
            probe: () => pageCounters(viewer.page),
            showWindow: () => raiseWindows(x, agent.proc.pid),
            during: async () => {
              const q = await viewer.page.evaluate(() => window.vorlan.state.quality);
              return { quality: q ? `${q.mode}/${q.state} ${q.fps}` : quality };
            },
          });
        } catch (err) {
          const st = await viewer.page.evaluate(() => window.vorlan.state).catch(() => ({}));
          row = { unavailable: `no readable frame (${err.message.split('\n')[0]}; page phase ${st.phase}, end ${st.endType ?? '-'} ${st.endReason ?? ''})` };
        }
        if (wanted === null && !only) {
          const offer = await viewer.page.evaluate(() => window.vorlan.received.find((e) => e.message?.type === 'offer')?.message?.sdp ?? '');
          const codecs = offeredCodecs(offer).filter((c) => !codecLimit || codecLimit.includes(c.toLowerCase()));
          log(`${size.width}x${size.height}: the agent offers ${offeredCodecs(offer).join(', ') || 'no video codec'}`);
          queue.push(...codecs.map((c) => ({ codec: c, quality: 'auto' })));
          if (codecs.length) queue.push({ codec: codecs[0], quality: 'motion' });
        }
        const summary = await viewer.page.evaluate(() => window.vorlan.connectionSummary()).catch(() => null);
        const key = summary?.codec ? codecKey(summary.codec.mimeType.replace('video/', ''), summary.codec.sdpFmtpLine) : wanted;
        const label = wanted && key !== wanted ? `${codecLabel(summary?.codec)} (asked ${wanted})` : codecLabel(summary?.codec);
        if (quality === 'auto' && wanted) tried.add(wanted);
        row = { ...row, link: linkName, key, codec: label, stream: summary ? `${summary.frameWidth}x${summary.frameHeight}` : '?',
          packetsLost: summary?.packetsLost ?? null, path: summary ? `${summary.local}/${summary.remote}` : '-' };
        rows.push(row);
        if (key && quality === 'auto') tried.add(key);
      } finally {
        await viewer.context.close();
      }
      await h.waitUntil(async () => (await svc.sessions()).every((s) => s.state === 'ended'), { timeout: 5000, what: 'the session to end' }).catch(() => {});
      await sleep(500);
      // What became of the session's frames, by the agent's own account as its streams ended.
      if (row) {
        row.agentLog = agent.proc.output().slice(logFrom).split('\n')
          .filter((l) => /video stream ended|video frames from capture|capture: stream ended|full-chroma encoder: /.test(l)).map((l) => l.replace(/^.*?Vorlan /, 'Vorlan '));
      }
    }
    const memMB = groupFigures([agent.proc.pid]).hwmKB / 1024;
    let rssMB = null;
    try {
      rssMB = Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${agent.proc.pid}/status`, 'utf8'))?.[1]) / 1024;
    } catch {
      // gone
    }
    return { rows, memMB, rssMB };
  } finally {
    await agent.stop();
  }
}

// ------------------------------------------------------------------ 2. x11vnc + noVNC

async function runVnc({ browser, x, painter, size }) {
  for (const tool of ['x11vnc', 'websockify']) if (!h.which(tool)) return { unavailable: `${tool} is not installed` };
  if (!existsSync('/usr/share/novnc/vnc.html')) return { unavailable: 'noVNC (/usr/share/novnc) is not installed' };
  const rfbPort = await h.freePort();
  const wsPort = await h.freePort();
  const vnc = h.launch('x11vnc', ['-display', x.display, '-rfbport', String(rfbPort), '-localhost', '-nopw', '-forever', '-shared', '-quiet'],
    { name: 'x11vnc', env: x.env });
  const ws = h.launch('websockify', ['--web', '/usr/share/novnc', `127.0.0.1:${wsPort}`, `127.0.0.1:${rfbPort}`], { name: 'websockify' });
  try {
    await h.waitUntil(() => vnc.output().includes(`PORT=${rfbPort}`) || vnc.exitInfo, { timeout: 15000, what: 'x11vnc to listen' });
    if (vnc.exitInfo) return { unavailable: `x11vnc exited:\n${vnc.output().slice(-1500)}` };
    const { context, page } = await newPage(browser, { width: size.width, height: size.height + 60 });
    try {
      const q = new URLSearchParams({ autoconnect: '1', host: '127.0.0.1', port: String(wsPort), path: 'websockify', resize: 'off', view_only: '1', reconnect: '0' });
      await h.waitUntil(async () => {
        try {
          await page.goto(`http://127.0.0.1:${wsPort}/vnc.html?${q}`);
          return true;
        } catch {
          return false;
        }
      }, { timeout: 10000, what: 'websockify to serve noVNC' });
      const row = await measure(page, painter, [vnc.pid, ws.pid], { screenWidth: size.width });
      return { rows: [{ ...row, codec: 'RFB (noVNC defaults)', stream: `${size.width}x${size.height}`, path: 'websocket' }] };
    } finally {
      await context.close();
    }
  } finally {
    await ws.stop();
    await vnc.stop();
  }
}

// ------------------------------------------------------------------ 3. GStreamer webrtcbin

function turnCredentials(secret, name) {
  const username = `${Math.floor(Date.now() / 1000) + 3600}:${name}`;
  const credential = createHmac('sha1', secret).update(username).digest('base64');
  return { username, credential };
}

const gstPage = `<!doctype html><meta charset="utf-8"><title>GStreamer sender</title>
<style>body{margin:0;background:#000}video{display:block}</style>
<video id="video" autoplay playsinline muted></video>
<script>
let pc = null;
window.startPeer = (iceServers) => {
  pc = new RTCPeerConnection({ iceServers, iceTransportPolicy: 'relay' });
  pc.ontrack = (e) => { document.getElementById('video').srcObject = e.streams[0] ?? new MediaStream([e.track]); };
  pc.onicecandidate = (e) => { if (e.candidate && e.candidate.candidate) window.sendCandidate(e.candidate.candidate, e.candidate.sdpMLineIndex ?? 0); };
};
window.answerOffer = async (sdp) => {
  await pc.setRemoteDescription({ type: 'offer', sdp });
  await pc.setLocalDescription(await pc.createAnswer());
  return pc.localDescription.sdp;
};
window.addCandidate = (candidate, sdpMLineIndex) => pc.addIceCandidate({ candidate, sdpMLineIndex });
window.summary = async () => {
  const stats = []; (await pc.getStats()).forEach((s) => stats.push(s));
  const byId = new Map(stats.map((s) => [s.id, s]));
  const video = stats.find((s) => s.type === 'inbound-rtp' && s.kind === 'video');
  const transport = stats.find((s) => s.type === 'transport');
  const pair = byId.get(transport?.selectedCandidatePairId);
  return { codec: video ? byId.get(video.codecId) : null, frameWidth: video?.frameWidth, frameHeight: video?.frameHeight,
    packetsLost: video?.packetsLost ?? 0, local: byId.get(pair?.localCandidateId)?.candidateType, remote: byId.get(pair?.remoteCandidateId)?.candidateType };
};
</script>`;

function pageServer() {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(gstPage);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

async function runGst({ browser, x, painter, size, turn, server }) {
  if (!existsSync(senderBin)) return { unavailable: `no sender at ${senderBin}` };
  const { context, page } = await newPage(browser, { width: size.width, height: size.height });
  let sender = null;
  try {
    await page.goto(`http://127.0.0.1:${server.address().port}/`);
    await page.evaluate(() => window.__latency.watchVideo(document.getElementById('video')));
    const cred = turnCredentials(turn.secret, 'latency-viewer');
    const hostCred = turnCredentials(turn.secret, 'latency-host');
    await page.exposeFunction('sendCandidate', (candidate, sdpMLineIndex) => {
      sender?.child.stdio[3].write(`${JSON.stringify({ type: 'candidate', candidate, sdpMLineIndex })}\n`);
    });
    await page.evaluate((servers) => window.startPeer(servers),
      [{ urls: [`turn:127.0.0.1:${turn.port}?transport=udp`], username: cred.username, credential: cred.credential }]);
    const turnUrl = `turn://${encodeURIComponent(hostCred.username)}:${encodeURIComponent(hostCred.credential)}@127.0.0.1:${turn.port}`;
    const startedAt = Date.now();
    sender = h.launch(senderBin, ['--turn', turnUrl, '--fps', '60', '--input-fd', '3'], { name: 'latency_gst_sender', env: x.env, extraFds: 1 });
    // Signalling: the offer first, the sender's candidates after the answer is applied.
    let chain = Promise.resolve();
    let answered = false;
    const early = [];
    let buffered = '';
    const errors = [];
    sender.child.stdout.on('data', (chunk) => {
      buffered += chunk.toString();
      const lines = buffered.split('\n');
      buffered = lines.pop();
      for (const line of lines) {
        let m;
        try { m = JSON.parse(line); } catch { continue; }
        chain = chain.then(async () => {
          if (m.type === 'offer') {
            const sdp = await page.evaluate((s) => window.answerOffer(s), m.sdp);
            sender.child.stdio[3].write(`${JSON.stringify({ type: 'answer', sdp })}\n`);
            answered = true;
            for (const c of early.splice(0)) await page.evaluate(([a, b]) => window.addCandidate(a, b), c);
          } else if (m.type === 'candidate') {
            if (answered) await page.evaluate(([a, b]) => window.addCandidate(a, b), [m.candidate, m.sdpMLineIndex]);
            else early.push([m.candidate, m.sdpMLineIndex]);
          } else if (m.type === 'error') {
            errors.push(m.message);
          }
        }).catch((err) => errors.push(err.message));
      }
    });
    let row;
    try {
      row = await measure(page, painter, [sender.pid], { screenWidth: size.width, startedAt });
    } catch (err) {
      return { unavailable: `no readable frame (${err.message.split('\n')[0]}; ${errors.join('; ')})\n${sender.output().slice(-1500)}` };
    }
    const summary = await page.evaluate(() => window.summary()).catch(() => null);
    return { rows: [{ ...row, codec: codecLabel(summary?.codec), stream: summary ? `${summary.frameWidth}x${summary.frameHeight}` : '?',
      packetsLost: summary?.packetsLost ?? null, path: summary ? `${summary.local}/${summary.remote}` : '-' }] };
  } finally {
    await context.close();
    if (sender) await sender.stop();
  }
}

// ------------------------------------------------------------------ report

const f = (v, digits = 1) => (v === null || v === undefined || Number.isNaN(v) ? '-' : v.toFixed(digits));

function printSize(label, painterFps, results) {
  const skews = results.flatMap(([, r]) => r.rows ?? []).map((row) => row.clockSkewMs).filter((v) => typeof v === 'number');
  const skew = skews.length ? Math.max(...skews.map(Math.abs)) : null;
  console.log(`\n== ${label} (painter ${f(painterFps)} fps; latency = shown in Chromium − reached the X server;` +
    ` page clock within ${f(skew)} ms of the system clock)`);
  const header = ['setup', 'link', 'codec', 'quality', 'stream', 'path', 'median ms', 'p95 ms', 'p99 ms', 'in→shown', 'fps', 'presented', 'composited', 'decoded', 'encoded', 'captured', 'enc ms', 'kbit/s', 'freezes', 'dropped', 'key/pli', 'rcvbuf err', 'first ms', 'cpu % moving', 'browser cpu %', 'cpu % idle', 'cpu % small', 'cpu % window', 'mem MB', 'lost', 'rejected'];
  const lines = [header];
  const best = [];
  for (const [name, r] of results) {
    if (r.unavailable) {
      lines.push([name, `not available: ${r.unavailable.split('\n')[0]}`]);
      continue;
    }
    for (const row of r.rows) {
      if (row.unavailable) {
        lines.push([name, row.codec ?? '?', `not available: ${row.unavailable}`]);
        continue;
      }
      lines.push([name, row.link ?? 'loopback', row.codec, row.quality ?? '-', row.stream, row.path ?? '-', f(row.medianMs), f(row.p95Ms), f(row.p99Ms), f(row.receivedToShownMs), f(row.fps),
        row.source === 'video' ? f(row.presentedFps) : '-', f(row.compositedFps), f(row.decodedFps), f(row.encodedFps), f(row.submittedFps), f(row.encodeMs), f(row.kbps, 0), row.freezes ?? '-', row.browserDropped ?? '-',
        row.keyFrames === null || row.keyFrames === undefined ? '-' : `${row.keyFrames}/${row.plis}`, row.rcvbufErrors ?? '-', f(row.firstFrameMs, 0), f(row.cpuMoving), f(row.cpuBrowser),
        f(row.cpuIdle), f(row.cpuSmall), f(row.cpuWindow), f(row.memMB, 0), row.packetsLost ?? '-', row.rejected]);
      best.push({ name, row, memMB: row.memMB });
    }
  }
  const widths = header.map((_, i) => Math.max(...lines.filter((l) => l.length === header.length).map((l) => String(l[i] ?? '').length)));
  for (const l of lines) {
    if (l.length < header.length) console.log(l.join('  '));
    else console.log(l.map((v, i) => String(v ?? '').padEnd(widths[i])).join('  '));
  }

  for (const [name, r] of results) {
    for (const row of r.rows ?? []) {
      if (!row.agentLog?.length) continue;
      console.log(`${name} ${row.codec} ${row.quality ?? ''} (${row.link ?? 'loopback'}), the whole session:`);
      for (const l of row.agentLog) console.log(`  ${l}`);
    }
  }
  const agent = results.find(([n]) => n === 'Vorlan')?.[1];
  if (agent?.memMB) console.log(`Vorlan agent: peak resident memory ${f(agent.memMB, 0)} MB over the run, ${f(agent.rssMB, 0)} MB after the last session`);
  console.log('in→shown: median from the last packet of a frame reaching Chromium to its presentation (WebRTC only);' +
    ' first: viewer-ready (Vorlan), the page opening its socket (noVNC) or the sender starting (GStreamer) to the first readable frame;' +
    ' cpu: host-side processes only (the agent; x11vnc + websockify; the GStreamer sender), % of one core;' +
    ' small: a blinking text cursor on the frozen picture; window: the agent\'s window shown over it (Vorlan); idle, small and window from the threads\' run times in ns, the moving window from 10 ms ticks;' +
    ' mem: peak resident, summed over those processes; lost: RTP packets lost; rejected: frames whose code did not read;' +
    ' fps: distinct painter frames the page showed a second; presented: video frames Chromium presented a second' +
    ' (WebRTC: its video-frame callbacks, repeats of a painter frame included); composited: the same by Chromium\'s own' +
    ' count of presented frames (WebRTC; higher than presented when callbacks were coalesced while the page was busy); browser cpu: all of Chromium\'s processes' +
    ' over the moving window, % of one core; decoded: frames Chromium decoded a second (Vorlan;' +
    ' more than fps when frames were decoded but replaced before the page\'s next paint);' +
    ' encoded: frames the agent encoded a second, by its "measurement.status" (Vorlan); captured: frames its capture' +
    ' handed on a second, by the same; enc ms: its mean encode time per frame (conversion included), by the same;' +
    ' kbit/s: video received by the page (Vorlan); freezes: the page\'s freeze count (Vorlan);' +
    ' dropped: frames Chromium dropped before showing them, key/pli: key frames it decoded and pictures it asked' +
    ' for, over the moving window (Vorlan);' +
    ' rcvbuf err: UDP receive-buffer errors on the whole machine over the moving window');

  // Vorlan against the best of the other two, figure by figure (below 1 is better for all but fps).
  const others = best.filter((b) => b.name !== 'Vorlan');
  // Only the loopback rows: the others ran on loopback alone.
  const mine = best.filter((b) => b.name === 'Vorlan' && (b.row.link ?? 'loopback') === 'loopback');
  if (!others.length || !mine.length) return;
  const pick = (get, higherBetter) => {
    const vals = others.map(get).filter((v) => v !== null && v !== undefined && !Number.isNaN(v));
    if (!vals.length) return null;
    return higherBetter ? Math.max(...vals) : Math.min(...vals);
  };
  const figures = [
    ['median', (b) => b.row.medianMs, false],
    ['p95', (b) => b.row.p95Ms, false],
    ['fps', (b) => b.row.fps, true],
    ['first', (b) => b.row.firstFrameMs, false],
    ['cpu moving', (b) => b.row.cpuMoving, false],
    ['cpu idle', (b) => b.row.cpuIdle, false],
    ['mem', (b) => b.memMB, false],
  ];
  console.log('Vorlan ÷ best of the other two (fps: higher is better; the rest: lower is better):');
  for (const m of mine) {
    const parts = figures.map(([n, get, hb]) => {
      const other = pick(get, hb);
      const v = get(m);
      return `${n} ${other && v !== null && v !== undefined ? `${(v / other).toFixed(2)}×` : '-'}`;
    });
    console.log(`  ${m.row.codec.padEnd(widths[1])}  ${(m.row.quality ?? '').padEnd(widths[2])}  ${parts.join('  ')}`);
  }
}

function printTargets(all, wakeBaseline) {
  const big = all.find((a) => a.label === '1920x1080');
  const vorlan = big?.results.find(([n]) => n === 'Vorlan')?.[1];
  const rows = vorlan?.rows?.filter((r) => r.key === 'H264/f400' && !r.unavailable) ?? [];
  console.log('\n== Targets at 1920x1080, 4:4:4 codec (reported, not asserted)');
  if (!rows.length) console.log('  no 4:4:4 measurement at 1920x1080');
  const show = (t) => {
    for (const [what, v, ok] of t) console.log(`    ${what.padEnd(48)} ${f(v).padStart(7)}  ${v === null || v === undefined ? '-' : ok(v) ? 'met' : 'missed'}`);
  };
  // Frames delivered: what Chromium presented by its own count where the page could read it,
  // else the distinct painter frames the page read.
  const delivered = (row) => row.compositedFps ?? row.fps;
  for (const row of rows) {
    console.log(`  quality ${row.quality}:`);
    const motion = String(row.quality).startsWith('motion');
    show([
      ...(motion
        ? [['median latency ≤ 25 ms', row.medianMs, (v) => v <= 25],
          ['p95 latency ≤ 40 ms', row.p95Ms, (v) => v <= 40],
          ['57 fps delivered (a fifth of the screen changing)', delivered(row), (v) => v >= 57],
          ['agent on at most 2 cores while moving', row.cpuMoving, (v) => v <= 200]]
        : [['median latency ≤ 30 ms', row.medianMs, (v) => v <= 30],
          ['p95 latency ≤ 45 ms', row.p95Ms, (v) => v <= 45],
          ['45 fps delivered in automatic mode', delivered(row), (v) => v >= 45]]),
      ['p95 latency at most 1.5 × the median', row.p95Ms / row.medianMs, (v) => v <= 1.5],
      ['p99 latency < 100 ms', row.p99Ms, (v) => v < 100],
      ['UDP receive-buffer errors < 20 per 30 s', row.rcvbufErrors === null ? null : (row.rcvbufErrors * 30000) / measureMs, (v) => v < 20],
      ['first frame ≤ 400 ms after viewer-ready', row.firstFrameMs, (v) => v <= 400],
      ['agent peak memory < 200 MB (whole run)', vorlan.memMB, (v) => v < 200],
      ['unchanging screen < 1 % of a core', row.cpuIdle, (v) => v < 1],
      ['blinking cursor ≤ 1 % of a core', row.cpuSmall, (v) => v <= 1],
      ['agent window shown (dot pulsing) ≤ 1 % of a core', row.cpuWindow, (v) => v <= 1],
    ]);
  }
  if (wakeBaseline)
    console.log(`  for scale: on this machine a thread waking 100 times a second with nothing to do costs ${wakeBaseline.percent.toFixed(2)} % of a core (${wakeBaseline.usPerWake.toFixed(0)} µs a wake-up)`);
  const uhd = all.find((a) => a.label === '3840x2160')?.results.find(([n]) => n === 'Vorlan')?.[1];
  for (const row of uhd?.rows?.filter((r) => r.key === 'H264/f400' && !r.unavailable && String(r.quality).startsWith('motion')) ?? []) {
    console.log(`  3840x2160, quality ${row.quality}:`);
    show([['30 fps delivered', delivered(row), (v) => v >= 30]]);
  }
}

// What a wake-up costs here (latency_wake_baseline), or null when it cannot be measured.
async function measureWakeBaseline() {
  if (!existsSync(wakeBaselineBin)) return null;
  try {
    const { stdout } = await execFileP(wakeBaselineBin, [], { timeout: 20000 });
    const [percent, usPerWake] = stdout.trim().split(/\s+/).map(Number);
    return Number.isFinite(percent) && Number.isFinite(usPerWake) ? { percent, usPerWake } : null;
  } catch {
    return null;
  }
}

// ------------------------------------------------------------------ main

function bindable(port, udp) {
  return new Promise((resolve) => {
    if (udp) {
      const u = dgram.createSocket('udp4');
      u.once('error', () => resolve(false));
      u.bind(port, '127.0.0.1', () => u.close(() => resolve(true)));
      return;
    }
    const server = net.createServer();
    server.once('error', () => resolve(false));
    server.listen(port, '127.0.0.1', () => server.close(() => resolve(true)));
  });
}

async function developmentPortsFree() {
  for (const [port, udp] of [[8443, false], [8444, false], [3478, false], [3478, true], [5349, false]]) {
    if (!(await bindable(port, udp))) return false;
  }
  return true;
}

async function main() {
  for (const bin of [painterBin]) if (!existsSync(bin)) throw new Error(`${bin} is not built (target latency_painter)`);
  let turn;
  let svc;
  let fixedPorts = true;
  let link = null;
  if (!existsSync(linkBin)) throw new Error(`${linkBin} is not built (target vorlan-link-emulator)`);
  try {
    // The agent is built against the development addresses: service 8443/8444, relay 3478/5349.
    // Another run (an end-to-end test) may hold them for a while.
    await h.waitUntil(developmentPortsFree, { timeout: 30000, interval: 1000, what: 'the development ports to be free' });
    turn = await h.startCoturn({ port: 3478, tlsPort: 5349 });
    link = await startLinkEmulator({ binary: linkBin, forwardPort: turn.port });
    svc = await h.startService({ turn, apiPort: 8443, appPort: 8444 });
  } catch (err) {
    link?.stop();
    link = null;
    log(`the development ports are busy (${err.message.split('\n')[0]}): Vorlan is measured only on them; using free ports`);
    await h.stopAll();
    fixedPorts = false;
    turn = await h.startCoturn();
    svc = await h.startService({ turn });
  }
  const browser = await h.launchBrowser();
  const server = await pageServer();
  const receivable = await receivableCodecs(browser);
  const device = await svc.createDevice({ name: 'Latency bench' });
  const { home } = h.addedAgentHome({ deviceID: device.deviceID, token: device.deviceToken, email: svc.account.email,
    deviceName: 'Latency bench' });
  const all = [];
  try {
    for (const label of sizes) {
      const [width, height] = label.split('x').map(Number);
      const size = { width, height };
      const x = await h.startXvfb({ size: `${label}x24` });
      const painter = await startPainter(x);
      await execFileP('xdotool', ['mousemove', String(width - 2), String(height - 2)], { env: x.env }).catch(() => {});
      const results = [];
      const ctx = { browser, svc, x, painter, size, device, home, turn, server, receivable };
      const step = async (name, run) => {
        log(`${label}: ${name}`);
        try {
          results.push([name, await run(ctx)]);
        } catch (err) {
          results.push([name, { unavailable: err.message }]);
        }
      };
      await step('Vorlan', fixedPorts ? runVorlan : async () => ({ unavailable: 'the development ports (8443, 8444, 3478, 5349) were busy' }));
      for (const kbps of fixedPorts ? links : []) {
        // The viewer's link: 20 ms each way, the rate on the video's way (relay to viewer).
        const linkName = `${kbps / 1000} Mbit/s, 40 ms RTT`;
        await link.set('up', 'delay=20');
        await link.set('down', `delay=20 rate=${kbps}`);
        await step('Vorlan', (c) => runVorlan({ ...c, only: true, linkName, via: { from: turn.port, to: link.port } }));
        const st = await link.stats();
        log(`${label} ${linkName}: ${st.down.sent} packets to the viewer, the queue dropped ${st.down.droppedQueue}`);
        await link.reset();
      }
      if (withPeers) {
        await step('x11vnc + noVNC', runVnc);
        await step('GStreamer webrtcbin', runGst);
      }
      all.push({ label, painterFps: painter.meanFps(), results });
      await painter.proc.stop();
      await x.proc.stop();
    }
  } finally {
    server.close();
    link?.stop();
  }
  for (const a of all) printSize(a.label, a.painterFps, a.results);
  printTargets(all, await measureWakeBaseline());
  for (const a of all) {
    for (const [name, r] of a.results) {
      if (r.unavailable) console.log(`\n${a.label} ${name} not available:\n${r.unavailable}`);
    }
  }
}

try {
  await main();
} catch (err) {
  console.log(`latency: ${err.stack ?? err.message}`);
  process.exitCode = 1;
} finally {
  await h.stopAll();
}
