// The viewer page: one WebRTC session with a computer through the relay. The computer makes
// the offer and opens the data channels; this page answers, shows the video, sends input and
// speaks the rest of the channel protocol. Everything is also reachable on window.vorlan so
// that tests can drive the page and read what arrived.
import * as P from './viewer-protocol.js';
import * as F from './viewer-files.js';
import { initialDisplayMode } from './viewer-display.js';
import * as Q from './viewer-quality.js';

const $ = (id) => document.getElementById(id);
const params = new URLSearchParams(location.search);
const deviceID = params.get('device') ?? '';
const logLimit = 5000;

const state = {
  phase: 'idle', // connecting, waiting, negotiating, connected, recovering, ended
  sessionID: null,
  endType: null,
  endReason: null,
  endSentence: null,
  iceConnectionState: null,
  hostCapabilities: null, // from the offer
  capabilities: null, // the computer's reply to ours
  quality: null,
  capture: null,
  inputStatus: null,
  measurement: null,
  cursor: null,
  cursorShape: null,
  clipboard: null,
  lastAck: null,
  offers: 0,
  iceErrors: [],
};
const received = []; // {at, channel, message} for JSON, {at, channel, binary: length} for binary
const sent = [];
let ws = null;
let pc = null;
let channels = {};
let pendingCandidates = [];
let seq = 0;
let surface = null;
const waiters = new Set();
const uploads = new Map();
const downloads = [];
let incoming = null;
let fitMode = 'Fit';
let overlay = null;

function setPhase(phase) {
  state.phase = phase;
  const labels = {
    connecting: 'Connecting…', waiting: 'Waiting for the computer…', negotiating: 'Connecting to the computer…',
    connected: 'Connected', recovering: 'Reconnecting…', ended: 'Ended',
  };
  const el = $('phase');
  el.textContent = labels[phase] ?? phase;
  el.className = `state state-${phase}`;
  $('disconnect').hidden = phase === 'ended';
  $('reconnect').hidden = phase !== 'ended';
}

function record(list, entry) {
  list.push(entry);
  if (list.length > logLimit) list.splice(0, list.length - logLimit);
  for (const w of [...waiters]) w(entry);
}

// The log and the status lines are drawn at most every 50 ms. Drawn per message, a flood of
// thousands of messages laid the page out once each and held its main thread for tens of
// seconds, so the page read nothing else (not even its channels' send buffers) meanwhile.
const logLines = 200;
let pendingLog = [];
let statusChanged = false;
let drawTimer = null;

function scheduleDraw() {
  if (drawTimer === null) drawTimer = setTimeout(draw, 50);
}

function draw() {
  drawTimer = null;
  if (pendingLog.length > 0) {
    const log = $('log');
    log.append(...pendingLog.map((text) => Object.assign(document.createElement('li'), { textContent: text })));
    pendingLog = [];
    while (log.children.length > logLines) log.firstChild.remove();
    log.scrollTop = log.scrollHeight;
  }
  if (statusChanged) {
    statusChanged = false;
    drawStatus();
  }
}

function logLine(text) {
  pendingLog.push(text);
  if (pendingLog.length > logLines) pendingLog.splice(0, pendingLog.length - logLines);
  scheduleDraw();
}

// ---------------------------------------------------------------- signalling

function currentSurface() {
  const box = $('screen').getBoundingClientRect();
  const dpr = window.devicePixelRatio || 1;
  return {
    width: Math.max(2, Math.round(box.width * dpr)),
    height: Math.max(2, Math.round(box.height * dpr)),
    fitMode,
    displayMode: $('display').value,
    cssWidth: Math.round(window.innerWidth),
    cssHeight: Math.round(window.innerHeight),
    dpr,
  };
}

