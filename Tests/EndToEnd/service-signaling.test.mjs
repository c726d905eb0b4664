// The stand-in service's host signalling socket: handshake, headers, the messages the service
// answers, and the close codes a host relies on.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import * as h from './harness.mjs';

after(h.stopAll);

let svc;
before(async () => {
  svc = await h.startService();
});

async function onlineHost(headers = {}) {
  const d = await svc.createDevice();
  const host = h.connectHost(svc, d.deviceID, d.deviceToken, { headers });
  await host.opened;
  await host.next('host-ready');
  const [conn] = (await svc.hosts(d.deviceID)).filter((c) => c.open);
  return { d, host, conn };
}

describe('handshake', () => {
  test('the service keeps the X-Vorlan- headers and greets the host with host-ready', async () => {
    const { host, conn } = await onlineHost({ 'X-Vorlan-Paused': 'true', 'X-Vorlan-Active-Session': 'abc' });
    assert.deepEqual(host.messages[0], { type: 'host-ready' });
    assert.deepEqual(conn.headers, {
      'X-Vorlan-Lifecycle': '1',
      'X-Vorlan-Heartbeat': '1',
      'X-Vorlan-Paused': 'true',
      'X-Vorlan-Screen-Permission': 'true',
      'X-Vorlan-Input-Permission': 'true',
      'X-Vorlan-Active-Session': 'abc',
    });
    assert.deepEqual(conn.query, { role: 'host' });
    const device = await svc.control('GET', `/devices/${conn.deviceID}`);
    assert.deepEqual(device.access, { paused: true, screen: true, input: true });
    assert.equal(device.online, true);
  });

  test('handshakes the service refuses', async () => {
    const d = await svc.createDevice();
    const revoked = await svc.createDevice();
    await svc.control('POST', `/devices/${revoked.deviceID}/revoke`);
    const cases = [
      ['a wrong token', d.deviceID, 'not-the-token', {}, 401],
      ['no Authorization header', d.deviceID, null, {}, 401],
      ["another device's token", d.deviceID, revoked.deviceToken, {}, 401],
      ['a revoked device', revoked.deviceID, revoked.deviceToken, {}, 401],
      ['an unknown device', 'dev_unknown', d.deviceToken, {}, 401],
      ['a role other than host', d.deviceID, d.deviceToken, { role: 'viewer' }, 400],
    ];
    for (const [what, id, token, opts, status] of cases) {
      const host = h.connectHost(svc, id, token, opts);
      await assert.rejects(host.opened, (err) => err.status === status, what);
    }
    // The device itself still connects.
    await h.connectHost(svc, d.deviceID, d.deviceToken).opened;
  });

  test('an injected handshake failure answers its status once', async () => {
    const d = await svc.createDevice();
    await svc.fail('socket', 503);
    await assert.rejects(h.connectHost(svc, d.deviceID, d.deviceToken).opened, (err) => err.status === 503);
    await h.connectHost(svc, d.deviceID, d.deviceToken).opened;
  });
});

describe('messages from the host', () => {
  test('ping is answered, access state and reachability are kept, every frame is listed', async () => {
    const { d, host, conn } = await onlineHost();
    host.send({ type: 'access.state', paused: false, screen: true, input: false });
    host.send({ type: 'host.reachability', mode: 'pluggedIn', active: true, lidClosed: false, reason: 'approval-needed' });
    host.send('[1,2]');
    host.send('not json');
    host.send({ type: 'signaling.ping' });
    assert.deepEqual(await host.next('signaling.pong'), { type: 'signaling.pong' });
    const device = await svc.control('GET', `/devices/${d.deviceID}`);
    assert.deepEqual(device.access, { paused: false, screen: true, input: false });
    assert.deepEqual(device.reachability, { mode: 'pluggedIn', active: true, lidClosed: false, reason: 'approval-needed' });
    const view = await svc.control('GET', `/hosts/${conn.id}`);
    assert.deepEqual(view.messages.map((m) => m.message?.type ?? null), ['access.state', 'host.reachability', null, null, 'signaling.ping']);
    assert.equal(view.messages[3].invalid, 'not json'.length);
  });

  test('a binary frame that holds JSON counts like a text frame', async () => {
    const { host } = await onlineHost();
    host.ws.send(Buffer.from(JSON.stringify({ type: 'signaling.ping' })), { binary: true });
    await host.next('signaling.pong');
  });

  test('host.sleeping marks the device asleep until it connects again', async () => {
    const { d, host } = await onlineHost();
    host.send({ type: 'host.sleeping' });
    await svc.waitForEvent((e) => e.kind === 'host.message' && e.message?.type === 'host.sleeping');
    host.close(1000);
    await host.closed;
    assert.equal((await svc.control('GET', `/devices/${d.deviceID}`)).sleeping, true);
    await h.connectHost(svc, d.deviceID, d.deviceToken).opened;
    await h.waitUntil(async () => !(await svc.control('GET', `/devices/${d.deviceID}`)).sleeping, { what: 'awake' });
  });
});

