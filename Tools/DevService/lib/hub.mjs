import { randomUUID } from 'node:crypto';
import { WebSocketServer } from 'ws';
import { bearerToken, refuseUpgrade } from './http.mjs';
import { hostRelayUrls, turnCredentials, viewerRelayUrls } from './turn.mjs';

// The signalling hub: one WebSocket per host (the agent on a computer) and one per viewer
// (the browser page). It announces viewers to hosts, relays negotiation and session messages
// between the two sides by "sessionID", and enforces the connection rules hosts rely on:
// 401 at the handshake for a token it does not accept, close code 4001 for the older of two
// connections of one device, 4003 when the device is revoked, and a dropped connection when a
// host stays silent too long.

// Session messages a host may send; each is relayed to the session's viewer.
const hostSessionTypes = new Set([
  'offer', 'ice-candidate', 'session.started', 'session.recovering',
  'session.failed', 'session.expired', 'session.hostStopped', 'session.paused',
]);
const hostEndTypes = new Set(['session.failed', 'session.expired', 'session.hostStopped', 'session.paused']);
// What a viewer may send; the hub sets "sessionID" itself.
const viewerTypes = new Set(['answer', 'ice-candidate', 'session.viewerStopped']);

function parseFrame(data) {
  try {
    const value = JSON.parse(Buffer.isBuffer(data) ? data.toString('utf8') : String(data));
    return value !== null && typeof value === 'object' && !Array.isArray(value) ? value : null;
  } catch {
    return null;
  }
}

function bool(v) {
  return typeof v === 'boolean' ? v : null;
}

export class Hub {
  constructor({ store, events, faults, log, options }) {
    this.store = store;
    this.events = events;
    this.faults = faults;
    this.log = log;
    this.options = options;
    this.wss = new WebSocketServer({ noServer: true, maxPayload: 4 * 1024 * 1024, perMessageDeflate: false });
    this.nextConn = 1;
    this.hosts = new Map(); // connection id → host connection (kept after close, for the test API)
    this.active = new Map(); // deviceID → its current host connection
    this.sessions = new Map(); // sessionID → session
    this.viewers = new Map();
    this.silenceTimer = setInterval(() => this.checkSilence(), 1000);
    this.silenceTimer.unref();
  }

  close() {
    clearInterval(this.silenceTimer);
    for (const s of this.sessions.values()) clearTimeout(s.graceTimer);
    for (const c of this.hosts.values()) if (c.ws) c.ws.terminate();
    for (const v of this.viewers.values()) v.ws.terminate();
    this.wss.close();
  }

  // ---------------------------------------------------------------- hosts

  handleHostUpgrade(req, socket, head, url, deviceID) {
    const fault = this.faults.take('socket');
    if (fault) {
      this.events.push('host.refused', { deviceID, status: fault.status, injected: true });
      refuseUpgrade(socket, fault.status, 'Refused');
      return;
    }
    const token = bearerToken(req.headers.authorization);
    const device = token ? this.store.authenticate(deviceID, token) : null;
    if (!device) {
      this.log(`host ${deviceID}: handshake refused (401)`);
      this.events.push('host.refused', { deviceID, status: 401 });
      refuseUpgrade(socket, 401, 'Unauthorized', { 'WWW-Authenticate': 'Bearer' });
      return;
    }
    if (url.searchParams.get('role') !== 'host') {
      this.events.push('host.refused', { deviceID, status: 400 });
      refuseUpgrade(socket, 400, 'Bad Request');
      return;
    }
    this.wss.handleUpgrade(req, socket, head, (ws) => this.hostConnected(ws, req, url, device));
  }

  hostConnected(ws, req, url, device) {
    const headers = {};
    for (let i = 0; i < req.rawHeaders.length; i += 2) {
      const name = req.rawHeaders[i];
      if (/^x-vorlan-/i.test(name)) headers[name] = req.rawHeaders[i + 1];
    }
    const conn = {
      id: this.nextConn++,
      deviceID: device.id,
      ws,
      headers,
      query: Object.fromEntries(url.searchParams),
      openedAt: Date.now(),
      closedAt: null,
      closeCode: null,
      closeReason: null,
      closedByService: null,
      lastReceivedAt: Date.now(),
      silent: false,
      messages: [],
    };
    this.hosts.set(conn.id, conn);
    const older = this.active.get(device.id);
    this.active.set(device.id, conn);
    if (older) this.closeHost(older, 4001, 'replaced by another connection');
    device.sleeping = false;
    const h = (n) => headers[Object.keys(headers).find((k) => k.toLowerCase() === n)];
    device.access = {
      paused: h('x-vorlan-paused') === 'true',
      screen: h('x-vorlan-screen-permission') === 'true',
      input: h('x-vorlan-input-permission') === 'true',
    };
    this.log(`host ${device.id}: connected (connection ${conn.id})`);
    this.events.push('host.open', { conn: conn.id, deviceID: device.id, headers });

    ws.on('message', (data, isBinary) => this.hostMessage(conn, data, isBinary));
    ws.on('close', (code, reason) => this.hostClosed(conn, code, reason.toString()));
    ws.on('error', () => {});

    this.adoptSessions(conn, h('x-vorlan-active-session'));
    this.sendHost(conn, { type: 'host-ready' });
  }

