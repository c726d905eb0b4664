// Picture quality on the viewer page: the viewport size sent for each fit mode, and a live
// overlay over the remote screen with what the computer applies ("quality.status") and how
// its capture and encoding are doing ("measurement.status"), beside what this browser decodes.

// The computer sizes its capture to fit the viewport it is sent. Fill and 100 % are asked for
// as the viewport that, fitted, gives their size: the display's picture covering the screen
// area, or the display's own pixel size.
export function viewportFor(fitMode, box, display) {
  const nw = display?.width, nh = display?.height;
  if (!(nw > 0 && nh > 0) || fitMode === 'Fit') return { width: box.width, height: box.height };
  if (fitMode === '100%') return { width: nw, height: nh };
  const scale = Math.max(box.width / nw, box.height / nh);
  return { width: Math.max(2, Math.round(nw * scale)), height: Math.max(2, Math.round(nh * scale)) };
}

const fmt = (v, digits = 1) => (typeof v === 'number' && Number.isFinite(v) ? v.toFixed(digits) : '–');

// Per-frame figures from two measurements: encode time and packet send delay divided by the
// frames encoded between them.
export function perFrame(previous, current) {
  if (!previous || !current) return { encodeMs: null, sendMs: null };
  const frames = (current.framesEncoded ?? 0) - (previous.framesEncoded ?? 0);
  if (!(frames > 0)) return { encodeMs: null, sendMs: null };
  const delta = (key) =>
    typeof current[key] === 'number' && typeof previous[key] === 'number' ? (current[key] - previous[key]) / frames : null;
  return { encodeMs: delta('totalEncodeTimeMs'), sendMs: delta('totalPacketSendDelayMs') };
}

export function overlayLines({ quality, measurement, previousMeasurement, inbound }) {
  const lines = [];
  if (quality) {
    lines.push(`${quality.mode} · ${quality.state} · ${quality.reason}`);
    lines.push(`sent ${quality.width}×${quality.height} at ${quality.fps} fps, ${fmt(quality.bitrate / 1e6)} Mbit/s`);
    if (quality.constraint && quality.constraint !== 'none') lines.push(`limited: ${quality.constraint}`);
  }
  if (inbound) {
    lines.push(`decoded ${inbound.frameWidth ?? '?'}×${inbound.frameHeight ?? '?'} at ${fmt(inbound.framesPerSecond, 0)} fps, ${fmt(inbound.mbps)} Mbit/s`);
  }
  if (measurement) {
    const f = perFrame(previousMeasurement, measurement);
    lines.push(`capture ${measurement.captureHealth} ${measurement.captureWidth ?? '?'}×${measurement.captureHeight ?? '?'}, ${measurement.framesSubmitted} frames`);
    lines.push(`capture→encoder ${fmt(measurement.captureToEncoderQueueMs)} ms, encode ${fmt(f.encodeMs)} ms, send ${fmt(f.sendMs)} ms`);
    lines.push(`last capture ${fmt(measurement.lastCaptureAgeMs, 0)} ms ago`);
  }
  return lines;
}

// Wires the overlay to the page: `screen` is the remote screen element, `toggle` the button
// that shows and hides it; `send` sends a control message; `getStats` reads the browser's
// statistics. Answers the handler for incoming control messages.
export function installOverlay({ screen, toggle, send, getStats }) {
  const overlay = document.createElement('pre');
  overlay.id = 'quality-overlay';
  overlay.className = 'quality-overlay';
  overlay.hidden = true;
  screen.appendChild(overlay);
  const seen = { quality: null, measurement: null, previousMeasurement: null, inbound: null };
  let timer = null;
  let lastBytes = null;

  const draw = () => {
    overlay.textContent = overlayLines(seen).join('\n');
  };
  const poll = async () => {
    send({ type: 'measurement.request' });
    const stats = await getStats();
    const video = stats.find((s) => s.type === 'inbound-rtp' && s.kind === 'video');
    if (video) {
      const now = { bytes: video.bytesReceived ?? 0, at: performance.now() };
      const mbps = lastBytes && now.at > lastBytes.at ? ((now.bytes - lastBytes.bytes) * 8) / ((now.at - lastBytes.at) * 1000) : null;
      lastBytes = now;
      seen.inbound = { frameWidth: video.frameWidth, frameHeight: video.frameHeight, framesPerSecond: video.framesPerSecond, mbps };
    }
    draw();
  };
  const show = (on) => {
    overlay.hidden = !on;
    toggle.setAttribute('aria-pressed', String(on));
    clearInterval(timer);
    timer = null;
    lastBytes = null;
    if (on) {
      poll();
      timer = setInterval(poll, 1000);
    }
  };
  toggle.addEventListener('click', () => show(overlay.hidden));

  return {
    show,
    visible: () => !overlay.hidden,
    text: () => overlay.textContent,
    onMessage(m) {
      if (m.type === 'quality.status') seen.quality = m;
      else if (m.type === 'measurement.status') {
        seen.previousMeasurement = seen.measurement;
        seen.measurement = m;
      } else return;
      if (!overlay.hidden) draw();
    },
  };
}
