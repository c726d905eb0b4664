// Viewers through the stand-in service: the announcement a host gets, TURN credentials that
// coturn accepts, and the relaying of session messages by "sessionID".
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import * as h from './harness.mjs';

after(h.stopAll);

let svc;
let turn;
let web;
before(async () => {
  turn = await h.startCoturn();
  svc = await h.startService({ turn, args: ['--host-grace', '1'] });
  web = await svc.signIn();
});

async function hostAndViewer({ surface, country } = {}) {
  const d = await svc.createDevice();
  const host = h.connectHost(svc, d.deviceID, d.deviceToken);
  await host.next('host-ready');
  const viewer = h.connectViewer(svc, web, d.deviceID, { surface, country });
  const session = await viewer.next('session');
  const ready = await host.next('viewer-ready');
  return { d, host, viewer, session, ready };
}

describe('announcing a viewer', () => {
  test('the host gets viewer-ready with the session, the viewer, relay servers and the surface', async () => {
    const surface = { width: 1600, height: 900, fitMode: 'Fill', displayMode: 'matched', cssWidth: 800, cssHeight: 450, dpr: 2 };
    const { ready, session } = await hostAndViewer({ surface, country: 'DE' });
    assert.equal(typeof ready.sessionID, 'string');
    assert.ok(ready.sessionID.length > 0);
    assert.equal(ready.sessionID, session.sessionID);
    assert.equal(ready.lifecycleVersion, 1);
    assert.deepEqual(ready.viewer, { country: 'DE' });
    assert.deepEqual(ready.surface, surface);
    assert.equal(ready.iceServers.length, 1);
    assert.deepEqual(ready.iceServers[0].urls, [
      `turn:127.0.0.1:${turn.port}?transport=udp`,
      'turns:127.0.0.1:443?transport=tcp',
      `turns:127.0.0.1:${turn.tlsPort}?transport=tcp`,
    ]);
    const [expiry, id] = ready.iceServers[0].username.split(':');
    assert.ok(Number(expiry) > Date.now() / 1000 + 3600, 'valid for the length of a session');
    assert.equal(id, `host-${ready.sessionID}`);
    // The viewer's own servers and credential are separate from the host's.
    assert.notEqual(session.iceServers[0].username, ready.iceServers[0].username);
    assert.ok(session.iceServers[0].urls.includes(`turn:127.0.0.1:${turn.port}?transport=udp`));
  });

  test('without a country the default region is sent; a surface that is not an object is left out', async () => {
    const d = await svc.createDevice();
    const host = h.connectHost(svc, d.deviceID, d.deviceToken);
    await host.next('host-ready');
    const viewer = h.connectViewer(svc, web, d.deviceID, { surface: [1, 2], country: 'germany' });
    await viewer.next('session');
    const ready = await host.next('viewer-ready');
    assert.deepEqual(ready.viewer, { country: 'US' });
    assert.equal('surface' in ready, false);
  });

  test('the relay accepts both credentials, and refuses a forged one', async () => {
    const { ready, session } = await hostAndViewer();
    const hostServer = ready.iceServers[0];
    const viewerServer = session.iceServers[0];
    const checks = [['host', hostServer, false], ['viewer', viewerServer, false], ['host over TCP', hostServer, true]];
    const results = await Promise.all(checks.map(([, s, tcp]) => h.turnAllocationWorks(turn, s.username, s.credential, { tcp })));
    results.forEach((r, i) => assert.ok(r.ok, `${checks[i][0]}: ${r.output.slice(-800)}`));
    const forged = await h.turnAllocationWorks(turn, hostServer.username.replace(/^\d+/, (n) => String(Number(n) + 1)), hostServer.credential);
    assert.equal(forged.ok, false, 'a changed expiry no longer matches the credential');
  });

  test('a viewer of an offline computer is told at once', async () => {
    const d = await svc.createDevice();
    const viewer = h.connectViewer(svc, web, d.deviceID);
    const session = await viewer.next('session');
    assert.deepEqual(await viewer.next('session.failed'), { type: 'session.failed', sessionID: session.sessionID, reason: 'host-offline' });
    assert.equal((await viewer.closed).code, 1000);
  });

  test('viewer sockets the service refuses', async () => {
    const d = await svc.createDevice();
    const other = await h.startService({ testApi: false });
    const cases = [
      ['another origin', h.connectViewer(svc, web, d.deviceID, { origin: 'https://elsewhere.example' }), 403],
      ['no sign-in', h.connectViewer(svc, new h.WebClient(svc.app), d.deviceID), 401],
      ['an unknown device', h.connectViewer(svc, web, 'dev_nothing'), 404],
    ];
    const stranger = new h.WebClient(svc.app);
    await stranger.post('/signup', { email: 'stranger@vorlan.test', password: 'another password' });
    cases.push(["another account's device", h.connectViewer(svc, stranger, d.deviceID), 404]);
    for (const [what, client, status] of cases) {
      await assert.rejects(client.opened, (err) => err.status === status, what);
    }
    // And the test routes exist only when asked for.
    assert.equal((await other.request('GET', '/_test/state')).status, 404);
  });
});

