// The stand-in service's HTTP API and the device-code flow through the approval page.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import * as h from './harness.mjs';

after(h.stopAll);

let svc;
before(async () => {
  svc = await h.startService();
});

const post = (p, body, headers = {}) => svc.request('POST', p, { body, headers });
const bearer = (token) => ({ Authorization: `Bearer ${token}` });
const startCode = async (name = 'Test Mac') => (await post('/api/enrollment', { name })).json;

describe('enrollment start', () => {
  test('a valid start returns the four fields of a device code', async () => {
    const res = await post('/api/enrollment', { name: 'Studio Mac' });
    assert.equal(res.status, 200);
    assert.equal(typeof res.json.device_code, 'string');
    assert.match(res.json.user_code, /^[A-Z]{4}-[A-Z]{4}$/);
    assert.ok(Number.isInteger(res.json.expires_in) && res.json.expires_in > 0);
    assert.ok(Number.isInteger(res.json.interval) && res.json.interval >= 1);
  });

  const refused = [
    ['a body that is not JSON', 'name=x', 400],
    ['a JSON array', [1], 400],
    ['no name', {}, 400],
    ['a name that is not a string', { name: 7 }, 400],
    ['an empty name', { name: '   ' }, 400],
    ['a name longer than 80 characters', { name: 'x'.repeat(81) }, 400],
    ['a name with a line break', { name: 'a\nb' }, 400],
  ];
  for (const [what, body, status] of refused) {
    test(`${what} is refused with ${status}`, async () => {
      const res = await svc.request('POST', '/api/enrollment', { body, headers: { 'Content-Type': 'application/json' } });
      assert.equal(res.status, status);
      assert.equal(res.json.error, 'invalid_request');
    });
  }

  test('a name of exactly 80 characters is accepted', async () => {
    assert.equal((await post('/api/enrollment', { name: 'é'.repeat(80) })).status, 200);
  });
});

describe('device-code polling', () => {
  test('statuses through the life of a code', async () => {
    const code = await startCode();
    const poll = () => post('/api/enrollment/token', { device_code: code.device_code });
    const first = await poll();
    assert.deepEqual([first.status, first.json], [400, { error: 'authorization_pending' }]);
    // Polling again at once is faster than the interval allows.
    const fast = await poll();
    assert.deepEqual([fast.status, fast.json], [400, { error: 'slow_down' }]);
    await svc.answerEnrollment(code.user_code);
    const done = await poll();
    assert.equal(done.status, 200);
    assert.match(done.json.deviceID, /^[A-Za-z0-9._-]+$/);
    assert.equal(typeof done.json.deviceToken, 'string');
    assert.equal(done.json.accountEmail, svc.account.email);
    assert.equal(done.json.newAccount, false);
    // A code is spent once it has given out its device.
    assert.deepEqual((await poll()).json, { error: 'invalid_grant' });
  });

  const table = [
    ['an unknown device code', { device_code: 'nope' }, 400, 'invalid_grant'],
    ['a device code that is not a string', { device_code: 5 }, 400, 'invalid_grant'],
    ['no body', undefined, 400, 'invalid_request'],
  ];
  for (const [what, body, status, error] of table) {
    test(`${what} gives ${status} ${error}`, async () => {
      const res = await svc.request('POST', '/api/enrollment/token', body === undefined ? {} : { body });
      assert.equal(res.status, status);
      assert.equal(res.json.error, error);
    });
  }

  test('a denied code answers access_denied once, then invalid_grant', async () => {
    const code = await startCode();
    await svc.answerEnrollment(code.user_code, { deny: true });
    const poll = () => post('/api/enrollment/token', { device_code: code.device_code });
    assert.deepEqual((await poll()).json, { error: 'access_denied' });
    assert.deepEqual((await poll()).json, { error: 'invalid_grant' });
  });

  test('a withdrawn code is no longer valid', async () => {
    const code = await startCode();
    const del = await svc.request('DELETE', '/api/enrollment', { body: { device_code: code.device_code } });
    assert.equal(del.status, 204);
    assert.deepEqual((await post('/api/enrollment/token', { device_code: code.device_code })).json, { error: 'invalid_grant' });
    const again = await svc.request('DELETE', '/api/enrollment', { body: { device_code: 'unknown' } });
    assert.equal(again.status, 404);
  });
});