  // A host that reconnects while a session runs names it in its handshake; the hub keeps that
  // session and ends the ones the host no longer knows.
  adoptSessions(conn, activeSession) {
    for (const s of this.sessions.values()) {
      if (s.deviceID !== conn.deviceID || s.state === 'ended') continue;
      if (s.id === activeSession) {
        clearTimeout(s.graceTimer);
        s.graceTimer = null;
      } else if (s.graceTimer) {
        this.endSession(s, 'session.failed', 'host-restarted', { toViewer: true });
      }
    }
  }

  sendHost(conn, message) {
    if (!conn.ws || conn.silent || conn.ws.readyState !== 1) return false;
    conn.ws.send(typeof message === 'string' ? message : JSON.stringify(message));
    return true;
  }

  hostMessage(conn, data, isBinary) {
    if (conn.silent) return;
    conn.lastReceivedAt = Date.now();
    const message = parseFrame(data);
    const entry = { at: Date.now(), binary: isBinary, message };
    if (!message) entry.invalid = Buffer.byteLength(data);
    conn.messages.push(entry);
    if (conn.messages.length > 2000) conn.messages.splice(0, 500);
    this.events.push('host.message', { conn: conn.id, deviceID: conn.deviceID, message });
    if (!message || typeof message.type !== 'string') return;
    const device = this.store.devices.get(conn.deviceID);
    switch (message.type) {
      case 'signaling.ping':
        this.sendHost(conn, { type: 'signaling.pong' });
        return;
      case 'access.state':
        if (device) {
          device.access = { paused: bool(message.paused), screen: bool(message.screen), input: bool(message.input) };
          // A host that is paused takes no viewer: end a session it has not answered yet.
          if (device.access.paused) {
            for (const s of this.sessions.values()) {
              if (s.deviceID === conn.deviceID && s.state === 'announced') {
                this.endSession(s, 'session.paused', 'paused', { toViewer: true });
              }
            }
          }
        }
        return;
      case 'host.reachability':
        if (device) {
          device.reachability = {
            mode: typeof message.mode === 'string' ? message.mode : null,
            active: bool(message.active),
            lidClosed: bool(message.lidClosed),
            reason: typeof message.reason === 'string' ? message.reason : null,
          };
        }
        return;
      case 'host.sleeping':
        if (device) device.sleeping = true;
        return;
      default:
        break;
    }
    if (!hostSessionTypes.has(message.type) || typeof message.sessionID !== 'string') return;
    const session = this.sessions.get(message.sessionID);
    if (!session || session.deviceID !== conn.deviceID || session.state === 'ended') return;
    session.relayed.push({ from: 'host', type: message.type });
    if (message.type === 'session.started') session.state = 'connected';
    this.sendViewer(session, message);
    if (hostEndTypes.has(message.type)) {
      const reason = typeof message.reason === 'string' ? message.reason : null;
      this.endSession(session, message.type, reason, { toViewer: false });
    }
  }

  hostClosed(conn, code, reason) {
    conn.closedAt = Date.now();
    conn.closeCode = conn.closedByService?.code ?? code;
    conn.closeReason = conn.closedByService?.reason ?? reason;
    conn.peerCloseCode = code;
    conn.ws = null;
    this.log(`host ${conn.deviceID}: connection ${conn.id} closed (${conn.closeCode})`);
    this.events.push('host.close', { conn: conn.id, deviceID: conn.deviceID, code: conn.closeCode, peerCode: code });
    if (this.active.get(conn.deviceID) !== conn) return;
    this.active.delete(conn.deviceID);
    // The host may come back within its grace period and carry on with the session.
    for (const s of this.sessions.values()) {
      if (s.deviceID !== conn.deviceID || s.state === 'ended' || s.graceTimer) continue;
      s.graceTimer = setTimeout(() => {
        s.graceTimer = null;
        if (!this.active.has(s.deviceID)) this.endSession(s, 'session.failed', 'host-offline', { toViewer: true });
      }, this.options.hostGrace * 1000);
    }
  }