describe('relaying', () => {
  test('negotiation flows both ways with the session identifier set by the service', async () => {
    const { host, viewer, ready } = await hostAndViewer();
    const id = ready.sessionID;
    host.send({ type: 'offer', sessionID: id, sdp: 'v=0 offer', hostCapabilities: { display: { width: 1, height: 1 } } });
    host.send({ type: 'ice-candidate', sessionID: id, candidate: 'candidate:1 1 udp 1 127.0.0.1 9 typ relay', sdpMid: '', sdpMLineIndex: 0 });
    host.send({ type: 'offer', sessionID: 'someone-else', sdp: 'not for this viewer' });
    host.send({ type: 'session.started', sessionID: id });
    assert.deepEqual(await viewer.next('offer'), { type: 'offer', sessionID: id, sdp: 'v=0 offer', hostCapabilities: { display: { width: 1, height: 1 } } });
    assert.equal((await viewer.next('ice-candidate')).sdpMLineIndex, 0);
    await viewer.next('session.started');
    assert.equal(viewer.messages.filter((m) => m.type === 'offer').length, 1);

    viewer.send({ type: 'answer', sdp: 'v=0 answer', sessionID: 'forged' });
    viewer.send({ type: 'ice-candidate', candidate: 'candidate:2', sdpMid: '0', sdpMLineIndex: 0 });
    viewer.send({ type: 'viewer-ready', lifecycleVersion: 1 });
    assert.deepEqual(await host.next('answer'), { type: 'answer', sdp: 'v=0 answer', sessionID: id });
    assert.equal((await host.next('ice-candidate')).sessionID, id);
    const sessions = await svc.sessions();
    const s = sessions.find((x) => x.sessionID === id);
    assert.equal(s.state, 'connected');
    assert.equal(host.messages.filter((m) => m.type === 'viewer-ready').length, 1, 'a viewer cannot announce itself');
  });

  const hostEnds = [
    [{ type: 'session.failed', reason: 'permissions' }, 'permissions'],
    [{ type: 'session.hostStopped' }, null],
    [{ type: 'session.expired', reason: 'duration-limit' }, 'duration-limit'],
  ];
  for (const [end, reason] of hostEnds) {
    test(`${end.type} from the host reaches the viewer and ends the session`, async () => {
      const { host, viewer, ready } = await hostAndViewer();
      host.send({ ...end, sessionID: ready.sessionID });
      const got = await viewer.next(end.type);
      assert.equal(got.sessionID, ready.sessionID);
      assert.equal(got.reason ?? null, reason);
      await viewer.closed;
      const s = (await svc.sessions()).find((x) => x.sessionID === ready.sessionID);
      assert.deepEqual([s.state, s.endType, s.endReason], ['ended', end.type, reason]);
    });
  }

  test('a viewer that leaves is reported to the host as session.viewerStopped', async () => {
    const { host, viewer, ready } = await hostAndViewer();
    viewer.close();
    assert.deepEqual(await host.next('session.viewerStopped'), { type: 'session.viewerStopped', sessionID: ready.sessionID });
  });

  test('a second viewer replaces the first: the first is told, the host gets a new announcement', async () => {
    const { d, host, viewer: first, ready } = await hostAndViewer();
    const second = h.connectViewer(svc, web, d.deviceID);
    const s2 = await second.next('session');
    assert.deepEqual(await first.next('session.replaced'), { type: 'session.replaced', sessionID: ready.sessionID });
    const again = await host.next((m) => m.type === 'viewer-ready' && m.sessionID === s2.sessionID);
    assert.notEqual(again.sessionID, ready.sessionID);
    assert.equal(host.messages.filter((m) => m.type === 'session.replaced').length, 0, 'the host replaces sessions itself');
  });

  test('a paused host that answers only with its access state ends the announcement', async () => {
    const { host, viewer, ready } = await hostAndViewer();
    host.send({ type: 'access.state', paused: true, screen: true, input: true });
    assert.deepEqual(await viewer.next('session.paused'), { type: 'session.paused', sessionID: ready.sessionID, reason: 'paused' });
  });

  test('a host that reconnects naming its session keeps it; one that does not loses it', async () => {
    const { d, host, viewer, ready } = await hostAndViewer();
    host.ws.terminate();
    await host.closed;
    const back = h.connectHost(svc, d.deviceID, d.deviceToken, { headers: { 'X-Vorlan-Active-Session': ready.sessionID } });
    await back.next('host-ready');
    await new Promise((r) => setTimeout(r, 1300)); // past the grace period
    back.send({ type: 'session.started', sessionID: ready.sessionID });
    await viewer.next('session.started');

    back.ws.terminate();
    await back.closed;
    const fresh = h.connectHost(svc, d.deviceID, d.deviceToken);
    await fresh.next('host-ready');
    assert.deepEqual(await viewer.next('session.failed'), { type: 'session.failed', sessionID: ready.sessionID, reason: 'host-restarted' });
  });

  test('a host that stays away past the grace period ends the session as offline', async () => {
    const { host, viewer, ready } = await hostAndViewer();
    host.close(1001);
    assert.deepEqual(await viewer.next('session.failed', { timeout: 5000 }), { type: 'session.failed', sessionID: ready.sessionID, reason: 'host-offline' });
  });

  test('revoking the device ends its session as revoked', async () => {
    const { d, host, viewer, ready } = await hostAndViewer();
    await svc.control('POST', `/devices/${d.deviceID}/revoke`);
    assert.deepEqual(await viewer.next('session.revoked'), { type: 'session.revoked', sessionID: ready.sessionID });
    assert.equal((await host.closed).code, 4003);
  });

  test('tests can end a session from the service side, telling both', async () => {
    const { host, viewer, ready } = await hostAndViewer();
    await svc.control('POST', `/sessions/${ready.sessionID}/end`, { type: 'session.expired' });
    assert.equal((await host.next('session.expired')).sessionID, ready.sessionID);
    assert.equal((await viewer.next('session.expired')).sessionID, ready.sessionID);
  });
});
