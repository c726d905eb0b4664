// End-to-end harness: starts coturn, the stand-in service, Xvfb (with a desktop when asked),
// the agent and headless Chromium, and stops every process it started, on failure too.
// Each child runs in a process group of its own; stopAll() ends the groups (SIGTERM, then
// SIGKILL), and a handler on process exit kills whatever is still running.
//
//   import { after } from 'node:test';
//   import * as h from './harness.mjs';
//   after(h.stopAll);
//   const turn = await h.startCoturn();
//   const svc = await h.startService({ turn });
import { execFile, execFileSync, spawn } from 'node:child_process';
import dgram from 'node:dgram';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readlinkSync, rmSync, writeFileSync, accessSync, constants as fsConstants } from 'node:fs';
import { createHash } from 'node:crypto';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import WebSocket from 'ws';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '..', '..');
export const devServiceDir = path.join(repoRoot, 'Tools', 'DevService');
export const caFile = path.join(devServiceDir, 'certs', 'ca.pem');
export const untrustedCert = path.join(devServiceDir, 'certs', 'untrusted.pem');
export const untrustedKey = path.join(devServiceDir, 'certs', 'untrusted-key.pem');
const execFileP = promisify(execFile);

// ------------------------------------------------------------------ processes

const running = new Set(); // handles of live children
const cleanups = []; // other things to undo (temporary folders, browsers), newest last

function killGroup(pid, signal) {
  try {
    process.kill(-pid, signal);
  } catch {
    try { process.kill(pid, signal); } catch { /* gone */ }
  }
}

// Undone synchronously however the run ends (packet filters outlive their process).
const exitUndos = new Set();
function undoAtExit() {
  for (const p of running) killGroup(p.pid, 'SIGKILL');
  for (const undo of exitUndos) {
    try { undo(); } catch { /* best effort */ }
  }
  exitUndos.clear();
}
process.on('exit', undoAtExit);
for (const sig of ['SIGINT', 'SIGTERM']) {
  process.once(sig, () => {
    undoAtExit();
    process.kill(process.pid, sig);
  });
}