  closeHost(conn, code, reason) {
    if (!conn.ws) return;
    conn.closedByService = { code, reason };
    conn.ws.close(code, reason);
    // A peer that never answers the close frame is cut off.
    const ws = conn.ws;
    setTimeout(() => ws.terminate(), 2000).unref();
  }

  closeHostsOf(deviceID, code, reason) {
    for (const c of this.hosts.values()) if (c.deviceID === deviceID && c.ws) this.closeHost(c, code, reason);
  }

  // Drops a connection without a close frame ("terminate") or keeps it open while answering
  // nothing and ignoring everything ("silent"), as a broken network path would.
  dropHost(conn, mode) {
    if (!conn.ws) return;
    if (mode === 'silent') {
      conn.silent = true;
      this.events.push('host.silenced', { conn: conn.id, deviceID: conn.deviceID });
    } else {
      conn.closedByService = { code: 1006, reason: 'dropped' };
      conn.ws.terminate();
    }
  }

  checkSilence() {
    const limit = this.options.hostSilence * 1000;
    const now = Date.now();
    // Closed connections stay listed for the test API for a while, not for ever.
    const closed = [...this.hosts.values()].filter((c) => !c.ws);
    for (const [i, c] of closed.entries()) {
      if (now - c.closedAt > 30 * 60 * 1000 || closed.length - i > 500) this.hosts.delete(c.id);
    }
    for (const c of this.hosts.values()) {
      if (c.ws && !c.silent && now - c.lastReceivedAt > limit) {
        this.log(`host ${c.deviceID}: silent for ${this.options.hostSilence} s, dropping connection ${c.id}`);
        c.closedByService = { code: 1006, reason: 'silence' };
        c.ws.terminate();
      }
    }
  }

  revokeDevice(deviceID) {
    for (const s of this.sessions.values()) {
      if (s.deviceID === deviceID && s.state !== 'ended') this.endSession(s, 'session.revoked', null, { toViewer: true });
    }
    this.closeHostsOf(deviceID, 4003, 'revoked');
    this.active.delete(deviceID);
    this.store.removeDevice(deviceID);
    this.events.push('device.revoked', { deviceID });
  }

  isOnline(deviceID) {
    const c = this.active.get(deviceID);
    return Boolean(c && c.ws && c.ws.readyState === 1);
  }

  // ---------------------------------------------------------------- viewers

  handleViewerUpgrade(req, socket, head, url, account) {
    const deviceID = url.searchParams.get('device') ?? '';
    const device = this.store.devices.get(deviceID);
    if (!device || device.accountEmail !== account.email) {
      refuseUpgrade(socket, 404, 'Not Found');
      return;
    }
    let surface;
    const rawSurface = url.searchParams.get('surface');
    if (rawSurface !== null) {
      try {
        const value = JSON.parse(rawSurface);
        if (value !== null && typeof value === 'object' && !Array.isArray(value)) surface = value;
      } catch {
        // A surface the page could not describe is left out; the host uses its defaults.
      }
    }
    const countryParam = url.searchParams.get('country');
    const country = countryParam && /^[A-Z]{2}$/.test(countryParam) ? countryParam : this.options.viewerCountry;
    this.wss.handleUpgrade(req, socket, head, (ws) => this.viewerConnected(ws, device, account, surface, country));
  }