function connect() {
  closePeer();
  Object.assign(state, {
    sessionID: null, endType: null, endReason: null, endSentence: null, hostCapabilities: null,
    capabilities: null, quality: null, capture: null, inputStatus: null, measurement: null, offers: 0,
  });
  $('end').hidden = true;
  seq = 0;
  surface = currentSurface();
  const q = new URLSearchParams({ device: deviceID, surface: JSON.stringify(surface) });
  if (params.get('country')) q.set('country', params.get('country'));
  setPhase('connecting');
  const socket = new WebSocket(`wss://${location.host}/api/viewer/socket?${q}`);
  ws = socket;
  socket.onmessage = (e) => {
    if (socket !== ws) return;
    let m;
    try {
      m = JSON.parse(e.data);
    } catch {
      return;
    }
    record(received, { at: Date.now(), channel: 'signaling', message: m });
    handleSignal(m).catch((err) => logLine(`signalling error: ${err.message}`));
  };
  socket.onclose = () => {
    if (socket !== ws) return;
    ws = null;
    if (state.phase !== 'ended') end('closed', null, 'The connection to Vorlan was lost.');
  };
}

function signal(message) {
  if (!ws || ws.readyState !== WebSocket.OPEN) return false;
  ws.send(JSON.stringify(message));
  record(sent, { at: Date.now(), channel: 'signaling', message });
  return true;
}

async function handleSignal(m) {
  switch (m.type) {
    case 'session':
      state.sessionID = m.sessionID;
      if (m.device?.name) $('device-name').textContent = m.device.name;
      createPeer(Array.isArray(m.iceServers) ? m.iceServers : []);
      setPhase('waiting');
      return;
    case 'offer': {
      if (!pc || typeof m.sdp !== 'string') return;
      state.offers += 1;
      if (m.hostCapabilities) state.hostCapabilities = m.hostCapabilities;
      if (state.phase === 'waiting') setPhase('negotiating');
      await pc.setRemoteDescription({ type: 'offer', sdp: m.sdp });
      preferCodecs();
      const queued = pendingCandidates;
      pendingCandidates = [];
      for (const c of queued) await addCandidate(c);
      await pc.setLocalDescription(await pc.createAnswer());
      signal({ type: 'answer', sdp: pc.localDescription.sdp });
      return;
    }
    case 'ice-candidate':
      if (!pc || typeof m.candidate !== 'string') return;
      if (!pc.remoteDescription) pendingCandidates.push(m);
      else await addCandidate(m);
      return;
    case 'session.started':
      setPhase('connected');
      $('screen').focus();
      return;
    case 'session.recovering':
      setPhase('recovering');
      return;
    default:
      if (typeof m.type === 'string' && m.type.startsWith('session.')) end(m.type, m.reason ?? null);
  }
}

// "?codec=H264/f400,VP8" puts these codecs first in the answer, so that one codec at a time
// can be tried: a MIME subtype, optionally with the start of the H.264 profile-level-id.
// Codecs that match none of them follow in their usual order.
function preferCodecs() {
  const wanted = (params.get('codec') ?? '').split(',').map((w) => w.trim()).filter(Boolean).map((w) => {
    const [subtype, profile = ''] = w.split('/');
    return { mime: `video/${subtype}`.toLowerCase(), profile: profile.toLowerCase() };
  });
  const capabilities = RTCRtpReceiver.getCapabilities?.('video')?.codecs;
  if (!wanted.length || !capabilities) return;
  const rank = (c) => {
    const profile = /profile-level-id=([0-9a-f]+)/i.exec(c.sdpFmtpLine ?? '')?.[1]?.toLowerCase() ?? '';
    const i = wanted.findIndex((w) => w.mime === c.mimeType.toLowerCase() && profile.startsWith(w.profile));
    return i < 0 ? wanted.length : i;
  };
  const ordered = capabilities.map((c, i) => ({ c, i, r: rank(c) })).sort((a, b) => a.r - b.r || a.i - b.i).map((e) => e.c);
  for (const t of pc.getTransceivers()) {
    if (t.receiver.track?.kind !== 'video') continue;
    try {
      t.setCodecPreferences(ordered);
    } catch (err) {
      logLine(`codec preference refused: ${err.message}`);
    }
  }
}

async function addCandidate(m) {
  try {
    await pc.addIceCandidate({
      candidate: m.candidate,
      sdpMid: m.sdpMid ? m.sdpMid : null,
      sdpMLineIndex: Number.isInteger(m.sdpMLineIndex) ? m.sdpMLineIndex : 0,
    });
  } catch (err) {
    logLine(`candidate refused: ${err.message}`);
  }
}

function end(type, reason, sentence = null) {
  state.endType = type;
  state.endReason = reason;
  state.endSentence = sentence ?? P.endSentence(type, reason);
  setPhase('ended');
  const el = $('end');
  el.textContent = state.endSentence;
  el.hidden = false;
  closePeer();
  if (ws) {
    const socket = ws;
    ws = null;
    socket.close(1000);
  }
}

