// Pure pieces of the viewer's side of the session protocol, shared by the page and its tests.

export const channelLabels = ['kv.control.v1', 'kv.pointer.v1', 'kv.files.v1', 'kv.cursor.v1'];

// ---- binary file chunks: "KVF1", 16 UUID bytes, big-endian uint32 index, data

export const frameHeader = 24;
export const maxFrameData = 65536;
const magic = [0x4b, 0x56, 0x46, 0x31];

export function uuidToBytes(id) {
  const hex = String(id).replace(/-/g, '');
  if (!/^[0-9a-fA-F]{32}$/.test(hex)) return null;
  const out = new Uint8Array(16);
  for (let i = 0; i < 16; i++) out[i] = parseInt(hex.slice(i * 2, i * 2 + 2), 16);
  return out;
}

export function bytesToUuid(bytes) {
  const hex = [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('').toUpperCase();
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

export function encodeChunkFrame(id, index, data) {
  const uuid = uuidToBytes(id);
  if (!uuid || !Number.isInteger(index) || index < 0 || index > 0xffffffff || data.length > maxFrameData) return null;
  const frame = new Uint8Array(frameHeader + data.length);
  frame.set(magic, 0);
  frame.set(uuid, 4);
  new DataView(frame.buffer).setUint32(20, index, false);
  frame.set(data, frameHeader);
  return frame;
}

export function decodeChunkFrame(buffer) {
  const bytes = buffer instanceof Uint8Array ? buffer : new Uint8Array(buffer);
  if (bytes.length < frameHeader || bytes.length > frameHeader + maxFrameData) return null;
  for (let i = 0; i < 4; i++) if (bytes[i] !== magic[i]) return null;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  return { id: bytesToUuid(bytes.subarray(4, 20)), index: view.getUint32(20, false), data: bytes.subarray(frameHeader) };
}

export function toBase64(bytes) {
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

export function fromBase64(text) {
  const raw = atob(text);
  const out = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
  return out;
}

// ---- geometry: where the picture sits inside the video element

// The rectangle (in element pixels) that the video's picture covers for a fit mode:
// "Fit" letterboxes, "Fill" crops, "100%" shows one picture pixel per device pixel, centred.
export function contentRect(box, videoWidth, videoHeight, fitMode = 'Fit', devicePixelRatio = 1) {
  if (!(videoWidth > 0 && videoHeight > 0 && box.width > 0 && box.height > 0)) return null;
  let scale;
  if (fitMode === 'Fill') scale = Math.max(box.width / videoWidth, box.height / videoHeight);
  else if (fitMode === '100%') scale = 1 / devicePixelRatio;
  else scale = Math.min(box.width / videoWidth, box.height / videoHeight);
  const width = videoWidth * scale;
  const height = videoHeight * scale;
  return { x: (box.width - width) / 2, y: (box.height - height) / 2, width, height };
}

// A pointer position in element coordinates → 0…1 across the picture, or null outside it.
export function pointerPosition(offsetX, offsetY, box, videoWidth, videoHeight, fitMode, devicePixelRatio) {
  const r = contentRect(box, videoWidth, videoHeight, fitMode, devicePixelRatio);
  if (!r) return null;
  const x = (offsetX - r.x) / r.width;
  const y = (offsetY - r.y) / r.height;
  if (!(x >= 0 && x <= 1 && y >= 0 && y <= 1)) return null;
  return { x, y };
}

// Wheel deltas in pixels with positive values meaning "scroll up / left", the convention of
// the host's wheel events (the browser's own deltas point the other way).
export function wheelMessage(e, lineHeight = 16, pageHeight = 800) {
  const unit = e.deltaMode === 1 ? lineHeight : e.deltaMode === 2 ? pageHeight : 1;
  return { type: 'scroll', deltaX: 0 - (e.deltaX || 0) * unit, deltaY: 0 - (e.deltaY || 0) * unit };
}

export function keyMessage(e, down) {
  return { type: 'key', code: e.code, down, meta: !!e.metaKey, ctrl: !!e.ctrlKey, alt: !!e.altKey, shift: !!e.shiftKey };
}

// Browser button numbering is what the host reads: 0 left, 1 middle, 2 right.
export function pointerMessage(kind, position, button, clickCount, seq, clientTime) {
  const m = { type: 'pointer', kind, x: position.x, y: position.y, button, seq, clientTime };
  if (kind === 'down' || kind === 'up') m.clickCount = Math.min(Math.max(clickCount || 1, 1), 3);
  return m;
}

// ---- what the viewer shows when a session ends

const endSentences = {
  'session.hostStopped': 'The computer ended the session.',
  'session.viewerStopped': 'You ended the session.',
  'session.paused': 'Remote access is paused on the computer.',
  'session.expired': 'The session reached its time limit.',
  'session.replaced': 'The session was opened in another window.',
  'session.revoked': 'This computer was removed from your account.',
};
const failureSentences = {
  permissions: 'The computer needs Screen Recording and Accessibility permission before it can be viewed.',
  'host-offline': 'The computer is offline.',
  'host-restarted': 'The computer restarted its connection.',
  'host-asleep': 'The computer went to sleep.',
  'signaling-timeout': 'The computer lost its connection to Vorlan.',
  'negotiation-failed': 'The browser and the computer couldn\u2019t agree on a connection.',
  'media-failed': 'The connection to the computer failed.',
  'media-timeout': 'The connection to the computer was lost.',
  'duration-limit': 'The session reached its time limit.',
  'display-changed': 'The computer\u2019s display changed.',
};

export function endSentence(type, reason) {
  if (type === 'session.failed') return failureSentences[reason] ?? 'The session failed.';
  if (type === 'session.expired' && reason) return failureSentences[reason] ?? endSentences[type];
  return endSentences[type] ?? 'The session ended.';
}

export function uuid() {
  return crypto.randomUUID();
}
