// A headless Chromium viewer for the WebRTC layer's integration tests, driven over standard
// input and output: one JSON object per line each way.
//
// Usage: node viewer.mjs '<json>' with {iceServers, preferCodec?, frameCodeWidth?}
// In:  {type:"offer", sdp} | {type:"candidate", candidate, sdpMid, sdpMLineIndex}
//      {type:"stats"} | {type:"send", label, binary, size, seq} | {type:"close"}
//      {type:"latency", restart?} (with frameCodeWidth in the config)
//      {type:"burst", label, text, count} | {type:"buffered", label}
// Out: {type:"ready"} | {type:"answer", sdp} | {type:"candidate", ...} | {type:"ice", state}
//      {type:"channel", label, state} | {type:"stats", ...} | {type:"sent", seq, ok, error?}
//      {type:"latency", samples: [[counter, captureMs, shownMs, receivedMs]], rejected, videoCallbacks}
//      {type:"burst", label, ms, buffered, error?} | {type:"buffered", label, amount}
//      {type:"error", message}
import { chromium } from 'playwright-core';
import { createInterface } from 'node:readline';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { execFileSync } from 'node:child_process';

const config = JSON.parse(process.argv[2] ?? '{}');
const out = (message) => process.stdout.write(JSON.stringify(message) + '\n');