function disconnect() {
  if (state.phase === 'ended') return;
  signal({ type: 'session.viewerStopped' });
  end('session.viewerStopped', null);
}

// ---------------------------------------------------------------- peer connection

function createPeer(iceServers) {
  closePeer();
  const peer = new RTCPeerConnection({ iceServers, iceTransportPolicy: 'relay' });
  pc = peer;
  peer.onicecandidate = (e) => {
    if (peer !== pc || !e.candidate || !e.candidate.candidate) return;
    signal({
      type: 'ice-candidate',
      candidate: e.candidate.candidate,
      sdpMid: e.candidate.sdpMid ?? '',
      sdpMLineIndex: e.candidate.sdpMLineIndex ?? 0,
    });
  };
  peer.onicecandidateerror = (e) => {
    state.iceErrors.push({ url: e.url, code: e.errorCode, text: e.errorText });
  };
  peer.oniceconnectionstatechange = () => {
    if (peer === pc) state.iceConnectionState = peer.iceConnectionState;
  };
  peer.ontrack = (e) => {
    if (peer !== pc) return;
    $('video').srcObject = e.streams[0] ?? new MediaStream([e.track]);
  };
  peer.ondatachannel = (e) => {
    if (peer === pc) attachChannel(e.channel);
  };
}

function closePeer() {
  for (const ch of Object.values(channels)) {
    try { ch.close(); } catch { /* already closed */ }
  }
  channels = {};
  pendingCandidates = [];
  incoming = null;
  if (pc) {
    pc.close();
    pc = null;
  }
  const video = $('video');
  if (video) video.srcObject = null;
  $('cursor').hidden = true;
}

// Control channels on which the computer answered our capabilities.
const answeredChannels = new WeakSet();
const openingRepeats = 10;

// The first messages on a new control channel. Chromium can drop, without an error, what the
// page sends at once on a channel the computer has only just opened; the computer would then
// never learn our capabilities and open no cursor channel. So they go again each second until
// the computer's capabilities reply arrives on that channel.
function sendOpening(ch, tries = 1) {
  if (channels['kv.control.v1'] !== ch || ch.readyState !== 'open' || answeredChannels.has(ch)) return;
  if (tries > 1) logLine(`control: no capabilities reply yet, sending the opening messages again (${tries})`);
  send('kv.control.v1', { type: 'capabilities', binaryFile: true, cursorChannel: true, cursorShapes: true });
  sendQuality();
  send('kv.control.v1', { type: 'input-status-request' });
  send('kv.control.v1', { type: 'viewer.state', visible: !document.hidden });
  if (tries < openingRepeats) setTimeout(() => sendOpening(ch, tries + 1), 1000);
}

function attachChannel(ch) {
  ch.binaryType = 'arraybuffer';
  channels[ch.label] = ch;
  let opened = false;
  // A channel may already be open when it is announced; its open event can still follow.
  const onOpen = () => {
    if (opened) return;
    opened = true;
    logLine(`${ch.label} open`);
    if (ch.label === 'kv.control.v1') sendOpening(ch);
  };
  ch.onclose = () => logLine(`${ch.label} closed`);
  ch.onmessage = (e) => {
    if (typeof e.data !== 'string') {
      const bytes = new Uint8Array(e.data);
      record(received, { at: Date.now(), channel: ch.label, binary: bytes.length });
      if (ch.label === 'kv.files.v1') downloadFrame(bytes);
      return;
    }
    let m;
    try {
      m = JSON.parse(e.data);
    } catch {
      return;
    }
    if (m === null || typeof m !== 'object') return;
    if (ch.label === 'kv.control.v1' && m.type === 'capabilities') answeredChannels.add(ch);
    record(received, { at: Date.now(), channel: ch.label, message: m });
    onChannelMessage(ch.label, m);
  };
  ch.onopen = onOpen;
  if (ch.readyState === 'open') onOpen();
}

// Sends one JSON message on a channel; false when the channel is not open.
function send(label, message) {
  const ch = channels[label];
  if (!ch || ch.readyState !== 'open') return false;
  ch.send(JSON.stringify(message));
  record(sent, { at: Date.now(), channel: label, message });
  return true;
}