export function tempDir(prefix = 'vorlan-e2e-') {
  const dir = mkdtempSync(path.join(os.tmpdir(), prefix));
  cleanups.push(() => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Starts a child in its own process group and keeps the tail of its output for failure reports.
export function launch(command, args, { name = path.basename(command), env = process.env, cwd, extraFds = 0 } = {}) {
  const stdio = ['ignore', 'pipe', 'pipe'];
  for (let i = 0; i < extraFds; i++) stdio.push('pipe');
  const child = spawn(command, args, { env, cwd, detached: true, stdio });
  let output = '';
  const keep = (chunk) => {
    output += chunk.toString();
    if (output.length > 200000) output = output.slice(-100000);
  };
  child.stdout.on('data', keep);
  child.stderr.on('data', keep);
  const handle = {
    name,
    child,
    pid: child.pid,
    exitInfo: null,
    output: () => output,
  };
  handle.exited = new Promise((resolve) => {
    child.once('exit', (code, signal) => {
      handle.exitInfo = { code, signal };
      running.delete(handle);
      resolve(handle.exitInfo);
    });
    child.once('error', (err) => {
      handle.exitInfo = { code: null, signal: null, error: err.message };
      running.delete(handle);
      resolve(handle.exitInfo);
    });
  });
  handle.stop = async (timeoutMs = 5000) => {
    if (handle.exitInfo) return handle.exitInfo;
    killGroup(child.pid, 'SIGTERM');
    const timer = setTimeout(() => killGroup(child.pid, 'SIGKILL'), timeoutMs);
    const info = await handle.exited;
    clearTimeout(timer);
    // Whatever the leader left behind in its group goes too.
    killGroup(child.pid, 'SIGKILL');
    return info;
  };
  if (child.pid) running.add(handle);
  return handle;
}

// Stops everything this harness started, newest first. Safe to call more than once.
export async function stopAll() {
  const procs = [...running].reverse();
  for (const p of procs) await p.stop();
  while (cleanups.length) {
    const undo = cleanups.pop();
    try {
      await undo();
    } catch {
      // best effort: the rest still runs
    }
  }
}

export function runningProcesses() {
  return [...running].map((p) => ({ name: p.name, pid: p.pid }));
}

export function isAlive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

export async function waitUntil(check, { timeout = 10000, interval = 50, what = 'condition' } = {}) {
  timeout = scaled(timeout);
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeout} ms waiting for ${what}`);
    await new Promise((r) => setTimeout(r, interval));
  }
}

export function which(name) {
  for (const dir of (process.env.PATH ?? '').split(':')) {
    const p = path.join(dir, name);
    try {
      accessSync(p, fsConstants.X_OK);
      return p;
    } catch {
      // not here
    }
  }
  return null;
}

// A port that is free on 127.0.0.1 for TCP and UDP both (coturn uses one number for both).
export async function freePort() {
  for (let attempt = 0; attempt < 50; attempt++) {
    const port = await new Promise((resolve, reject) => {
      const s = net.createServer();
      s.once('error', reject);
      s.listen(0, '127.0.0.1', () => {
        const p = s.address().port;
        s.close(() => resolve(p));
      });
    });
    const udpFree = await new Promise((resolve) => {
      const u = dgram.createSocket('udp4');
      u.once('error', () => resolve(false));
      u.bind(port, '127.0.0.1', () => u.close(() => resolve(true)));
    });
    if (udpFree) return port;
  }
  throw new Error('no free port');
}

function tcpOpen(port, host = '127.0.0.1') {
  return new Promise((resolve) => {
    const s = net.connect(port, host);
    s.once('connect', () => {
      s.destroy();
      resolve(true);
    });
    s.once('error', () => resolve(false));
  });
}

export async function ensureCertificates() {
  if (!existsSync(caFile) || !existsSync(untrustedCert)) {
    await execFileP(path.join(devServiceDir, 'make-ca'));
  }
}

// ------------------------------------------------------------------ coturn

// Starts coturn on free ports (or the given ones) with a shared secret.
export async function startCoturn({ port, tlsPort, secret = 'vorlan-e2e-secret' } = {}) {
  await ensureCertificates();
  port ??= await freePort();
  tlsPort ??= await freePort();
  const dir = tempDir('vorlan-coturn-');
  const base = 20000 + Math.floor(Math.random() * 40000);
  const proc = launch(path.join(devServiceDir, 'start-coturn'),
    [dir, '--port', String(port), '--tls-port', String(tlsPort), '--secret', secret,
      '--min-port', String(base), '--max-port', String(base + 200)],
    { name: 'coturn' });
  try {
    await waitUntil(async () => proc.exitInfo === null && (await tcpOpen(port)) && (await tcpOpen(tlsPort)),
      { timeout: 10000, what: 'coturn to listen' });
  } catch (err) {
    const log = existsSync(path.join(dir, 'turnserver.log')) ? readFileSync(path.join(dir, 'turnserver.log'), 'utf8') : '';
    await proc.stop();
    throw new Error(`${err.message}\n${proc.output()}\n${log.slice(-4000)}`);
  }
  return { port, tlsPort, secret, dir, proc, host: '127.0.0.1', log: () => readFileSync(path.join(dir, 'turnserver.log'), 'utf8') };
}

// Tries an allocation with turnutils_uclient; true when coturn accepted the credentials.
export async function turnAllocationWorks(turn, username, credential, { tcp = false } = {}) {
  const args = ['-u', username, '-w', credential, '-y', '-n', '3', '-m', '1', '-p', String(turn.port)];
  if (tcp) args.push('-t');
  args.push(turn.host);
  let out = '';
  try {
    const r = await execFileP('turnutils_uclient', args, { timeout: 20000 });
    out = r.stdout + r.stderr;
  } catch (err) {
    out = `${err.stdout ?? ''}${err.stderr ?? ''}`;
  }
  const ok = /Total lost packets 0 /.test(out) && !/Cannot complete Allocation/.test(out);
  return { ok, output: out };
}

// ------------------------------------------------------------------ HTTPS and the service

export function httpsRequest(url, { method = 'GET', headers = {}, body, ca = readFileSync(caFile), timeout = 15000 } = {}) {
  return new Promise((resolve, reject) => {
    const payload = body === undefined ? null : typeof body === 'string' || Buffer.isBuffer(body) ? body : JSON.stringify(body);
    const h = { ...headers };
    if (payload !== null && !Object.keys(h).some((k) => k.toLowerCase() === 'content-type')) h['Content-Type'] = 'application/json';
    if (payload !== null) h['Content-Length'] = Buffer.byteLength(payload);
    const req = https.request(url, { method, headers: h, ca, timeout, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        let json = null;
        try { json = text ? JSON.parse(text) : null; } catch { json = null; }
        resolve({ status: res.statusCode, headers: res.headers, text, json });
      });
    });
    req.on('timeout', () => req.destroy(new Error(`request to ${url} timed out`)));
    req.on('error', reject);
    if (payload !== null) req.write(payload);
    req.end();
  });
}

// A minimal cookie-keeping client for the web application's forms.
export class WebClient {
  constructor(base) {
    this.base = base;
    this.cookies = new Map();
  }

  cookieHeader() {
    return [...this.cookies].map(([k, v]) => `${k}=${v}`).join('; ');
  }

  async request(method, p, { form, headers = {} } = {}) {
    const h = { ...headers };
    if (this.cookies.size) h.Cookie = this.cookieHeader();
    let body;
    if (form) {
      body = new URLSearchParams(form).toString();
      h['Content-Type'] = 'application/x-www-form-urlencoded';
    }
    const res = await httpsRequest(new URL(p, this.base), { method, headers: h, body });
    for (const c of [].concat(res.headers['set-cookie'] ?? [])) {
      const [pair, ...attrs] = c.split(';');
      const i = pair.indexOf('=');
      const name = pair.slice(0, i).trim();
      const value = pair.slice(i + 1).trim();
      if (attrs.some((a) => /^\s*max-age=0\s*$/i.test(a)) || value === '') this.cookies.delete(name);
      else this.cookies.set(name, value);
    }
    return res;
  }

  get(p, opts) { return this.request('GET', p, opts); }
  post(p, form, opts = {}) { return this.request('POST', p, { ...opts, form }); }
}

export function csrfOf(html) {
  const m = /name="csrf" value="([^"]+)"/.exec(html);
  return m ? m[1] : null;
}

export class Service {
  constructor(proc, ready, turn) {
    this.proc = proc;
    this.api = ready.api;
    this.app = ready.app;
    this.account = ready.account;
    this.relayHost = ready.relayHost;
    this.turn = turn;
    this.eventCursor = 0;
  }

  stop() { return this.proc.stop(); }

  request(method, p, opts = {}) {
    return httpsRequest(new URL(p, this.api), { ...opts, method });
  }

  async control(method, p, body) {
    const res = await this.request(method, `/_test${p}`, body === undefined ? {} : { body });
    if (res.status >= 400) throw new Error(`${method} /_test${p}: ${res.status} ${res.text}`);
    return res.json;
  }

  createDevice({ email, name = 'Test computer' } = {}) {
    return this.control('POST', '/devices', { email, name });
  }

  fail(op, status, { body = null, count = 1 } = {}) {
    return this.control('POST', '/fail', { op, status, body, count });
  }

  async hosts(deviceID) {
    return (await this.control('GET', `/hosts${deviceID ? `?device=${encodeURIComponent(deviceID)}` : ''}`)).hosts;
  }

  async sessions() {
    return (await this.control('GET', '/sessions')).sessions;
  }

  // The sequence number of the last event so far: waitForEvent({after: mark}) sees only later ones.
  async mark() {
    return (await this.control('GET', '/events?after=999999999')).last;
  }

  // Waits for a service event that satisfies `match` (an object of fields or a function).
  async waitForEvent(match, { timeout = 10000, after = 0 } = {}) {
    const test = typeof match === 'function' ? match
      : (e) => Object.entries(match).every(([k, v]) => e[k] === v);
    const deadline = Date.now() + scaled(timeout);
    let cursor = after;
    while (Date.now() < deadline) {
      const { events } = await this.control('GET', `/events?after=${cursor}&wait=${Math.min(2000, deadline - Date.now())}`);
      for (const e of events) {
        cursor = e.seq;
        if (test(e)) return e;
      }
    }
    throw new Error(`timed out waiting for service event ${typeof match === 'function' ? match.toString() : JSON.stringify(match)}`);
  }

  async signIn({ email = this.account.email, password = this.account.password } = {}) {
    const web = new WebClient(this.app);
    const res = await web.post('/signin', { email, password });
    if (res.status !== 303) throw new Error(`sign-in failed: ${res.status}`);
    return web;
  }

  // Approves (or denies) a device code on the approval page, as the signed-in user would.
  async answerEnrollment(userCode, { deny = false, web } = {}) {
    web ??= await this.signIn();
    const page = await web.get(`/device?user_code=${encodeURIComponent(userCode)}`);
    if (page.status !== 200) throw new Error(`approval page: ${page.status}`);
    const res = await web.post('/device', { csrf: csrfOf(page.text), user_code: userCode, action: deny ? 'deny' : 'approve' });
    if (res.status !== 200) throw new Error(`approval: ${res.status}`);
    return res;
  }
}

// Starts the stand-in service. Ports default to free ones; an agent built with the default
// build settings needs apiPort 8443 and appPort 8444.
export async function startService({ turn, apiPort = 0, appPort = 0, relayHost = '127.0.0.1', testApi = true, args = [], env = {} } = {}) {
  await ensureCertificates();
  const argv = [path.join(devServiceDir, 'server.mjs'), '--api-port', String(apiPort), '--app-port', String(appPort),
    '--relay-host', relayHost, '--quiet'];
  if (turn) argv.push('--turn-port', String(turn.port), '--turns-port', String(turn.tlsPort), '--turn-secret', turn.secret);
  if (testApi) argv.push('--test-api');
  argv.push(...args);
  const proc = launch(process.execPath, argv, { name: 'dev-service', env: { ...process.env, ...env } });
  const ready = await new Promise((resolve, reject) => {
    let buffered = '';
    const timer = setTimeout(() => reject(new Error(`service did not start:\n${proc.output()}`)), 15000);
    proc.child.stdout.on('data', (chunk) => {
      buffered += chunk.toString();
      for (const line of buffered.split('\n')) {
        try {
          const value = JSON.parse(line);
          if (value.ready) {
            clearTimeout(timer);
            resolve(value);
            return;
          }
        } catch {
          // not the ready line yet
        }
      }
    });
    proc.exited.then(() => {
      clearTimeout(timer);
      reject(new Error(`service exited: ${JSON.stringify(proc.exitInfo)}\n${proc.output()}`));
    });
  });
  return new Service(proc, ready, turn);
}

// ------------------------------------------------------------------ WebSocket clients

// A client that plays a host's side of the signalling socket (the agent's part), for tests of
// the service alone.
export function connectHost(svc, deviceID, token, { headers = {}, role = 'host', ca = readFileSync(caFile) } = {}) {
  const url = `${svc.api.replace('https:', 'wss:')}/api/devices/${encodeURIComponent(deviceID)}/socket?role=${role}`;
  const h = {
    'X-Vorlan-Lifecycle': '1',
    'X-Vorlan-Heartbeat': '1',
    'X-Vorlan-Paused': 'false',
    'X-Vorlan-Screen-Permission': 'true',
    'X-Vorlan-Input-Permission': 'true',
    ...headers,
  };
  if (token !== null) h.Authorization = `Bearer ${token}`;
  return socketClient(new WebSocket(url, { headers: h, ca }));
}

// A viewer's socket as the viewer page opens it, with the signed-in cookie and the page's origin.
export function connectViewer(svc, web, deviceID, { surface, country, origin = svc.app } = {}) {
  const q = new URLSearchParams({ device: deviceID });
  if (surface !== undefined) q.set('surface', JSON.stringify(surface));
  if (country) q.set('country', country);
  const url = `${svc.app.replace('https:', 'wss:')}/api/viewer/socket?${q}`;
  return socketClient(new WebSocket(url, { headers: { Cookie: web.cookieHeader(), Origin: origin }, ca: readFileSync(caFile) }));
}

function socketClient(ws) {
  const messages = [];
  const waiters = new Set();
  const client = {
    ws,
    messages,
    refusedStatus: null,
    send(message) { ws.send(typeof message === 'string' ? message : JSON.stringify(message)); },
    close(code = 1000) { ws.close(code); },
    // Resolves with the next message (from the start of the socket) matching type or predicate.
    next(match, { timeout = 10000, from = 0 } = {}) {
      const test = typeof match === 'function' ? match : (m) => m?.type === match;
      return new Promise((resolve, reject) => {
        const found = messages.slice(from).find(test);
        if (found) return resolve(found);
        const timer = setTimeout(() => {
          waiters.delete(w);
          reject(new Error(`timed out waiting for ${typeof match === 'string' ? match : 'a message'}; got ${JSON.stringify(messages.map((m) => m?.type))}`));
        }, scaled(timeout));
        const w = (m) => {
          if (!test(m)) return;
          waiters.delete(w);
          clearTimeout(timer);
          resolve(m);
        };
        waiters.add(w);
      });
    },
  };
  client.opened = new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('unexpected-response', (req, res) => {
      client.refusedStatus = res.statusCode;
      reject(Object.assign(new Error(`handshake refused: ${res.statusCode}`), { status: res.statusCode }));
      res.resume();
    });
    ws.once('error', reject);
  });
  client.opened.catch(() => {});
  client.closed = new Promise((resolve) => {
    ws.once('close', (code, reason) => resolve({ code, reason: reason.toString() }));
  });
  ws.on('message', (data) => {
    let m;
    try { m = JSON.parse(data.toString()); } catch { m = { unparsable: data.toString() }; }
    messages.push(m);
    for (const w of [...waiters]) w(m);
  });
  ws.on('error', () => {});
  cleanups.push(() => ws.terminate());
  return client;
}

// ------------------------------------------------------------------ X server

// Starts Xvfb on a free display (it picks one and reports it through -displayfd), with openbox
// when a desktop is wanted.
// `args` adds server options, for example ['-extension', 'MIT-SHM'].
export async function startXvfb({ size = '1920x1080x24', desktop = false, args = [] } = {}) {
  const proc = launch('Xvfb', ['-displayfd', '3', '-screen', '0', size, '+extension', 'RANDR', '-nolisten', 'tcp', '-noreset', ...args],
    { name: 'Xvfb', extraFds: 1 });
  const number = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error(`Xvfb did not start:\n${proc.output()}`)), 10000);
    proc.child.stdio[3].on('data', (chunk) => {
      text += chunk.toString();
      const m = /^(\d+)\n/.exec(text);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    proc.exited.then(() => reject(new Error(`Xvfb exited:\n${proc.output()}`)));
  });
  const display = `:${number}`;
  const x = { display, proc, env: { ...process.env, DISPLAY: display } };
  if (desktop) {
    // openbox announces itself on the root window before its start-up is over, and a window
    // mapped in that time can stay unmapped for good; it runs its start-up command once over.
    const ready = path.join(tempDir('vorlan-openbox-'), 'ready');
    x.desktop = launch('openbox', ['--sm-disable', '--startup', `touch '${ready}'`], { name: 'openbox', env: x.env });
    await waitUntil(() => existsSync(ready), { timeout: 10000, what: 'openbox to finish starting' });
  }
  return x;
}

export async function pointerLocation(display) {
  const { stdout } = await execFileP('xdotool', ['getmouselocation', '--shell'], { env: { ...process.env, DISPLAY: display } });
  const out = {};
  for (const line of stdout.trim().split('\n')) {
    const [k, v] = line.split('=');
    out[k.toLowerCase()] = Number(v);
  }
  return out;
}

export function setRootColor(display, color) {
  return execFileP('xsetroot', ['-display', display, '-solid', color]);
}

// Makes a picture the root window's background (ImageMagick's display; it exits at once).
export async function setRootImage(display, file) {
  await execFileP('display', ['-display', display, '-window', 'root', file]).catch(() => {});
}

// Screenshot of the whole X screen as PNG (ImageMagick's import).
export function xScreenshot(display, file) {
  return execFileP('import', ['-display', display, '-window', 'root', file]);
}

// A window that reports every key, button and motion event the X server delivers to it.
export async function startInputRecorder(display, { geometry = '1920x1080+0+0' } = {}) {
  const proc = launch('xev', ['-geometry', geometry, '-event', 'keyboard', '-event', 'button', '-event', 'mouse'],
    { name: 'xev', env: { ...process.env, DISPLAY: display } });
  await waitUntil(() => proc.output().includes('Event') || proc.exitInfo, { timeout: 10000, what: 'xev window' }).catch(() => {});
  return {
    proc,
    events: () => parseXev(proc.output()),
    stop: () => proc.stop(),
  };
}

export function parseXev(text) {
  const events = [];
  for (const block of text.split(/\n(?=\S)/)) {
    const head = /^(KeyPress|KeyRelease|ButtonPress|ButtonRelease|MotionNotify) event/.exec(block);
    if (!head) continue;
    const e = { type: head[1] };
    const pos = /\((-?\d+),(-?\d+)\), root:\((-?\d+),(-?\d+)\)/.exec(block);
    if (pos) Object.assign(e, { x: +pos[1], y: +pos[2], rootX: +pos[3], rootY: +pos[4] });
    const key = /keycode (\d+) \(keysym 0x[0-9a-f]+, ([^)]+)\)/.exec(block);
    if (key) Object.assign(e, { keycode: +key[1], keysym: key[2] });
    const button = /button (\d+),/.exec(block);
    if (button) e.button = +button[1];
    const st = /state 0x([0-9a-f]+)/.exec(block);
    if (st) e.state = parseInt(st[1], 16);
    events.push(e);
  }
  return events;
}

// ------------------------------------------------------------------ the agent

// A sanitizer build's settings (scripts/test sets them), passed on to the agent: where its
// reports and suppressions go, and GLib's allocator switched to plain malloc.
const sanitizerVariables = ['ASAN_OPTIONS', 'LSAN_OPTIONS', 'UBSAN_OPTIONS', 'TSAN_OPTIONS', 'G_SLICE'];
function sanitizerEnv() {
  return Object.fromEntries(sanitizerVariables.filter((k) => process.env[k] !== undefined).map((k) => [k, process.env[k]]));
}

// How many times slower than the normal build this one runs (VORLAN_TIME_SCALE, set by
// scripts/test for sanitizer builds; 1 when unset): waits for the agent are stretched by it.
export const timeScale = (() => {
  const value = Number(process.env.VORLAN_TIME_SCALE ?? 1);
  return value >= 1 && value <= 50 ? value : 1;
})();
export const scaled = (ms) => Math.round(ms * timeScale);

// Starts the agent with a private HOME and XDG folders (no session bus, no keyring), on the
// given X display. The agent reaches the service at its build settings' addresses.
export function startAgent({ binary, display, args = [], env = {} }) {
  if (!existsSync(binary)) throw new Error(`no agent at ${binary}`);
  const home = tempDir('vorlan-agent-home-');
  const xdg = (sub) => path.join(home, sub);
  const childEnv = {
    PATH: process.env.PATH,
    LANG: process.env.LANG ?? 'C.UTF-8',
    HOME: home,
    XDG_CONFIG_HOME: xdg('.config'),
    XDG_DATA_HOME: xdg('.local/share'),
    XDG_CACHE_HOME: xdg('.cache'),
    XDG_STATE_HOME: xdg('.local/state'),
    XDG_RUNTIME_DIR: tempDir('vorlan-agent-run-'),
    DISPLAY: display,
    ...sanitizerEnv(),
    ...env,
  };
  const proc = launch(binary, args, { name: 'agent', env: childEnv, cwd: home });
  return { proc, home, env: childEnv, output: () => proc.output(), stop: () => proc.stop() };
}

// A home in which the agent finds itself added to an account: its settings name the device
// (plus `settings`) and the private credential file holds the token, as the agent keeps it
// when no Secret Service answers. Returns the home and the environment that points there.
export function addedAgentHome({ deviceID, token, email, deviceName = 'Test computer', settings = {} }) {
  const home = tempDir('vorlan-agent-home-');
  const env = agentFolders(home);
  const config = path.join(env.XDG_CONFIG_HOME, 'Vorlan');
  mkdirSync(config, { recursive: true });
  writeFileSync(path.join(config, 'settings.json'), JSON.stringify({ deviceID, deviceName, accountEmail: email, ...settings }));
  const credentials = path.join(env.XDG_DATA_HOME, 'Vorlan', 'credentials');
  mkdirSync(credentials, { recursive: true, mode: 0o700 });
  const name = createHash('sha256').update(`com.vorlan.app.device\0${deviceID}`).digest('hex');
  writeFileSync(path.join(credentials, name), token, { mode: 0o600 });
  return { home, env };
}

// The relay and the stand-in service on the fixed development ports the agent is built against.
export async function startFixedService() {
  const turn = await startCoturn({ port: 3478, tlsPort: 5349 });
  return startService({ turn, apiPort: 8443, appPort: 8444 });
}

// A computer added to the service's account and the real agent started on `display` as that
// computer (settings and credential as an enrolment leaves them); resolves once the agent's
// signalling connection is open.
export async function startAddedAgent({ svc, binary, display, name = 'Test computer', env = {} }) {
  const device = await svc.createDevice({ name });
  const added = addedAgentHome({ deviceID: device.deviceID, token: device.deviceToken, email: svc.account.email,
    deviceName: name });
  const agent = startAgent({ binary, display, env: { ...added.env, ...env } });
  await waitUntil(async () => (await svc.hosts(device.deviceID)).some((c) => c.open),
    { timeout: 20000, what: `the agent online\n${agent.output()}` });
  return { device, agent, home: added.home };
}

// HOME and the XDG folders of an agent living in `home`.
export function agentFolders(home) {
  return {
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_DATA_HOME: path.join(home, '.local', 'share'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    XDG_STATE_HOME: path.join(home, '.local', 'state'),
  };
}

// ------------------------------------------------------------------ the agent's window

// A private session bus on which Qt publishes the agent's widgets over AT-SPI (the
// accessibility bus that at-spi-bus-launcher starts on demand), so that a test can read the
// sentences the agent's window shows and press its buttons. Start the agent with `env`;
// texts() lists the accessible names of the objects on screen, in tree order, and
// press(name) runs the first action of the first object of that name that has one.
export async function startAccessibilityBus() {
  const dir = tempDir('vorlan-a11y-');
  const env = { PATH: process.env.PATH, HOME: dir, XDG_RUNTIME_DIR: dir };
  const proc = launch('dbus-daemon', ['--session', '--nofork', '--nosyslog', '--print-address=1'], { name: 'dbus-daemon', env });
  const address = await waitUntil(() => /^(unix:\S+)$/m.exec(proc.output())?.[1] ?? (proc.exitInfo && 'exited'),
    { timeout: 10000, what: 'the session bus' });
  if (address === 'exited') throw new Error(`dbus-daemon exited:\n${proc.output()}`);
  const gdbus = async (args) => (await execFileP('gdbus', ['call', ...args], { timeout: 5000 })).stdout.trim();
  const objects = async () => {
    const a11y = /'([^']+)'/.exec(await gdbus(['--address', address, '--dest', 'org.a11y.Bus', '--object-path', '/org/a11y/bus',
      '--method', 'org.a11y.Bus.GetAddress']))?.[1];
    if (!a11y) return [];
    const out = [];
    const seen = new Set();
    const walk = async (dest, objectPath, depth) => {
      if (seen.has(`${dest} ${objectPath}`) || depth > 40 || objectPath.endsWith('/null')) return;
      seen.add(`${dest} ${objectPath}`);
      const at = ['--address', a11y, '--dest', dest, '--object-path', objectPath];
      try {
        const name = await gdbus([...at, '--method', 'org.freedesktop.DBus.Properties.Get', 'org.a11y.atspi.Accessible', 'Name']);
        const text = /^\(<(['"])([\s\S]*)\1>,\)$/.exec(name)?.[2];
        if (text) {
          // A hidden widget keeps its text: only objects in the SHOWING state (bit 25) count.
          const state = /\[(?:uint32 )?(\d+)/.exec(await gdbus([...at, '--method', 'org.a11y.atspi.Accessible.GetState']))?.[1];
          out.push({ name: text.replace(/\\(['"\\])/g, '$1'), at, showing: Boolean(Number(state ?? 0) & (1 << 25)) });
        }
        const children = await gdbus([...at, '--method', 'org.a11y.atspi.Accessible.GetChildren']);
        for (const m of children.matchAll(/\('([^']+)', (?:objectpath )?'([^']+)'\)/g)) await walk(m[1], m[2], depth + 1);
      } catch {
        // an object that went away while being read
      }
    };
    await walk('org.a11y.atspi.Registry', '/org/a11y/atspi/accessible/root', 0);
    return out;
  };
  const texts = async () => (await objects()).filter((o) => o.showing).map((o) => o.name);
  const press = async (name) => {
    for (const o of (await objects()).filter((x) => x.showing && x.name === name)) {
      try {
        if ((await gdbus([...o.at, '--method', 'org.a11y.atspi.Action.DoAction', '0'])).includes('true')) return true;
      } catch {
        // no action here
      }
    }
    return false;
  };
  // Where an object is on the screen: { x, y, width, height } in root-window pixels.
  const extents = async (o) => {
    const r = await gdbus([...o.at, '--method', 'org.a11y.atspi.Component.GetExtents', '0']);
    const [x, y, width, height] = (/\((-?\d+), (-?\d+), (-?\d+), (-?\d+)\)/.exec(r) ?? []).slice(1).map(Number);
    return { x, y, width, height };
  };
  return { address, proc, env: { DBUS_SESSION_BUS_ADDRESS: address, QT_LINUX_ACCESSIBILITY_ALWAYS_ON: '1' }, texts, press,
    objects, extents };
}

// ------------------------------------------------------------------ packet filter

const filterPrefix = 'vorlan_e2e_';

function nft(args) {
  return execFileSync('nft', args, { stdio: ['ignore', 'pipe', 'pipe'] }).toString();
}

// Whether this process runs in a network namespace of its own (Tests/Support/in-netns), where
// rules on loopback's fixed relay ports cannot reach any other test on the machine.
export function privateNetworkNamespace() {
  try {
    const self = readlinkSync('/proc/self/ns/net');
    // Set by in-netns to the namespace it left (/proc/1 may be unreadable from inside).
    if (process.env.VORLAN_HOST_NETNS) return self !== process.env.VORLAN_HOST_NETNS;
    return self !== readlinkSync('/proc/1/ns/net');
  } catch {
    return false;
  }
}

export function packetFilterAvailable() {
  if (process.getuid?.() !== 0 || !which('nft')) return false;
  if (!privateNetworkNamespace()) {
    console.error('packet filter: not in a private network namespace (run under Tests/Support/in-netns)');
    return false;
  }
  try {
    nft(['list', 'tables']);
    return true;
  } catch {
    return false;
  }
}

// Drops every TCP and UDP packet sent to `ports` on loopback (a cut relay path) until clear()
// is called. The table is deleted by clear(), by stopAll(), at exit and on SIGINT or SIGTERM;
// tables left by runs that were killed outright are deleted before a new one is made.
export function cutPorts(ports) {
  for (const line of nft(['list', 'tables']).split('\n')) {
    const m = new RegExp(`^table inet (${filterPrefix}(\\d+)_\\d+)$`).exec(line.trim());
    if (m && Number(m[2]) !== process.pid && !isAlive(Number(m[2]))) {
      try { nft(['delete', 'table', 'inet', m[1]]); } catch { /* gone meanwhile */ }
    }
  }
  const table = `${filterPrefix}${process.pid}_${Date.now() % 1000000}`;
  const list = ports.map(Number).filter((p) => Number.isInteger(p) && p > 0 && p < 65536).join(', ');
  if (!list) throw new Error('no ports to cut');
  const file = path.join(tempDir('vorlan-nft-'), 'cut.nft');
  writeFileSync(file, `table inet ${table} {\n  chain input {\n    type filter hook input priority -10; policy accept;\n`
    // vn1: how the agent's datagrams to a relay on loopback come back in (Tests/Support/in-netns).
    + `    iifname { "lo", "vn1" } meta l4proto { tcp, udp } th dport { ${list} } drop\n  }\n}\n`);
  let active = false;
  const clear = () => {
    if (!active) return;
    active = false;
    exitUndos.delete(clear);
    try { nft(['delete', 'table', 'inet', table]); } catch { /* already gone */ }
  };
  exitUndos.add(clear);
  cleanups.push(clear);
  nft(['-f', file]);
  active = true;
  return { table, clear, active: () => active };
}

// ------------------------------------------------------------------ Chromium

export function chromiumFlags({ ignoreCertificateErrors = true } = {}) {
  const flags = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required'];
  if (process.getuid?.() === 0) flags.push('--no-sandbox');
  // Tests only: the relay's TLS port and the pages use the development CA.
  if (ignoreCertificateErrors) flags.push('--ignore-certificate-errors');
  return flags;
}

export async function launchBrowser({ ignoreCertificateErrors = true, args = [] } = {}) {
  const { chromium } = await import('playwright-core');
  const executablePath = which('chromium') ?? which('chromium-browser');
  if (!executablePath) throw new Error('chromium is not on PATH');
  const browser = await chromium.launch({
    executablePath,
    headless: true,
    args: [...chromiumFlags({ ignoreCertificateErrors }), ...args],
  });
  cleanups.push(() => browser.close());
  return browser;
}

// Signs in through the page's own form, then opens the viewer page for a device (asking for
// `display`, "matched" or "mac", when given).
export async function openViewer(browser, svc, deviceID, { email, password, country, display, viewport = { width: 1280, height: 800 } } = {}) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport });
  const page = await context.newPage();
  const q = new URLSearchParams({ device: deviceID });
  if (country) q.set('country', country);
  if (display) q.set('display', display);
  const target = `/viewer?${q}`;
  await page.goto(`${svc.app}/signin?next=${encodeURIComponent(target)}`);
  await page.fill('input[name=email]', email ?? svc.account.email);
  await page.fill('input[name=password]', password ?? svc.account.password);
  await Promise.all([page.waitForURL((u) => u.pathname === '/viewer'), page.click('button[type=submit]')]);
  await page.waitForFunction(() => window.vorlan !== undefined);
  return new ViewerPage(page, context);
}

export class ViewerPage {
  constructor(page, context) {
    this.page = page;
    this.context = context;
  }

  state() {
    return this.page.evaluate(() => JSON.parse(JSON.stringify(window.vorlan.state)));
  }

  async waitForPhase(phase, timeout = 15000) {
    await this.page.waitForFunction((p) => window.vorlan.state.phase === p, phase, { timeout: scaled(timeout) });
    return this.state();
  }

  grabFrame(opts = {}) {
    return this.page.evaluate((o) => window.vorlan.grabFrame(o), opts);
  }

  // Waits until a decoded frame exists and satisfies `check(frame)`.
  async waitForFrame(check = () => true, { timeout = 15000, ...opts } = {}) {
    let last = null;
    await waitUntil(async () => {
      last = await this.grabFrame(opts);
      return last && check(last);
    }, { timeout, interval: 100, what: `a video frame (last: ${JSON.stringify(last?.mean ?? null)})` });
    return last;
  }

  connection() {
    return this.page.evaluate(() => window.vorlan.connectionSummary());
  }

  received(type) {
    return this.page.evaluate((t) => window.vorlan.received.filter((e) => e.message?.type === t).map((e) => ({ channel: e.channel, message: e.message })), type);
  }

  close() {
    return this.context.close();
  }
}

// ------------------------------------------------------------------ the whole stack

// coturn, the service, and optionally Xvfb, the agent and Chromium. An agent is built against
// fixed addresses (service 8443, web application 8444, relay 3478/5349 on 127.0.0.1), so with
// an agent the stack uses those ports; without one, free ports.
export async function startStack({ agent = null, display = null, desktop = false, browser = false } = {}) {
  const fixed = Boolean(agent);
  const turn = await startCoturn(fixed ? { port: 3478, tlsPort: 5349 } : {});
  const svc = await startService(fixed ? { turn, apiPort: 8443, appPort: 8444 } : { turn });
  const stack = { turn, svc };
  if (agent || desktop || display === 'new') {
    stack.x = await startXvfb({ desktop });
  }
  if (agent) stack.agent = startAgent({ binary: agent, display: stack.x?.display ?? display });
  if (browser) stack.browser = await launchBrowser();
  return stack;
}

export function writeArtifact(name, data) {
  const dir = process.env.VORLAN_E2E_ARTIFACTS ?? path.join(os.tmpdir(), 'vorlan-e2e-artifacts');
  mkdirSync(dir, { recursive: true });
  const file = path.join(dir, name);
  writeFileSync(file, data);
  return file;
}
