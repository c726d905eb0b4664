import { HttpError, parseJsonObject, readBody, sendJson } from './http.mjs';
import { publicDevice } from './store.mjs';

// Control routes for tests under /_test/ on the service port, present only with --test-api.
// They let a test shape the service's answers and watch what the agent did.
export class TestApi {
  constructor({ store, hub, api, faults, events, log }) {
    Object.assign(this, { store, hub, api, faults, events, log });
  }

  async handle(req, res, url) {
    if (!url.pathname.startsWith('/_test/')) return false;
    try {
      const raw = await readBody(req, 1024 * 1024);
      const body = raw.length ? parseJsonObject(raw) : {};
      const [status, reply] = await this.route(req.method, url.pathname.slice('/_test'.length), body, url);
      sendJson(res, status, reply);
    } catch (err) {
      if (err instanceof HttpError) sendJson(res, err.status, err.body ?? { error: 'bad_request' });
      else sendJson(res, 400, { error: err.message });
    }
    return true;
  }

  host(id) {
    const conn = this.hub.hosts.get(Number(id));
    if (!conn) throw new HttpError(404, { error: 'no such connection' });
    return conn;
  }

  async route(method, p, body, url) {
    let m;
    if (method === 'GET' && p === '/state') {
      return [200, { ...this.store.snapshot(), online: [...this.hub.active.keys()] }];
    }
    if (method === 'POST' && p === '/accounts') {
      const a = this.store.addAccount(body.email, body.password, { newAccount: body.newAccount === true });
      return [201, { email: a.email }];
    }
    if (method === 'POST' && p === '/devices') {
      const email = body.email ?? this.store.testAccountEmail;
      const restore = {};
      if (typeof body.deviceID === 'string' && typeof body.deviceToken === 'string') {
        if (!/^[A-Za-z0-9._~-]{1,128}$/.test(body.deviceID) || this.store.devices.has(body.deviceID)) {
          throw new HttpError(400, { error: 'deviceID is taken or malformed' });
        }
        restore.id = body.deviceID;
        restore.token = body.deviceToken;
      }
      const { device, token } = this.store.addDevice(email, typeof body.name === 'string' ? body.name : 'Test computer', restore);
      return [201, { deviceID: device.id, deviceToken: token, accountEmail: email }];
    }
    if (method === 'GET' && (m = /^\/devices\/([^/]+)$/.exec(p))) {
      const d = this.store.devices.get(decodeURIComponent(m[1]));
      if (!d) throw new HttpError(404, { error: 'no such device' });
      return [200, { ...publicDevice(d), online: this.hub.isOnline(d.id) }];
    }
    if (method === 'POST' && (m = /^\/devices\/([^/]+)\/revoke$/.exec(p))) {
      const id = decodeURIComponent(m[1]);
      if (!this.store.devices.has(id)) throw new HttpError(404, { error: 'no such device' });
      this.hub.revokeDevice(id);
      return [200, { revoked: id }];
    }
    if (method === 'POST' && p === '/fail') {
      this.faults.inject(body.op, { status: body.status, body: body.body ?? null, count: body.count ?? 1 });
      return [200, { ok: true }];
    }
    if (method === 'DELETE' && p === '/fail') {
      this.faults.clear();
      return [200, { ok: true }];
    }
    if (method === 'GET' && p === '/calls') return [200, { calls: this.api.calls }];
    if (method === 'DELETE' && p === '/calls') {
      this.api.calls.length = 0;
      return [200, { ok: true }];
    }
    if (method === 'GET' && p === '/hosts') {
      const device = url.searchParams.get('device');
      const list = [...this.hub.hosts.values()].filter((c) => !device || c.deviceID === device);
      return [200, { hosts: list.map((c) => this.hub.hostView(c)) }];
    }
    if (method === 'GET' && (m = /^\/hosts\/(\d+)$/.exec(p))) return [200, this.hub.hostView(this.host(m[1]))];
    if (method === 'POST' && (m = /^\/hosts\/(\d+)\/send$/.exec(p))) {
      const conn = this.host(m[1]);
      if (!conn.ws) throw new HttpError(409, { error: 'connection closed' });
      if (typeof body.text === 'string') conn.ws.send(body.text);
      else if (typeof body.binary === 'string') conn.ws.send(Buffer.from(body.binary, 'base64'));
      else if (body.message && typeof body.message === 'object') conn.ws.send(JSON.stringify(body.message));
      else throw new HttpError(400, { error: 'message, text or binary required' });
      return [200, { ok: true }];
    }
    if (method === 'POST' && (m = /^\/hosts\/(\d+)\/close$/.exec(p))) {
      const code = body.code ?? 1000;
      if (!Number.isInteger(code) || !(code === 1000 || (code >= 3000 && code <= 4999))) {
        throw new HttpError(400, { error: 'code must be 1000 or 3000-4999' });
      }
      this.hub.closeHost(this.host(m[1]), code, typeof body.reason === 'string' ? body.reason : '');
      return [200, { ok: true }];
    }
    if (method === 'POST' && (m = /^\/hosts\/(\d+)\/drop$/.exec(p))) {
      const mode = body.mode ?? 'terminate';
      if (mode !== 'terminate' && mode !== 'silent') throw new HttpError(400, { error: 'mode is terminate or silent' });
      this.hub.dropHost(this.host(m[1]), mode);
      return [200, { ok: true }];
    }
    if (method === 'GET' && p === '/sessions') {
      return [200, { sessions: [...this.hub.sessions.values()].map((s) => this.hub.sessionView(s)) }];
    }
    if (method === 'POST' && (m = /^\/sessions\/([^/]+)\/end$/.exec(p))) {
      const s = this.hub.sessions.get(decodeURIComponent(m[1]));
      if (!s) throw new HttpError(404, { error: 'no such session' });
      const type = body.type ?? 'session.expired';
      if (!/^session\.[A-Za-z]+$/.test(type)) throw new HttpError(400, { error: 'type must be a session end type' });
      this.hub.endFromService(s, type);
      return [200, { ok: true }];
    }
    if (method === 'GET' && p === '/events') {
      const after = Number(url.searchParams.get('after') ?? 0);
      const wait = Number(url.searchParams.get('wait') ?? 0);
      const events = await this.events.wait(Number.isFinite(after) ? after : 0, Number.isFinite(wait) ? wait : 0);
      return [200, { events, last: this.events.seq }];
    }
    throw new HttpError(404, { error: 'unknown test route' });
  }
}