function sendBinary(label, bytes) {
  const ch = channels[label];
  if (!ch || ch.readyState !== 'open') return false;
  ch.send(bytes);
  record(sent, { at: Date.now(), channel: label, binary: bytes.length });
  return true;
}

function showStatus() {
  statusChanged = true;
  scheduleDraw();
}

function drawStatus() {
  const lines = [];
  if (state.quality) {
    const q = state.quality;
    lines.push(`quality ${q.mode} / ${q.state}: ${q.width}x${q.height} ${q.fps} fps ${Math.round(q.bitrate / 1000)} kbit/s`);
    lines.push(`codec ${q.encoderCodec} ${q.encoderProfileLevel}; ${q.reason}${q.constraint !== 'none' ? `; ${q.constraint}` : ''}`);
  }
  if (state.capture) lines.push(`capture ${state.capture.state} ${state.capture.captureWidth ?? '?'}x${state.capture.captureHeight ?? '?'} (${state.capture.displayMode})`);
  if (state.inputStatus) lines.push(`input ${state.inputStatus.accessibility ? 'allowed' : 'not allowed'}`);
  if (state.lastAck) lines.push(`input round trip ${state.lastAck.roundTripMs.toFixed(1)} ms`);
  if (state.measurement) lines.push(`frames ${state.measurement.framesSubmitted}, capture age ${state.measurement.lastCaptureAgeMs ?? '?'} ms`);
  $('status').textContent = lines.join('\n');
}

function onChannelMessage(label, m) {
  switch (m.type) {
    case 'capabilities':
      state.capabilities = m;
      break;
    case 'input-ack':
      if (typeof m.clientTime === 'number') state.lastAck = { seq: m.seq, roundTripMs: performance.now() - m.clientTime };
      break;
    case 'input-status':
      state.inputStatus = m;
      break;
    case 'clipboard-changed':
    case 'clipboard-response':
      state.clipboard = m;
      $('clip-remote').textContent = typeof m.text === 'string' ? m.text : m.error ?? '';
      break;
    case 'cursor':
      state.cursor = m;
      placeCursor();
      return;
    case 'cursor.shape':
      state.cursorShape = m;
      $('cursor').src = m.image;
      placeCursor();
      break;
    case 'quality.status':
      state.quality = m;
      break;
    case 'capture.status':
      state.capture = m;
      break;
    case 'measurement.status':
      state.measurement = m;
      break;
    default:
      if (label === 'kv.files.v1') fileMessage(m);
  }
  overlay?.onMessage(m);
  if (m.type !== 'cursor') logLine(`${label.slice(3, -3)} ← ${m.type}`);
  showStatus();
}

// ---------------------------------------------------------------- input

function videoBox() {
  const video = $('video');
  const box = video.getBoundingClientRect();
  return { box, width: video.videoWidth, height: video.videoHeight };
}

function positionOf(e) {
  const { box, width, height } = videoBox();
  return P.pointerPosition(e.clientX - box.left, e.clientY - box.top, box, width, height, fitMode, window.devicePixelRatio || 1);
}

function placeCursor() {
  const img = $('cursor');
  const c = state.cursor;
  const { box, width, height } = videoBox();
  const r = P.contentRect(box, width, height, fitMode, window.devicePixelRatio || 1);
  if (!c || !c.visible || !r || !state.cursorShape) {
    img.hidden = true;
    return;
  }
  const s = state.cursorShape;
  const scale = r.width / width; // element pixels per picture pixel
  img.style.width = `${s.width * s.scale * scale}px`;
  img.style.height = `${s.height * s.scale * scale}px`;
  img.style.left = `${r.x + c.x * r.width - s.hotX * s.scale * scale}px`;
  img.style.top = `${r.y + c.y * r.height - s.hotY * s.scale * scale}px`;
  img.hidden = false;
}

// Moves go on the unordered pointer channel; presses, releases and keys on the reliable control
// channel, so that a lost message never leaves a button or key held on the computer.
function sendPointer(kind, x, y, { button = 0, clickCount = 1 } = {}) {
  const m = P.pointerMessage(kind, { x, y }, button, clickCount, seq++, performance.now());
  return send(kind === 'move' ? 'kv.pointer.v1' : 'kv.control.v1', m);
}