function findChromium() {
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`]).toString().trim();
    } catch {}
  }
  throw new Error('no chromium on PATH');
}

const profile = mkdtempSync(join(tmpdir(), 'vorlan-viewer-'));
const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required'];
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');

const context = await chromium.launchPersistentContext(profile, {
  executablePath: findChromium(),
  headless: true,
  args,
});
const page = context.pages()[0] ?? await context.newPage();
await page.exposeFunction('toHost', (message) => out(message));
// With frameCodeWidth (the sent picture's width), the latency painter's reader times every
// presented frame by the capture time painted into it ({type:"latency"} takes the samples).
if (config.frameCodeWidth) {
  const reader = new URL('../../../Benchmarks/Latency/reader.js', import.meta.url);
  await page.addScriptTag({ content: readFileSync(reader, 'utf8') });
}
page.on('pageerror', (e) => out({ type: 'error', message: String(e) }));

await page.evaluate((cfg) => {
  const pc = new RTCPeerConnection({ iceServers: cfg.iceServers, iceTransportPolicy: 'relay', bundlePolicy: 'max-bundle' });
  window.pc = pc;
  const channels = new Map();
  const decodeTimes = [];
  let lastFrames = 0;
  let lastChange = 0;
  let maxStallMs = 0;
  let sampling = false;

  pc.onicecandidate = (e) => {
    if (e.candidate) toHost({ type: 'candidate', candidate: e.candidate.candidate, sdpMid: e.candidate.sdpMid, sdpMLineIndex: e.candidate.sdpMLineIndex });
  };
  pc.oniceconnectionstatechange = () => toHost({ type: 'ice', state: pc.iceConnectionState });
  pc.ontrack = (e) => {
    const video = document.createElement('video');
    video.muted = true;
    video.autoplay = true;
    video.srcObject = e.streams[0] ?? new MediaStream([e.track]);
    document.body.appendChild(video);
    if (cfg.frameCodeWidth && window.__latency) {
      window.__latency.screenWidth = cfg.frameCodeWidth;
      window.__latency.watchVideo(video);
    }
    toHost({ type: 'track', streams: e.streams.map((s) => s.id) });
  };
  pc.ondatachannel = (e) => {
    const ch = e.channel;
    ch.binaryType = 'arraybuffer';
    channels.set(ch.label, ch);
    const report = () => toHost({ type: 'channel', label: ch.label, state: ch.readyState, ordered: ch.ordered, maxRetransmits: ch.maxRetransmits });
    ch.onopen = report;
    ch.onclose = report;
    // Echo everything the host sends, unchanged and of the same kind; a message larger than
    // the host accepts comes back as {"type":"digest", size, fnv} (FNV-1a of its bytes).
    ch.onmessage = (m) => {
      try {
        const bytes = typeof m.data === 'string' ? new TextEncoder().encode(m.data) : new Uint8Array(m.data);
        if (bytes.length > (pc.sctp?.maxMessageSize ?? 65536)) {
          let h = 0x811c9dc5;
          for (let i = 0; i < bytes.length; i++) h = Math.imul(h ^ bytes[i], 0x01000193) >>> 0;
          ch.send(JSON.stringify({ type: 'digest', size: bytes.length, fnv: h, binary: typeof m.data !== 'string' }));
          return;
        }
        ch.send(m.data);
      } catch (err) {
        toHost({ type: 'error', message: 'echo failed: ' + err });
      }
    };
    if (ch.readyState === 'open') report();
  };

  // The longest time without a newly decoded frame, sampled every 50 ms once frames flow.
  setInterval(async () => {
    const stats = await pc.getStats();
    stats.forEach((s) => {
      if (s.type === 'inbound-rtp' && s.kind === 'video') {
        const now = performance.now();
        if ((s.framesDecoded ?? 0) > lastFrames) {
          if (sampling) maxStallMs = Math.max(maxStallMs, now - lastChange);
          lastFrames = s.framesDecoded;
          lastChange = now;
          sampling = true;
        }
      }
    });
  }, 50);

  window.handle = async (message) => {
    try {
      if (message.type === 'offer') {
        await pc.setRemoteDescription({ type: 'offer', sdp: message.sdp });
        if (cfg.preferCodec) {
          const caps = RTCRtpReceiver.getCapabilities('video').codecs;
          for (const t of pc.getTransceivers()) {
            if (t.receiver.track?.kind !== 'video') continue;
            const want = caps.filter((c) => c.mimeType.toLowerCase() === ('video/' + cfg.preferCodec).toLowerCase());
            const rest = caps.filter((c) => !want.includes(c));
            t.setCodecPreferences([...want, ...rest]);
          }
        }
        const answer = await pc.createAnswer();
        await pc.setLocalDescription(answer);
        toHost({ type: 'answer', sdp: pc.localDescription.sdp });
      } else if (message.type === 'candidate') {
        await pc.addIceCandidate({ candidate: message.candidate, sdpMid: message.sdpMid, sdpMLineIndex: message.sdpMLineIndex });
      } else if (message.type === 'send') {
        const ch = channels.get(message.label);
        try {
          if (!ch || ch.readyState !== 'open') throw new Error('channel not open');
          // Content the host can check: byte i is (seq + i) mod 251, or the same as letters.
          if (message.binary) {
            const data = new Uint8Array(message.size);
            for (let i = 0; i < message.size; i++) data[i] = (message.seq + i) % 251;
            ch.send(data.buffer);
          } else {
            let text = '';
            const letters = 'abcdefghijklmnopqrstuvwxyz';
            const parts = [];
            for (let i = 0; i < message.size; i++) parts.push(letters[(message.seq + i) % 26]);
            text = parts.join('');
            ch.send(text);
          }
          toHost({ type: 'sent', seq: message.seq, ok: true });
        } catch (err) {
          toHost({ type: 'sent', seq: message.seq, ok: false, error: String(err) });
        }
      } else if (message.type === 'burst') {
        // `count` copies of `text`, back to back, as a hostile page would send them.
        const ch = channels.get(message.label);
        if (!ch || ch.readyState !== 'open') {
          toHost({ type: 'burst', label: message.label, error: 'channel not open' });
        } else {
          const started = performance.now();
          let error;
          try {
            for (let i = 0; i < message.count; i++) ch.send(message.text);
          } catch (err) {
            error = String(err);
          }
          toHost({ type: 'burst', label: message.label, ms: performance.now() - started, buffered: ch.bufferedAmount, error });
        }
      } else if (message.type === 'frames') {
        // `count` binary messages of `size` bytes (byte i of message n is (n + i) mod 251), each
        // after a short text message of 1 to 200 letters, back to back: the short ones shift
        // where the long ones are cut into chunks.
        const ch = channels.get(message.label);
        let error;
        try {
          if (!ch || ch.readyState !== 'open') throw new Error('channel not open');
          for (let n = 0; n < message.count; n++) {
            ch.send('x'.repeat(1 + (n * 37) % 200));
            const data = new Uint8Array(message.size);
            for (let i = 0; i < message.size; i++) data[i] = (n + i) % 251;
            ch.send(data.buffer);
          }
        } catch (err) {
          error = String(err);
        }
        toHost({ type: 'frames', label: message.label, error });
      } else if (message.type === 'buffered') {
        const ch = channels.get(message.label);
        toHost({ type: 'buffered', label: message.label, amount: ch ? ch.bufferedAmount : -1 });
      } else if (message.type === 'latency') {
        const taken = window.__latency ? window.__latency.take() : { samples: [], rejected: 0 };
        if (message.restart && window.__latency) window.__latency.begin();
        toHost({ type: 'latency', samples: taken.samples, rejected: taken.rejected, videoCallbacks: taken.videoCallbacks ?? 0 });
      } else if (message.type === 'capabilities') {
        toHost({ type: 'capabilities', codecs: RTCRtpReceiver.getCapabilities('video').codecs.map((c) => ({ mimeType: c.mimeType, fmtp: c.sdpFmtpLine ?? '' })) });
      } else if (message.type === 'stats') {
        const stats = await pc.getStats();
        const summary = { type: 'stats', maxStallMs, sctpMaxMessageSize: pc.sctp?.maxMessageSize ?? null };
        const byId = new Map();
        stats.forEach((s) => byId.set(s.id, s));
        stats.forEach((s) => {
          if (s.type === 'inbound-rtp' && s.kind === 'video') {
            Object.assign(summary, {
              framesDecoded: s.framesDecoded ?? 0, frameWidth: s.frameWidth ?? 0, frameHeight: s.frameHeight ?? 0,
              framesPerSecond: s.framesPerSecond ?? 0, jitterBufferDelay: s.jitterBufferDelay ?? 0,
              jitterBufferEmittedCount: s.jitterBufferEmittedCount ?? 0, freezeCount: s.freezeCount ?? 0,
              totalFreezesDuration: s.totalFreezesDuration ?? 0, nackCount: s.nackCount ?? 0, pliCount: s.pliCount ?? 0,
              firCount: s.firCount ?? 0, packetsLost: s.packetsLost ?? 0, packetsReceived: s.packetsReceived ?? 0,
              keyFramesDecoded: s.keyFramesDecoded ?? 0, decoderImplementation: s.decoderImplementation ?? '',
              retransmittedPacketsReceived: s.retransmittedPacketsReceived ?? null,
            });
            const codec = byId.get(s.codecId);
            if (codec) Object.assign(summary, { codec: codec.mimeType, codecFmtp: codec.sdpFmtpLine ?? '' });
          }
          if (s.type === 'transport' && s.selectedCandidatePairId) {
            const pair = byId.get(s.selectedCandidatePairId);
            if (pair) {
              summary.localCandidateType = byId.get(pair.localCandidateId)?.candidateType;
              summary.remoteCandidateType = byId.get(pair.remoteCandidateId)?.candidateType;
            }
          }
        });
        toHost(summary);
      }
    } catch (err) {
      toHost({ type: 'error', message: message.type + ': ' + err });
    }
  };
}, config);

out({ type: 'ready' });

const rl = createInterface({ input: process.stdin });
let closing = false;
async function shutdown() {
  if (closing) return;
  closing = true;
  try {
    await context.close();
  } catch {}
  rmSync(profile, { recursive: true, force: true });
  process.exit(0);
}
// Commands run one after another, in arrival order (a candidate must not overtake its offer).
let chain = Promise.resolve();
rl.on('line', (line) => {
  if (!line.trim()) return;
  let message;
  try {
    message = JSON.parse(line);
  } catch {
    out({ type: 'error', message: 'bad input line' });
    return;
  }
  if (message.type === 'close') {
    chain = chain.then(shutdown);
    return;
  }
  chain = chain.then(() => page.evaluate((m) => window.handle(m), message)).catch((e) => out({ type: 'error', message: String(e) }));
});
rl.on('close', shutdown);
