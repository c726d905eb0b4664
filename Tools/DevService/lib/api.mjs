import { HttpError, bearerToken, parseJsonObject, readBody, sendJson } from './http.mjs';

// The service's HTTP API: the device-code enrollment and the operations on an enrolled device.
// Status codes and bodies follow what the agent distinguishes: 200/204 success, 400 with an
// OAuth "error" code while polling, 401 for a device or token the service no longer accepts,
// 429 when rate limited, 5xx on server errors (only when a test injects one).

const reportReasons = new Set(['asked-to-install', 'unknown-account', 'unwanted-access']);

// Sliding one-minute window per key.
class RateLimiter {
  constructor(perMinute, now) {
    this.perMinute = perMinute;
    this.now = now;
    this.hits = new Map();
  }

  allow(key) {
    if (this.perMinute <= 0) return true;
    const now = this.now();
    const recent = (this.hits.get(key) ?? []).filter((t) => now - t < 60000);
    if (recent.length >= this.perMinute) {
      this.hits.set(key, recent);
      return false;
    }
    recent.push(now);
    this.hits.set(key, recent);
    return true;
  }
}

export class Api {
  constructor({ store, hub, faults, events, log, options }) {
    this.store = store;
    this.hub = hub;
    this.faults = faults;
    this.events = events;
    this.log = log;
    this.startLimiter = new RateLimiter(options.startRateLimit, store.now);
    this.reportLimiter = new RateLimiter(options.reportRateLimit, store.now);
    this.calls = [];
  }

  route(method, path) {
    if (path === '/api/enrollment') {
      if (method === 'POST') return { op: 'start' };
      if (method === 'DELETE') return { op: 'cancel' };
      return { op: null, allow: 'POST, DELETE' };
    }
    if (path === '/api/enrollment/token') {
      return method === 'POST' ? { op: 'poll' } : { op: null, allow: 'POST' };
    }
    const m = /^\/api\/devices\/([^/]+)(\/report|\/credential)?$/.exec(path);
    if (!m) return null;
    let deviceID;
    try {
      deviceID = decodeURIComponent(m[1]);
    } catch {
      return null;
    }
    if (m[2] === '/report') return method === 'POST' ? { op: 'report', deviceID } : { op: null, allow: 'POST' };
    if (m[2] === '/credential') {
      return method === 'POST' ? { op: 'replaceCredential', deviceID } : { op: null, allow: 'POST' };
    }
    return method === 'DELETE' ? { op: 'remove', deviceID } : { op: null, allow: 'DELETE' };
  }

  // Returns false when the path is not part of the API.
  async handle(req, res, url) {
    const route = this.route(req.method, url.pathname);
    if (!route) return false;
    const call = {
      seq: this.calls.length + 1,
      at: Date.now(),
      method: req.method,
      path: url.pathname,
      op: route.op,
      contentType: req.headers['content-type'] ?? null,
      auth: req.headers.authorization === undefined ? 'none' : 'bearer',
      body: null,
      status: 0,
    };
    this.calls.push(call);
    if (this.calls.length > 5000) this.calls.splice(0, 1000);
    let status = 500;
    let body = null;
    let headers = {};
    try {
      const raw = await readBody(req);
      if (raw.length > 0) {
        try {
          call.body = JSON.parse(raw.toString('utf8'));
        } catch {
          call.body = { unparsable: raw.length };
        }
      }
      if (!route.op) {
        [status, body, headers] = [405, { error: 'method_not_allowed' }, { Allow: route.allow }];
      } else {
        const fault = this.faults.take(route.op);
        if (fault) {
          [status, body] = [fault.status, fault.body];
          call.injected = true;
        } else {
          [status, body, headers = {}] = this[route.op](req, raw, route);
        }
      }
    } catch (err) {
      if (err instanceof HttpError) {
        [status, body] = [err.status, err.body];
      } else {
        this.log(`api ${req.method} ${url.pathname} failed: ${err.message}`);
        [status, body] = [500, { error: 'server_error' }];
      }
    }
    call.status = status;
    if (call.auth === 'bearer') call.auth = route.authOk ? 'valid' : 'invalid';
    sendJson(res, status, body, headers);
    this.log(`api ${req.method} ${url.pathname} ${status}`);
    this.events.push('api.call', { op: route.op, method: req.method, path: url.pathname, status });
    return true;
  }