function installInput() {
  const screen = $('screen');
  const pressed = new Set();
  screen.addEventListener('pointermove', (e) => {
    const pos = positionOf(e);
    if (pos) sendPointer('move', pos.x, pos.y, { button: pressed.size ? [...pressed][0] : 0 });
  });
  screen.addEventListener('pointerdown', (e) => {
    screen.focus();
    const pos = positionOf(e);
    if (!pos) return;
    screen.setPointerCapture(e.pointerId);
    pressed.add(e.button);
    sendPointer('down', pos.x, pos.y, { button: e.button, clickCount: e.detail });
    e.preventDefault();
  });
  screen.addEventListener('pointerup', (e) => {
    const pos = positionOf(e) ?? { x: 0, y: 0 };
    if (!pressed.delete(e.button)) return;
    sendPointer('up', Math.min(Math.max(pos.x, 0), 1), Math.min(Math.max(pos.y, 0), 1), { button: e.button, clickCount: e.detail });
  });
  screen.addEventListener('contextmenu', (e) => e.preventDefault());
  screen.addEventListener('wheel', (e) => {
    e.preventDefault();
    send('kv.pointer.v1', P.wheelMessage(e));
  }, { passive: false });
  screen.addEventListener('keydown', (e) => {
    e.preventDefault();
    send('kv.control.v1', P.keyMessage(e, true));
  });
  screen.addEventListener('keyup', (e) => {
    e.preventDefault();
    send('kv.control.v1', P.keyMessage(e, false));
  });
  screen.addEventListener('blur', () => {
    pressed.clear();
    send('kv.control.v1', { type: 'release-all' });
  });
  document.addEventListener('visibilitychange', () => send('kv.control.v1', { type: 'viewer.state', visible: !document.hidden }));
  let resizeTimer = null;
  new ResizeObserver(() => {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(() => sendQuality(), 300);
  }).observe(screen);
}

function sendQuality(overrides = {}) {
  const s = currentSurface();
  const viewport = Q.viewportFor(fitMode, s, state.capture?.selectedDisplay);
  return send('kv.control.v1', {
    type: 'quality',
    mode: $('quality').value,
    viewportWidth: viewport.width,
    viewportHeight: viewport.height,
    displayMode: s.displayMode,
    devicePixelRatio: s.dpr,
    cssWidth: s.cssWidth,
    cssHeight: s.cssHeight,
    visible: !document.hidden,
    ...overrides,
  });
}

// ---------------------------------------------------------------- files

// Uploads bytes as one file; resolves with the computer's last word ("file-saved" or "file-error").
function upload(name, bytes) {
  const id = P.uuid();
  return new Promise((resolve) => {
    uploads.set(id.toUpperCase(), { id, name, bytes, resolve, acked: 0, ackedBytes: 0, chunk: 0, startedAt: null });
    F.showProgress($('transfers'), id, `${name}: offered`, 0, bytes.length, null);
    if (!send('kv.files.v1', { type: 'file-offer', id, name, size: bytes.length })) {
      uploads.delete(id.toUpperCase());
      resolve({ type: 'file-error', message: 'The files channel is not open.' });
    }
  });
}

async function pumpUpload(u) {
  const ch = channels['kv.files.v1'];
  const binary = state.capabilities?.binaryFile === true;
  // A binary frame must fit the peer's message limit (the frame carries a 24-byte header).
  const maxMessage = pc?.sctp?.maxMessageSize || 65536;
  const chunk = binary ? Math.min(P.maxFrameData, maxMessage - P.frameHeader) : 24576;
  u.chunk = chunk;
  u.startedAt = performance.now();
  let index = 0;
  for (let offset = 0; offset < u.bytes.length; offset += chunk, index++) {
    if (!uploads.has(u.id.toUpperCase()) || !ch || ch.readyState !== 'open') return;
    // Up to 4 MiB queued in the browser; then wait until it has drained below 1 MiB.
    if (ch.bufferedAmount > 4 * 1024 * 1024) {
      ch.bufferedAmountLowThreshold = 1024 * 1024;
      await new Promise((r) => {
        const done = () => {
          ch.removeEventListener('bufferedamountlow', done);
          ch.removeEventListener('close', done);
          r();
        };
        ch.addEventListener('bufferedamountlow', done);
        ch.addEventListener('close', done);
      });
      if (ch.readyState !== 'open') return;
    }
    const data = u.bytes.subarray(offset, offset + chunk);
    if (binary) sendBinary('kv.files.v1', P.encodeChunkFrame(u.id, index, data));
    else send('kv.files.v1', { type: 'file-chunk', id: u.id, index, data: P.toBase64(data) });
  }
  send('kv.files.v1', { type: 'file-complete', id: u.id });
}

