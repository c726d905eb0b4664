// The download site's update channels, for development and tests: files of a folder on disk
// (<update-dir>/linux/<channel>/latest.json and the archives beside it) served read-only at
// /linux/<channel>/<file> on the service port. Manifests and archives are made and signed by
// whoever fills the folder (scripts/make-bundle, vorlan-sign); this module never signs.
// With --test-api, POST /_test/updates/throttle {"bytesPerSecond": n} slows archive replies
// (0 for full speed), so a test can stop an agent in the middle of a download.
import { createReadStream, statSync } from 'node:fs';
import path from 'node:path';
import { readBody, parseJsonObject, sendJson } from './http.mjs';

const FILE = /^\/linux\/([A-Za-z0-9][A-Za-z0-9_-]{0,63})\/([A-Za-z0-9][A-Za-z0-9._-]{0,127})$/;

export class UpdateSite {
  constructor({ dir, events, log }) {
    this.dir = dir ? path.resolve(dir) : null;
    this.events = events;
    this.log = log;
    this.bytesPerSecond = 0;
  }

  async handle(req, res, url, { testApi = false } = {}) {
    if (testApi && url.pathname === '/_test/updates/throttle') {
      if (req.method !== 'POST') return sendJson(res, 405, { error: 'method_not_allowed' }), true;
      let body;
      try {
        body = parseJsonObject(await readBody(req));
      } catch {
        return sendJson(res, 400, { error: 'invalid_request' }), true;
      }
      const rate = body.bytesPerSecond;
      if (!Number.isInteger(rate) || rate < 0) return sendJson(res, 400, { error: 'bytesPerSecond' }), true;
      this.bytesPerSecond = rate;
      sendJson(res, 200, { bytesPerSecond: rate });
      return true;
    }
    if (!url.pathname.startsWith('/linux/')) return false;
    const m = FILE.exec(url.pathname);
    if (!this.dir || !m || (req.method !== 'GET' && req.method !== 'HEAD')) {
      sendJson(res, 404, { error: 'not_found' });
      return true;
    }
    // The pattern allows no "/" and no leading ".", so the file stays inside the folder.
    const file = path.join(this.dir, 'linux', m[1], m[2]);
    let info;
    try {
      info = statSync(file);
    } catch {
      info = null;
    }
    if (!info?.isFile()) {
      this.events.push('update.request', { path: url.pathname, status: 404 });
      sendJson(res, 404, { error: 'not_found' });
      return true;
    }
    this.events.push('update.request', { path: url.pathname, status: 200, size: info.size });
    res.writeHead(200, {
      'Content-Type': m[2].endsWith('.json') ? 'application/json' : 'application/zip',
      'Content-Length': info.size,
      'Cache-Control': 'no-store',
    });
    if (req.method === 'HEAD') return res.end(), true;
    const rate = m[2].endsWith('.json') ? 0 : this.bytesPerSecond;
    let sent = 0;
    // Ended as soon as the last byte is written: a client that has all it was promised may
    // close before the file reports its end, and that is no abort.
    const finish = () => {
      if (res.writableEnded) return;
      res.end();
      this.events.push('update.served', { path: url.pathname, bytes: sent });
    };
    const stream = createReadStream(file, { highWaterMark: rate > 0 ? Math.max(1, Math.min(rate, 65536)) : 65536 });
    stream.on('data', (chunk) => {
      sent += chunk.length;
      const room = res.write(chunk);
      if (sent >= info.size) return finish();
      if (!room || rate > 0) {
        stream.pause();
        const resume = () => stream.resume();
        if (rate > 0) setTimeout(resume, Math.ceil((chunk.length / rate) * 1000));
        else res.once('drain', resume);
      }
    });
    stream.on('end', finish);
    stream.on('error', () => res.destroy());
    res.on('close', () => {
      if (!res.writableEnded) {
        stream.destroy();
        this.events.push('update.aborted', { path: url.pathname, bytes: sent });
      }
    });
    return true;
  }
}