  viewerConnected(ws, device, account, surface, country) {
    const sessionID = randomUUID();
    const viewer = { id: sessionID, ws, accountEmail: account.email, deviceID: device.id, messages: [] };
    this.viewers.set(sessionID, viewer);
    ws.on('message', (data) => this.viewerMessage(viewer, data));
    ws.on('close', () => this.viewerClosed(viewer));
    ws.on('error', () => {});

    const o = this.options;
    const ttl = o.turnTtl;
    const hostCred = turnCredentials(o.turnSecret, `host-${sessionID}`, ttl);
    const viewerCred = turnCredentials(o.turnSecret, `viewer-${sessionID}`, ttl);
    const ports = { relayHost: o.relayHost, udpPort: o.turnPort, tlsPort: o.turnsPort, altTlsPort: o.turnsAltPort };
    const session = {
      id: sessionID,
      deviceID: device.id,
      viewer,
      state: 'announced',
      endType: null,
      endReason: null,
      createdAt: Date.now(),
      graceTimer: null,
      relayed: [],
    };
    viewer.session = session;
    ws.send(JSON.stringify({
      type: 'session',
      sessionID,
      device: { id: device.id, name: device.name },
      iceServers: [{ urls: viewerRelayUrls(ports), username: viewerCred.username, credential: viewerCred.credential }],
    }));
    const host = this.active.get(device.id);
    if (!host || !host.ws || host.silent) {
      this.sessions.set(sessionID, session);
      this.endSession(session, 'session.failed', 'host-offline', { toViewer: true });
      return;
    }
    // One viewer per device: the newer one replaces the session of the older.
    for (const s of this.sessions.values()) {
      if (s.deviceID === device.id && s.state !== 'ended') this.endSession(s, 'session.replaced', null, { toViewer: true });
    }
    this.sessions.set(sessionID, session);
    const announcement = {
      type: 'viewer-ready',
      sessionID,
      lifecycleVersion: 1,
      viewer: { country },
      iceServers: [{ urls: hostRelayUrls(ports), username: hostCred.username, credential: hostCred.credential }],
    };
    if (surface !== undefined) announcement.surface = surface;
    this.sendHost(host, announcement);
    this.log(`session ${sessionID}: viewer for ${device.id}`);
    this.events.push('session.announced', { sessionID, deviceID: device.id });
  }

  sendViewer(session, message) {
    const ws = session.viewer?.ws;
    if (!ws || ws.readyState !== 1) return;
    ws.send(JSON.stringify(message));
  }

  viewerMessage(viewer, data) {
    const message = parseFrame(data);
    viewer.messages.push({ at: Date.now(), message });
    if (viewer.messages.length > 2000) viewer.messages.splice(0, 500);
    const session = viewer.session;
    this.events.push('viewer.message', { sessionID: session.id, message });
    if (!message || !viewerTypes.has(message.type) || session.state === 'ended') return;
    const relayed = { ...message, sessionID: session.id };
    session.relayed.push({ from: 'viewer', type: message.type });
    const host = this.active.get(session.deviceID);
    if (host) this.sendHost(host, relayed);
    if (message.type === 'session.viewerStopped') this.endSession(session, 'session.viewerStopped', null, { toViewer: false });
  }

  viewerClosed(viewer) {
    const session = viewer.session;
    this.viewers.delete(viewer.id);
    if (session && session.state !== 'ended') {
      const host = this.active.get(session.deviceID);
      if (host) this.sendHost(host, { type: 'session.viewerStopped', sessionID: session.id });
      this.endSession(session, 'session.viewerStopped', null, { toViewer: false });
    }
  }

  endSession(session, type, reason, { toViewer }) {
    if (session.state === 'ended') return;
    session.state = 'ended';
    session.endType = type;
    session.endReason = reason;
    clearTimeout(session.graceTimer);
    session.graceTimer = null;
    if (toViewer) {
      const message = { type, sessionID: session.id };
      if (reason) message.reason = reason;
      this.sendViewer(session, message);
    }
    this.log(`session ${session.id}: ended ${type}${reason ? ` (${reason})` : ''}`);
    this.events.push('session.ended', { sessionID: session.id, deviceID: session.deviceID, type, reason });
    const ws = session.viewer?.ws;
    if (ws && ws.readyState === 1) ws.close(1000, 'session ended');
    // Ended sessions stay listed for a while for the test API, then go.
    setTimeout(() => this.sessions.delete(session.id), 10 * 60 * 1000).unref();
  }

  // Ends a session from the service's side: the host gets the message, and the viewer too.
  endFromService(session, type) {
    const host = this.active.get(session.deviceID);
    if (host) this.sendHost(host, { type, sessionID: session.id });
    this.endSession(session, type, null, { toViewer: true });
  }

  // ---------------------------------------------------------------- views for the test API

  hostView(conn) {
    return {
      id: conn.id,
      deviceID: conn.deviceID,
      open: Boolean(conn.ws),
      silent: conn.silent,
      openedAt: conn.openedAt,
      closedAt: conn.closedAt,
      closeCode: conn.closeCode,
      closeReason: conn.closeReason,
      headers: conn.headers,
      query: conn.query,
      messages: conn.messages,
    };
  }

  sessionView(s) {
    return {
      sessionID: s.id,
      deviceID: s.deviceID,
      state: s.state,
      endType: s.endType,
      endReason: s.endReason,
      createdAt: s.createdAt,
      relayed: s.relayed,
      viewerMessages: s.viewer?.messages ?? [],
    };
  }
}