function requestFile() {
  return send('kv.files.v1', { type: 'file-pick' });
}

function fileMessage(m) {
  const key = typeof m.id === 'string' ? m.id.toUpperCase() : null;
  const u = key ? uploads.get(key) : null;
  switch (m.type) {
    case 'file-ready':
      if (u) {
        F.showProgress($('transfers'), u.id, `${u.name}: sending`, 0, u.bytes.length, null);
        pumpUpload(u);
      }
      return;
    case 'file-ack':
      if (u) {
        u.acked += 1;
        u.ackedBytes = Math.min(u.bytes.length, u.acked * u.chunk);
        F.showProgress($('transfers'), u.id, `${u.name}: sending`, u.ackedBytes, u.bytes.length, u.startedAt);
      }
      return;
    case 'file-saved':
      if (u) {
        uploads.delete(key);
        F.showEnd($('transfers'), u.id, `${u.name}: saved as ${m.path}`, { bytes: u.bytes.length, startedAt: u.startedAt });
        u.resolve(m);
      }
      return;
    case 'file-error':
      if (u) {
        uploads.delete(key);
        F.showEnd($('transfers'), u.id, `${u.name}: ${m.message}`, { failed: true });
        u.resolve(m);
      } else if (incoming && (!key || key === incoming.id.toUpperCase())) {
        F.showEnd($('transfers'), incoming.id, `${incoming.name}: ${m.message}`, { failed: true });
        downloads.push({ id: incoming.id, name: incoming.name, error: m.message });
        incoming = null;
      } else {
        logLine(`file error: ${m.message}`);
      }
      return;
    case 'file-cancelled':
      logLine('No file was chosen on the computer.');
      return;
    case 'file-offer':
      if (typeof m.id !== 'string' || typeof m.name !== 'string' || !Number.isInteger(m.size)) return;
      incoming = { id: m.id, name: m.name, size: m.size, parts: [], received: 0, next: 0, startedAt: performance.now() };
      F.showProgress($('transfers'), m.id, `${m.name}: receiving`, 0, m.size, null);
      send('kv.files.v1', { type: 'file-ready', id: m.id });
      return;
    case 'file-chunk':
      if (incoming && m.id === incoming.id && m.index === incoming.next && typeof m.data === 'string') {
        acceptDownloadChunk(P.fromBase64(m.data));
      }
      return;
    case 'file-complete':
      if (incoming && m.id === incoming.id) finishDownload();
      return;
    default:
  }
}

function downloadFrame(bytes) {
  const f = P.decodeChunkFrame(bytes);
  if (!f || !incoming || f.id !== incoming.id.toUpperCase() || f.index !== incoming.next) return;
  acceptDownloadChunk(f.data.slice());
}

function acceptDownloadChunk(data) {
  incoming.parts.push(data);
  incoming.received += data.length;
  F.showProgress($('transfers'), incoming.id, `${incoming.name}: receiving`, incoming.received, incoming.size, incoming.startedAt);
  send('kv.files.v1', { type: 'file-ack', id: incoming.id, index: incoming.next });
  incoming.next += 1;
}

function finishDownload() {
  const d = incoming;
  incoming = null;
  const bytes = new Uint8Array(d.received);
  let offset = 0;
  for (const part of d.parts) {
    bytes.set(part, offset);
    offset += part.length;
  }
  send('kv.files.v1', { type: 'file-received', id: d.id });
  const url = URL.createObjectURL(new Blob([bytes]));
  downloads.push({ id: d.id, name: d.name, size: d.size, bytes });
  F.showEnd($('transfers'), d.id, `${d.name}: received, ${bytes.length} bytes`, { bytes: bytes.length, startedAt: d.startedAt, blobUrl: url, name: d.name });
}

// ---------------------------------------------------------------- measurement and frames