  device(req, route) {
    const token = bearerToken(req.headers.authorization);
    const device = token ? this.store.authenticate(route.deviceID, token) : null;
    if (!device) throw new HttpError(401, { error: 'unauthorized' });
    route.authOk = true;
    return device;
  }

  start(req, raw) {
    const body = parseJsonObject(raw);
    const name = typeof body.name === 'string' ? body.name.trim() : '';
    if (!name || [...name].length > 80 || /[\u0000-\u001f\u007f]/.test(name)) {
      throw new HttpError(400, { error: 'invalid_request' });
    }
    if (!this.startLimiter.allow(req.socket.remoteAddress ?? '')) {
      return [429, { error: 'rate_limited' }, { 'Retry-After': '60' }];
    }
    this.store.sweep();
    const e = this.store.startEnrollment(name);
    this.events.push('enrollment.started', { userCode: e.userCode, name });
    return [200, {
      device_code: e.deviceCode,
      user_code: e.userCode,
      expires_in: this.store.codeLifetime,
      interval: e.interval,
    }];
  }

  poll(req, raw) {
    const body = parseJsonObject(raw);
    const e = typeof body.device_code === 'string' ? this.store.enrollments.get(body.device_code) : null;
    if (!e || e.status === 'consumed' || e.status === 'withdrawn') {
      return [400, { error: 'invalid_grant' }];
    }
    if (this.store.isExpired(e)) return [400, { error: 'expired_token' }];
    const now = this.store.now();
    const tooSoon = e.lastPollAt !== null && now - e.lastPollAt < e.interval * 500;
    e.lastPollAt = now;
    if (e.status === 'denied') {
      e.status = 'consumed';
      return [400, { error: 'access_denied' }];
    }
    if (e.status === 'pending') {
      if (tooSoon) {
        // As in the device-authorization grant: a client that polls too fast waits 5 s longer.
        e.interval += 5;
        return [400, { error: 'slow_down' }];
      }
      return [400, { error: 'authorization_pending' }];
    }
    // Approved: the device exists from now on, and the code is spent.
    const account = this.store.accounts.get(e.accountEmail);
    if (!account) {
      e.status = 'consumed';
      return [400, { error: 'access_denied' }];
    }
    const { device, token } = this.store.addDevice(account.email, e.name);
    const newAccount = account.newAccount === true;
    e.status = 'consumed';
    e.deviceID = device.id;
    this.events.push('device.enrolled', { deviceID: device.id, accountEmail: account.email });
    return [200, { deviceID: device.id, deviceToken: token, accountEmail: account.email, newAccount }];
  }

  cancel(req, raw) {
    const body = parseJsonObject(raw);
    const e = typeof body.device_code === 'string' ? this.store.enrollments.get(body.device_code) : null;
    if (!e) return [404, { error: 'not_found' }];
    if (e.status === 'pending' || e.status === 'approved' || e.status === 'denied') e.status = 'withdrawn';
    this.events.push('enrollment.cancelled', { userCode: e.userCode });
    return [204, null];
  }

  report(req, raw, route) {
    const device = this.device(req, route);
    const body = parseJsonObject(raw);
    if (!reportReasons.has(body.reason)) throw new HttpError(400, { error: 'invalid_reason' });
    if (!this.reportLimiter.allow(device.id)) return [429, { error: 'rate_limited' }, { 'Retry-After': '60' }];
    this.store.reports.push({ deviceID: device.id, accountEmail: device.accountEmail, reason: body.reason, at: Date.now() });
    // A reported account loses the device; the account goes to review.
    this.hub.revokeDevice(device.id);
    this.events.push('device.reported', { deviceID: device.id, reason: body.reason });
    return [204, null];
  }

  remove(req, raw, route) {
    const device = this.device(req, route);
    this.hub.revokeDevice(device.id);
    this.events.push('device.removed', { deviceID: device.id });
    return [204, null];
  }

  replaceCredential(req, raw, route) {
    const device = this.device(req, route);
    const token = this.store.replaceToken(device);
    // Connections made with the old token are no longer the device's.
    this.hub.closeHostsOf(device.id, 4003, 'credential replaced');
    this.events.push('device.credential', { deviceID: device.id });
    return [200, { deviceToken: token }];
  }
}