describe('device operations', () => {
  test('report, removal and credential replacement with their statuses', async () => {
    const a = await svc.createDevice();
    const b = await svc.createDevice();
    const c = await svc.createDevice();
    const report = (d, token, reason) => post(`/api/devices/${d.deviceID}/report`, { reason }, bearer(token));

    assert.equal((await report(a, 'wrong-token', 'unwanted-access')).status, 401);
    assert.equal((await post(`/api/devices/${a.deviceID}/report`, { reason: 'unwanted-access' })).status, 401);
    assert.equal((await report(a, a.deviceToken, 'because')).status, 400);
    assert.equal((await report(a, a.deviceToken, 'unwanted-access')).status, 204);
    // A reported device is gone from the account.
    assert.equal((await report(a, a.deviceToken, 'unwanted-access')).status, 401);
    const state = await svc.control('GET', '/state');
    assert.ok(state.reports.some((r) => r.deviceID === a.deviceID && r.reason === 'unwanted-access'));

    const remove = (d, token) => svc.request('DELETE', `/api/devices/${d.deviceID}`, { headers: bearer(token) });
    assert.equal((await remove(b, c.deviceToken)).status, 401, "another device's token is not this device's");
    assert.equal((await remove(b, b.deviceToken)).status, 204);
    assert.equal((await remove(b, b.deviceToken)).status, 401);

    const replace = (token) => post(`/api/devices/${c.deviceID}/credential`, undefined, bearer(token));
    const replaced = await replace(c.deviceToken);
    assert.equal(replaced.status, 200);
    assert.equal(typeof replaced.json.deviceToken, 'string');
    assert.notEqual(replaced.json.deviceToken, c.deviceToken);
    assert.equal((await replace(c.deviceToken)).status, 401, 'the old token no longer works');
    assert.equal((await report(c, replaced.json.deviceToken, 'asked-to-install')).status, 204);
  });

  test('wrong methods and unknown paths', async () => {
    assert.equal((await svc.request('GET', '/api/enrollment')).status, 405);
    assert.equal((await svc.request('PUT', '/api/devices/x/report')).status, 405);
    assert.equal((await svc.request('GET', '/api/devices/x/other')).status, 404);
    assert.equal((await svc.request('GET', '/api/elsewhere')).status, 404);
  });
});

describe('failures injected by tests', () => {
  const cases = [
    ['start', 'POST', '/api/enrollment', { name: 'x' }, 429],
    ['start', 'POST', '/api/enrollment', { name: 'x' }, 500],
    ['poll', 'POST', '/api/enrollment/token', { device_code: 'x' }, 503],
    ['poll', 'POST', '/api/enrollment/token', { device_code: 'x' }, 429],
    ['report', 'POST', '/api/devices/x/report', { reason: 'unwanted-access' }, 429],
    ['remove', 'DELETE', '/api/devices/x', undefined, 500],
    ['replaceCredential', 'POST', '/api/devices/x/credential', undefined, 502],
  ];
  for (const [op, method, p, body, status] of cases) {
    test(`${op} answers an injected ${status} once, then normally`, async () => {
      await svc.fail(op, status);
      const first = await svc.request(method, p, body === undefined ? {} : { body });
      assert.equal(first.status, status);
      const second = await svc.request(method, p, body === undefined ? {} : { body });
      assert.notEqual(second.status, status);
    });
  }

  test('an injected failure can carry a body and repeat', async () => {
    await svc.fail('poll', 400, { body: { error: 'expired_token' }, count: 2 });
    for (let i = 0; i < 2; i++) {
      const res = await post('/api/enrollment/token', { device_code: 'x' });
      assert.deepEqual([res.status, res.json], [400, { error: 'expired_token' }]);
    }
  });

  test('calls are listed with their operation, status and kind of authorization, never a token', async () => {
    await svc.control('DELETE', '/calls');
    const d = await svc.createDevice();
    await post(`/api/devices/${d.deviceID}/report`, { reason: 'unwanted-access' }, bearer(d.deviceToken));
    await post('/api/enrollment', { name: 'Listed' });
    const { calls } = await svc.control('GET', '/calls');
    assert.deepEqual(calls.map((c) => [c.op, c.status, c.auth]), [['report', 204, 'valid'], ['start', 200, 'none']]);
    assert.equal(calls[0].contentType, 'application/json');
    assert.deepEqual(calls[1].body, { name: 'Listed' });
    assert.ok(!JSON.stringify(calls).includes(d.deviceToken));
  });
});