function waitFor(predicate, timeoutMs = 10000) {
  return new Promise((resolve) => {
    const existing = received.find(predicate);
    if (existing) {
      resolve(existing);
      return;
    }
    let timer = null;
    const w = (entry) => {
      if (!predicate(entry)) return;
      waiters.delete(w);
      clearTimeout(timer);
      resolve(entry);
    };
    timer = setTimeout(() => {
      waiters.delete(w);
      resolve(null);
    }, timeoutMs);
    waiters.add(w);
  });
}

// Waits for the next message of a type (after now) on any channel.
function next(type, timeoutMs = 10000) {
  const after = Date.now();
  const start = received.length;
  return new Promise((resolve) => {
    let timer = null;
    const w = (entry) => {
      if (entry.message?.type !== type || received.indexOf(entry) < start || entry.at < after) return;
      waiters.delete(w);
      clearTimeout(timer);
      resolve(entry.message);
    };
    timer = setTimeout(() => {
      waiters.delete(w);
      resolve(null);
    }, timeoutMs);
    waiters.add(w);
  });
}

async function requestMeasurement() {
  const reply = next('measurement.status', 5000);
  if (!send('kv.control.v1', { type: 'measurement.request' })) return null;
  return reply;
}

// Draws the current video frame into a canvas. Returns its size, the mean colour and the RGBA
// bytes (base64) of a region, by default the whole frame scaled to at most 64 pixels wide.
function grabFrame({ x = 0, y = 0, width = null, height = null, scaleTo = 64 } = {}) {
  const video = $('video');
  if (!video.videoWidth || !video.videoHeight) return null;
  const vw = video.videoWidth;
  const vh = video.videoHeight;
  const full = width === null && height === null;
  const w = full ? vw : Math.min(width, vw - x);
  const h = full ? vh : Math.min(height, vh - y);
  const scale = full ? Math.min(1, scaleTo / vw) : 1;
  const cw = Math.max(1, Math.round(w * scale));
  const chh = Math.max(1, Math.round(h * scale));
  const canvas = document.createElement('canvas');
  canvas.width = cw;
  canvas.height = chh;
  const ctx = canvas.getContext('2d', { willReadFrequently: true });
  ctx.drawImage(video, x, y, w, h, 0, 0, cw, chh);
  const data = ctx.getImageData(0, 0, cw, chh).data;
  const mean = [0, 0, 0];
  for (let i = 0; i < data.length; i += 4) {
    mean[0] += data[i];
    mean[1] += data[i + 1];
    mean[2] += data[i + 2];
  }
  const n = data.length / 4;
  const quality = video.getVideoPlaybackQuality?.();
  return {
    videoWidth: vw,
    videoHeight: vh,
    region: { x, y, width: w, height: h, sampleWidth: cw, sampleHeight: chh },
    mean: mean.map((v) => v / n),
    pixels: P.toBase64(new Uint8Array(data.buffer)),
    framesDecoded: quality?.totalVideoFrames ?? null,
    framesDropped: quality?.droppedVideoFrames ?? null,
  };
}

async function getStats() {
  if (!pc) return [];
  const report = await pc.getStats();
  const out = [];
  report.forEach((r) => out.push({ ...r }));
  return out;
}

// Summary of the selected candidate pair and the inbound video, for tests and the panel.
async function connectionSummary() {
  const stats = await getStats();
  const byId = new Map(stats.map((s) => [s.id, s]));
  const transport = stats.find((s) => s.type === 'transport');
  const pair = byId.get(transport?.selectedCandidatePairId) ?? stats.find((s) => s.type === 'candidate-pair' && s.nominated);
  const video = stats.find((s) => s.type === 'inbound-rtp' && s.kind === 'video');
  const codec = video ? byId.get(video.codecId) : null;
  return {
    local: pair ? byId.get(pair.localCandidateId)?.candidateType ?? null : null,
    remote: pair ? byId.get(pair.remoteCandidateId)?.candidateType ?? null : null,
    roundTripTime: pair?.currentRoundTripTime ?? null,
    codec: codec ? { mimeType: codec.mimeType, sdpFmtpLine: codec.sdpFmtpLine ?? '' } : null,
    framesDecoded: video?.framesDecoded ?? 0,
    framesPerSecond: video?.framesPerSecond ?? null,
    frameWidth: video?.frameWidth ?? null,
    frameHeight: video?.frameHeight ?? null,
    packetsLost: video?.packetsLost ?? 0,
  };
}

