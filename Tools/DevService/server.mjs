#!/usr/bin/env node
// The local stand-in for the Vorlan service. One process serves:
//   the service (HTTP API and signalling WebSocket)   https://localhost:<api-port>
//   the web application (approval and viewer pages)   https://localhost:<app-port>
// When both are listening it prints one JSON line to standard output:
//   {"ready":true,"api":"https://localhost:8443","app":"https://localhost:8444",...}
import { readFileSync } from 'node:fs';
import https from 'node:https';
import { Api } from './lib/api.mjs';
import { EventLog } from './lib/events.mjs';
import { Faults } from './lib/faults.mjs';
import { Hub } from './lib/hub.mjs';
import { parseOptions, usage } from './lib/options.mjs';
import { Store } from './lib/store.mjs';
import { TestApi } from './lib/testapi.mjs';
import { UpdateSite } from './lib/updates.mjs';
import { WebApp } from './lib/webapp.mjs';

let options;
try {
  options = parseOptions(process.argv.slice(2));
} catch (err) {
  process.stderr.write(`${err.message}\n${usage}\n`);
  process.exit(2);
}
if (options.help) {
  process.stdout.write(`${usage}\n`);
  process.exit(0);
}

const log = options.quiet ? () => {} : (line) => process.stderr.write(`vorlan-dev-service: ${line}\n`);

let tls;
try {
  tls = { cert: readFileSync(options.cert), key: readFileSync(options.key) };
} catch (err) {
  process.stderr.write(`cannot read the server certificate (${err.code ?? err.message}); run Tools/DevService/make-ca first\n`);
  process.exit(1);
}

const store = new Store({ codeLifetime: options.codeLifetime, pollInterval: options.pollInterval });
store.addAccount(options.testEmail, options.testPassword);
store.testAccountEmail = store.accounts.keys().next().value;
const events = new EventLog();
const faults = new Faults();
const hub = new Hub({ store, events, faults, log, options });
const api = new Api({ store, hub, faults, events, log, options });
const web = new WebApp({ store, hub, events, log });
const testApi = options.testApi ? new TestApi({ store, hub, api, faults, events, log }) : null;
const updates = new UpdateSite({ dir: options.updateDir, events, log });

function requestUrl(req) {
  try {
    return new URL(req.url, 'https://localhost');
  } catch {
    return null;
  }
}

async function serviceRequest(req, res) {
  const url = requestUrl(req);
  if (url && (await updates.handle(req, res, url, { testApi: options.testApi }))) return;
  if (url && testApi && (await testApi.handle(req, res, url))) return;
  if (url && (await api.handle(req, res, url))) return;
  res.writeHead(404, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' });
  res.end('{"error":"not_found"}');
}

function serviceUpgrade(req, socket, head) {
  socket.on('error', () => {});
  const url = requestUrl(req);
  const m = url && /^\/api\/devices\/([^/]+)\/socket$/.exec(url.pathname);
  let deviceID = null;
  try {
    deviceID = m ? decodeURIComponent(m[1]) : null;
  } catch {
    deviceID = null;
  }
  if (!deviceID) {
    socket.end('HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
    return;
  }
  hub.handleHostUpgrade(req, socket, head, url, deviceID);
}

function appRequest(req, res) {
  const url = requestUrl(req);
  if (!url) {
    res.writeHead(400);
    res.end();
    return;
  }
  web.handle(req, res, url);
}

function appUpgrade(req, socket, head) {
  socket.on('error', () => {});
  const url = requestUrl(req);
  if (!url) return socket.destroy();
  web.handleUpgrade(req, socket, head, url);
}

// Listens on 127.0.0.1 and, where the machine has it, on ::1 at the same port, so that
// "localhost" works whichever address a client resolves it to.
async function listenBoth(onRequest, onUpgrade, port) {
  const make = () => {
    const s = https.createServer(tls, onRequest);
    s.on('upgrade', onUpgrade);
    s.on('tlsClientError', () => {});
    return s;
  };
  const v4 = make();
  await new Promise((resolve, reject) => {
    v4.once('error', reject);
    v4.listen(port, '127.0.0.1', resolve);
  });
  const actual = v4.address().port;
  const v6 = make();
  const servers = [v4];
  await new Promise((resolve) => {
    v6.once('error', () => resolve());
    v6.listen(actual, '::1', () => {
      servers.push(v6);
      resolve();
    });
  });
  return { port: actual, servers };
}

let apiListen;
let appListen;
try {
  apiListen = await listenBoth(serviceRequest, serviceUpgrade, options.apiPort);
  appListen = await listenBoth(appRequest, appUpgrade, options.appPort);
} catch (err) {
  process.stderr.write(`cannot listen: ${err.message}\n`);
  process.exit(1);
}

const ready = {
  ready: true,
  api: `https://localhost:${apiListen.port}`,
  app: `https://localhost:${appListen.port}`,
  relayHost: options.relayHost,
  turn: { udp: options.turnPort, tls: options.turnsPort },
  testApi: options.testApi,
  account: { email: store.testAccountEmail, password: options.testPassword },
};
process.stdout.write(`${JSON.stringify(ready)}\n`);
log(`listening: service ${ready.api}, web application ${ready.app}`);

function shutdown() {
  hub.close();
  events.close();
  for (const s of [...apiListen.servers, ...appListen.servers]) {
    s.close();
    s.closeAllConnections?.();
  }
  setTimeout(() => process.exit(0), 200).unref();
}
process.on('SIGTERM', shutdown);
process.on('SIGINT', shutdown);