describe('close codes', () => {
  test('a second connection of one device closes the older one with 4001', async () => {
    const { d, host: older } = await onlineHost();
    const newer = h.connectHost(svc, d.deviceID, d.deviceToken);
    await newer.next('host-ready');
    const closed = await older.closed;
    assert.equal(closed.code, 4001);
    newer.send({ type: 'signaling.ping' });
    await newer.next('signaling.pong');
    const hosts = await svc.hosts(d.deviceID);
    assert.deepEqual(hosts.map((c) => [c.open, c.closeCode]), [[false, 4001], [true, null]]);
  });

  test('revocation closes with 4003, and the next handshake is refused with 401', async () => {
    for (const revoke of [
      (d) => svc.control('POST', `/devices/${d.deviceID}/revoke`),
      (d) => svc.request('DELETE', `/api/devices/${d.deviceID}`, { headers: { Authorization: `Bearer ${d.deviceToken}` } }),
      (d) => svc.request('POST', `/api/devices/${d.deviceID}/report`, { body: { reason: 'unwanted-access' }, headers: { Authorization: `Bearer ${d.deviceToken}` } }),
    ]) {
      const { d, host } = await onlineHost();
      await revoke(d);
      assert.equal((await host.closed).code, 4003);
      await assert.rejects(h.connectHost(svc, d.deviceID, d.deviceToken).opened, (err) => err.status === 401);
    }
  });

  test('a replaced credential closes connections made with the old one as revoked', async () => {
    const { d, host } = await onlineHost();
    const res = await svc.request('POST', `/api/devices/${d.deviceID}/credential`, { headers: { Authorization: `Bearer ${d.deviceToken}` } });
    assert.equal((await host.closed).code, 4003);
    await h.connectHost(svc, d.deviceID, res.json.deviceToken).opened;
  });

  test('tests can send to, close and drop a host connection', async () => {
    const { host: a, conn: ca } = await onlineHost();
    await svc.control('POST', `/hosts/${ca.id}/send`, { message: { type: 'session.expired', sessionID: 's1' } });
    await svc.control('POST', `/hosts/${ca.id}/send`, { text: '{"type":"raw"}' });
    assert.deepEqual(await a.next('session.expired'), { type: 'session.expired', sessionID: 's1' });
    await a.next('raw');
    await svc.control('POST', `/hosts/${ca.id}/close`, { code: 4001, reason: 'test' });
    assert.deepEqual(await a.closed, { code: 4001, reason: 'test' });

    const { host: b, conn: cb } = await onlineHost();
    await svc.control('POST', `/hosts/${cb.id}/drop`, { mode: 'terminate' });
    assert.equal((await b.closed).code, 1006, 'no close frame');

    const { host: c, conn: cc } = await onlineHost();
    await svc.control('POST', `/hosts/${cc.id}/drop`, { mode: 'silent' });
    c.send({ type: 'signaling.ping' });
    await assert.rejects(c.next('signaling.pong', { timeout: 800 }));
    assert.equal(c.ws.readyState, 1, 'the connection stays open, silent');
  });
});

describe('silence', () => {
  test('a host that sends nothing for longer than the limit is dropped; one that pings is kept', async () => {
    const strict = await h.startService({ args: ['--host-silence', '2'] });
    const quiet = await strict.createDevice();
    const busy = await strict.createDevice();
    const q = h.connectHost(strict, quiet.deviceID, quiet.deviceToken);
    const b = h.connectHost(strict, busy.deviceID, busy.deviceToken);
    await Promise.all([q.opened, b.opened]);
    const pinger = setInterval(() => b.send({ type: 'signaling.ping' }), 500);
    try {
      const started = Date.now();
      assert.equal((await q.closed).code, 1006);
      assert.ok(Date.now() - started >= 1500, 'not before the limit');
      assert.equal(b.ws.readyState, 1);
    } finally {
      clearInterval(pinger);
    }
  });
});