// ---------------------------------------------------------------- page

function install() {
  $('disconnect').addEventListener('click', disconnect);
  $('reconnect').addEventListener('click', connect);
  $('quality').addEventListener('change', () => sendQuality());
  $('display').addEventListener('change', () => sendQuality());
  $('fit').addEventListener('change', () => {
    fitMode = $('fit').value;
    $('screen').classList.toggle('fill', fitMode === 'Fill');
    $('screen').classList.toggle('native', fitMode === '100%');
    placeCursor();
    sendQuality();
  });
  overlay = Q.installOverlay({ screen: $('screen'), toggle: $('overlay-toggle'), send: (m) => send('kv.control.v1', m), getStats });
  $('measure').addEventListener('click', () => requestMeasurement().then(showStatus));
  $('clip-send').addEventListener('click', () => send('kv.control.v1', { type: 'clipboard', text: $('clip').value }));
  $('clip-get').addEventListener('click', () => send('kv.control.v1', { type: 'clipboard-request' }));
  $('clip-copy').addEventListener('click', () => send('kv.control.v1', { type: 'clipboard-shortcut', operation: 'copy' }));
  $('clip-cut').addEventListener('click', () => send('kv.control.v1', { type: 'clipboard-shortcut', operation: 'cut' }));
  $('upload').addEventListener('change', async () => {
    const file = $('upload').files[0];
    if (file) upload(file.name, new Uint8Array(await file.arrayBuffer()));
    $('upload').value = '';
  });
  $('pick').addEventListener('click', requestFile);
  F.installDrop($('screen'), upload);
  installInput();
}

window.vorlan = {
  state,
  received,
  sent,
  channels: () => Object.fromEntries(Object.entries(channels).map(([k, ch]) => [k, ch.readyState])),
  // The RTCDataChannel itself, for tests that drive a channel as a hostile viewer would.
  channel: (label) => channels[label] ?? null,
  connect,
  disconnect,
  send,
  sendBinary,
  signal,
  sendPointer,
  sendScroll: (deltaX, deltaY) => send('kv.pointer.v1', { type: 'scroll', deltaX, deltaY }),
  sendKey: (code, down, mods = {}) => send('kv.control.v1', { type: 'key', code, down, meta: !!mods.meta, ctrl: !!mods.ctrl, alt: !!mods.alt, shift: !!mods.shift }),
  releaseAll: () => send('kv.control.v1', { type: 'release-all' }),
  sendClipboard: (text) => send('kv.control.v1', { type: 'clipboard', text }),
  requestClipboard: () => {
    const reply = next('clipboard-response');
    return send('kv.control.v1', { type: 'clipboard-request' }) ? reply : null;
  },
  clipboardShortcut: (operation) => {
    const reply = next('clipboard-response');
    return send('kv.control.v1', { type: 'clipboard-shortcut', operation }) ? reply : null;
  },
  setQuality: sendQuality,
  setVisible: (visible) => send('kv.control.v1', { type: 'viewer.state', visible }),
  requestInputStatus: () => {
    const reply = next('input-status');
    return send('kv.control.v1', { type: 'input-status-request' }) ? reply : null;
  },
  requestMeasurement,
  upload: (name, base64) => upload(name, P.fromBase64(base64)),
  uploadBytes: upload,
  requestFile,
  cancelTransfer: (id) => send('kv.files.v1', id === undefined ? { type: 'file-cancel' } : { type: 'file-cancel', id }),
  downloads: () => downloads.map((d) => ({ id: d.id, name: d.name, size: d.size, error: d.error ?? null, base64: d.bytes ? P.toBase64(d.bytes) : null })),
  waitFor,
  next,
  grabFrame,
  getStats,
  connectionSummary,
  surface: () => surface,
  setFit: (mode) => {
    $('fit').value = mode;
    $('fit').dispatchEvent(new Event('change'));
  },
  showOverlay: (on) => overlay.show(on),
  overlayText: () => overlay.text(),
};

install();
$('display').value = initialDisplayMode(params, $('display').value);
if (deviceID) connect();
else end('none', null, 'Choose a computer on the home page first.');
