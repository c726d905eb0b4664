// Reads the latency painter's block code (layout in FrameCode.h) from what a page shows and
// records, for every new frame, its number, its capture time and the wall time at which it
// was shown. Installed into each page before its own scripts run (playwright addInitScript):
//   - a <video> is read on every frame it presents (requestVideoFrameCallback), timed by the
//     frame's presentation time;
//   - a canvas in the document (noVNC) is read right after each draw into it.
// The runner sets window.__latency.screenWidth and calls watchVideo(), begin() and take().
(() => {
  const layout = { x: 32, y: 52, cell: 24, columns: 32, rows: 2 };
  const wall = (t) => performance.timeOrigin + t;

  const L = {
    screenWidth: null,
    samples: [], // [counter, captureMs, shownMs, receivedMs (WebRTC video: last packet in, else null)]
    rejected: 0,
    lastCounter: -1,
    first: null, // {counter, captureMs, shownMs} of the first readable frame
    connectStartedAt: null, // first WebSocket the page opened
    videoCallbacks: 0,
    // The compositor's own count of presented frames (the callback's `presentedFrames`) at the
    // first and the last callback of the window: callbacks are coalesced while the page is busy,
    // so their number can be lower than what was presented.
    presentedFirst: null,
    presentedLast: null,
    source: null,
  };
  window.__latency = L;

  const crc8 = (bytes) => {
    let crc = 0;
    for (const b of bytes) {
      crc ^= b;
      for (let i = 0; i < 8; i++) crc = crc & 0x80 ? ((crc << 1) ^ 0x07) & 0xff : (crc << 1) & 0xff;
    }
    return crc;
  };

  // data: RGBA of the code region sampled at `px` pixels per cell. Returns {counter, captureMs}
  // or null when the code does not read (torn, covered, not yet there).
  function decode(data, width, px) {
    const bits = [];
    const r = Math.max(1, Math.floor(px / 4));
    for (let row = 0; row < layout.rows; row++) {
      for (let col = 0; col < layout.columns; col++) {
        const cx = Math.floor(col * px + px / 2);
        const cy = Math.floor(row * px + px / 2);
        let sum = 0;
        let n = 0;
        for (let y = cy - r; y < cy + r; y++) {
          for (let x = cx - r; x < cx + r; x++) {
            const i = (y * width + x) * 4;
            sum += 0.299 * data[i] + 0.587 * data[i + 1] + 0.114 * data[i + 2];
            n++;
          }
        }
        bits.push(sum / n > 128 ? 1 : 0);
      }
    }
    const word = (from) => bits.slice(from, from + 32).reduce((v, b) => v * 2 + b, 0);
    const captureMs = word(0);
    const row1 = word(32);
    const counter = Math.floor(row1 / 256);
    const check = row1 % 256;
    const bytes = [captureMs >>> 24, (captureMs >>> 16) & 0xff, (captureMs >>> 8) & 0xff, captureMs & 0xff,
      counter >>> 16, (counter >>> 8) & 0xff, counter & 0xff];
    return crc8(bytes) === check ? { counter, captureMs } : null;
  }

  function note(code, shownMs, receivedMs = null) {
    if (!code) {
      L.rejected++;
      return;
    }
    if (code.counter === 0) { // all black: the painter never shows frame 0
      L.rejected++;
      return;
    }
    if (code.counter <= L.lastCounter) return; // the same frame again, or an older one
    L.lastCounter = code.counter;
    if (!L.first) L.first = { ...code, shownMs };
    L.samples.push([code.counter, code.captureMs, shownMs, receivedMs]);
  }

  const PX = 8; // sampling pixels per cell
  let scratch = null;
  function scratchContext() {
    if (!scratch) {
      const c = document.createElement('canvas');
      c.width = layout.columns * PX;
      c.height = layout.rows * PX;
      scratch = c.getContext('2d', { willReadFrequently: true });
    }
    return scratch;
  }

  // Draws the code region of a video (or any image source) of the given width into the
  // scratch canvas and decodes it.
  function readSource(source, sourceWidth) {
    if (!L.screenWidth || !sourceWidth) return null;
    const s = sourceWidth / L.screenWidth;
    const ctx = scratchContext();
    ctx.drawImage(source, layout.x * s, layout.y * s, layout.columns * layout.cell * s, layout.rows * layout.cell * s,
      0, 0, layout.columns * PX, layout.rows * PX);
    const img = ctx.getImageData(0, 0, layout.columns * PX, layout.rows * PX);
    return decode(img.data, img.width, PX);
  }

  L.watchVideo = (video) => {
    L.source = 'video';
    const onFrame = (now, meta) => {
      L.videoCallbacks++;
      if (typeof meta.presentedFrames === 'number') {
        if (L.presentedFirst === null) L.presentedFirst = meta.presentedFrames;
        L.presentedLast = meta.presentedFrames;
      }
      note(readSource(video, meta.width || video.videoWidth), wall(meta.presentationTime ?? now),
        typeof meta.receiveTime === 'number' ? wall(meta.receiveTime) : null);
      video.requestVideoFrameCallback(onFrame);
    };
    video.requestVideoFrameCallback(onFrame);
  };

  // Canvas path: wrap the 2D context's drawing calls; a draw into a canvas that is in the
  // document schedules one read of its code region once the current task's draws are done.
  const proto = CanvasRenderingContext2D.prototype;
  const getImageData = proto.getImageData;
  const pending = new Set();
  function afterDraw(ctx) {
    const canvas = ctx.canvas;
    if (!L.screenWidth || !canvas.isConnected || pending.has(ctx)) return;
    pending.add(ctx);
    queueMicrotask(() => {
      pending.delete(ctx);
      const shown = wall(performance.now());
      const s = canvas.width / L.screenWidth;
      if (s <= 0 || canvas.width < (layout.x + layout.columns * layout.cell) * s) return;
      const w = Math.round(layout.columns * layout.cell * s);
      const h = Math.round(layout.rows * layout.cell * s);
      const img = getImageData.call(ctx, Math.round(layout.x * s), Math.round(layout.y * s), w, h);
      L.source = 'canvas';
      note(decode(img.data, img.width, layout.cell * s), shown);
    });
  }
  for (const name of ['drawImage', 'putImageData', 'fillRect']) {
    const original = proto[name];
    proto[name] = function (...args) {
      const result = original.apply(this, args);
      if (this !== scratch) afterDraw(this);
      return result;
    };
  }

  // Notes when the page first opens a WebSocket (noVNC's connection start). A proxy, not a
  // subclass: noVNC checks the socket's own prototype for its members.
  window.WebSocket = new Proxy(window.WebSocket, {
    construct(target, args) {
      if (L.connectStartedAt === null) L.connectStartedAt = wall(performance.now());
      return Reflect.construct(target, args);
    },
  });

  // Starts a measuring window: samples (and the count of presented video frames) from now on.
  L.begin = () => {
    L.samples = [];
    L.rejected = 0;
    L.videoCallbacks = 0;
    L.presentedFirst = null;
    L.presentedLast = null;
  };
  L.take = () => ({ samples: L.samples, rejected: L.rejected, first: L.first, connectStartedAt: L.connectStartedAt,
    videoCallbacks: L.videoCallbacks, presentedFrames: L.presentedFirst === null ? null : L.presentedLast - L.presentedFirst,
    source: L.source, clockSkewMs: Date.now() - wall(performance.now()) });
})();