describe('the approval page', () => {
  test('sign-in, approval and the token, as the browser and the computer see them', async () => {
    const code = await startCode('<b>Kitchen</b> Mac');
    const web = new h.WebClient(svc.app);
    const anon = await web.get(`/device?user_code=${encodeURIComponent(code.user_code)}`);
    assert.equal(anon.status, 303);
    assert.equal(anon.headers.location, `/signin?next=${encodeURIComponent(`/device?user_code=${code.user_code}`)}`);

    const wrong = await web.post(`/signin?next=${encodeURIComponent('/device')}`, { email: svc.account.email, password: 'not the password' });
    assert.equal(wrong.status, 401);
    assert.equal(web.cookies.size, 0);

    const next = `/device?user_code=${code.user_code}`;
    const signedIn = await web.post(`/signin?next=${encodeURIComponent(next)}`, { email: svc.account.email, password: svc.account.password });
    assert.equal(signedIn.status, 303);
    assert.equal(signedIn.headers.location, next);
    assert.match(signedIn.headers['set-cookie'][0], /; Secure; HttpOnly; SameSite=Lax/);

    const page = await web.get(next);
    assert.equal(page.status, 200);
    assert.ok(page.text.includes('&lt;b&gt;Kitchen&lt;/b&gt; Mac'), 'the device name is escaped');
    assert.ok(!page.text.includes('<b>Kitchen'));
    assert.ok(page.text.includes(code.user_code));
    assert.match(page.headers['content-security-policy'], /default-src 'self'/);

    // A form without the page's token changes nothing.
    const forged = await web.post('/device', { user_code: code.user_code, action: 'approve' });
    assert.equal(forged.status, 403);
    const pending = await post('/api/enrollment/token', { device_code: code.device_code });
    assert.equal(pending.json.error, 'authorization_pending');

    const approved = await web.post('/device', { csrf: h.csrfOf(page.text), user_code: code.user_code.toLowerCase(), action: 'approve' });
    assert.equal(approved.status, 200);
    const token = await post('/api/enrollment/token', { device_code: code.device_code });
    assert.equal(token.status, 200);
    assert.equal(token.json.accountEmail, svc.account.email);

    const home = await web.get('/');
    assert.ok(home.text.includes('&lt;b&gt;Kitchen&lt;/b&gt; Mac'), 'the new computer is listed');
    const used = await web.get(next);
    assert.equal(used.status, 409);
  });

  test('a computer approved by a newly created account is marked newAccount', async () => {
    const code = await startCode();
    const web = new h.WebClient(svc.app);
    const made = await web.post('/signup', { email: 'fresh@vorlan.test', password: 'a long password' });
    assert.equal(made.status, 303);
    await svc.answerEnrollment(code.user_code, { web });
    const token = await post('/api/enrollment/token', { device_code: code.device_code });
    assert.deepEqual([token.json.accountEmail, token.json.newAccount], ['fresh@vorlan.test', true]);
  });

  test('sign-in never redirects to another site', async () => {
    for (const next of ['//elsewhere.example/', 'https://elsewhere.example/', '/\\elsewhere.example']) {
      const web = new h.WebClient(svc.app);
      const res = await web.post(`/signin?next=${encodeURIComponent(next)}`, { email: svc.account.email, password: svc.account.password });
      assert.equal(res.headers.location, '/', next);
    }
  });

  test('unknown codes get their own page', async () => {
    const web = await svc.signIn();
    assert.equal((await web.get('/device?user_code=ZZZZ-ZZZZ')).status, 404);
    assert.equal((await web.get('/device')).status, 200, 'without a code the page asks for one');
  });
});

describe('limits of a service started with short settings', () => {
  let quick;
  before(async () => {
    quick = await h.startService({ args: ['--code-lifetime', '1', '--start-rate-limit', '3', '--poll-interval', '1'] });
  });

  test('an expired code answers expired_token and its page says so', async () => {
    const code = (await quick.request('POST', '/api/enrollment', { body: { name: 'x' } })).json;
    await new Promise((r) => setTimeout(r, 1100));
    const res = await quick.request('POST', '/api/enrollment/token', { body: { device_code: code.device_code } });
    assert.deepEqual([res.status, res.json], [400, { error: 'expired_token' }]);
    const web = await quick.signIn();
    assert.equal((await web.get(`/device?user_code=${code.user_code}`)).status, 410);
  });

  test('starting too often is rate limited with 429', async () => {
    const statuses = [];
    for (let i = 0; i < 4; i++) statuses.push((await quick.request('POST', '/api/enrollment', { body: { name: 'x' } })).status);
    // One start was used by the test before.
    assert.deepEqual(statuses, [200, 200, 429, 429]);
  });
});

describe('the untrusted certificate', () => {
  test('a service serving it is refused by a client that trusts the development CA', async () => {
    const impostor = await h.startService({ args: ['--cert', h.untrustedCert, '--key', h.untrustedKey] });
    await assert.rejects(impostor.request('GET', '/api/enrollment'), (err) => /self[- ]signed|unable to verify/i.test(err.message));
    assert.equal((await svc.request('GET', '/api/enrollment')).status, 405, 'the real one is trusted');
  });
});
