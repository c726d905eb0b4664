// Adding the computer to an account as a user would: the agent's real model and service
// clients (driven through vorlan_model_driver), the approval page in Chromium, then allow,
// online, and report or remove, with the stand-in service seeing each call.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { startService, launchBrowser, stopAll, tempDir, waitUntil } from './harness.mjs';

const driverPath = process.env.VORLAN_MODEL_DRIVER;
const skip = !driverPath || !existsSync(driverPath) ? 'VORLAN_MODEL_DRIVER is not built' : false;

let svc;
let browser;
const drivers = [];

before(async () => {
  if (skip) return;
  svc = await startService({ args: ['--poll-interval', '1'] });
  browser = await launchBrowser();
});

after(async () => {
  for (const d of drivers) d.stop();
  await stopAll();
});

// The driver prints one JSON line per state change, per opened address and per command done.
function startDriver() {
  const child = spawn(driverPath, [svc.api, svc.app, tempDir('vorlan-driver-')], { stdio: ['pipe', 'pipe', 'pipe'] });
  const lines = [];
  let buffered = '';
  let log = '';
  child.stdout.on('data', (chunk) => {
    buffered += chunk.toString();
    let nl;
    while ((nl = buffered.indexOf('\n')) >= 0) {
      lines.push(JSON.parse(buffered.slice(0, nl)));
      buffered = buffered.slice(nl + 1);
    }
  });
  child.stderr.on('data', (chunk) => { log += chunk.toString(); });
  const driver = {
    lines,
    log: () => log,
    send: (command) => child.stdin.write(`${command}\n`),
    state: () => [...lines].reverse().find((l) => l.state)?.state,
    async waitState(check, what) {
      await waitUntil(() => { const s = driver.state(); return s && check(s); }, { timeout: 20000, what: `${what}\n${log}` });
      return driver.state();
    },
    async waitLine(check, what) {
      await waitUntil(() => lines.some(check), { timeout: 20000, what });
      return lines.find(check);
    },
    stop: () => { if (child.exitCode === null) child.kill('SIGKILL'); },
  };
  drivers.push(driver);
  return driver;
}

// Signs in on the page the agent opened and answers the approval, as the user would.
async function approveInBrowser(url, { action = 'Approve' } = {}) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  const page = await context.newPage();
  await page.goto(url);
  if (new URL(page.url()).pathname === '/signin') {
    await page.fill('input[name=email]', svc.account.email);
    await page.fill('input[name=password]', svc.account.password);
    await Promise.all([page.waitForURL((u) => u.pathname === '/device'), page.click('button[type=submit]')]);
  }
  await page.click(`button:has-text("${action}")`);
  await page.waitForLoadState();
  await context.close();
}

async function enrol(driver) {
  driver.send('add');
  const opened = await driver.waitLine((l) => l.opened, 'the approval page opened');
  const waiting = await driver.waitState((s) => s.phase === 'waiting', 'waiting for approval');
  const url = new URL(opened.opened);
  assert.equal(url.origin, svc.app);
  assert.equal(url.pathname, '/device');
  assert.deepEqual([...url.searchParams.keys()], ['user_code']);
  assert.equal(url.searchParams.get('user_code'), waiting.userCode);
  assert.equal(waiting.isWorking, false);
  await approveInBrowser(opened.opened);
  await driver.waitState((s) => s.phase === 'confirming', 'the confirm card');
  driver.send('allow');
  return driver.waitState((s) => s.phase === 'ready' && s.isOnline, 'online after allow');
}

async function calls() {
  return (await svc.control('GET', '/calls')).calls;
}

test('adds the computer through the approval page, goes online, and reports the account', { skip }, async () => {
  const driver = startDriver();
  const online = await enrol(driver);
  assert.equal(online.accountEmail, svc.account.email);
  const [host] = await svc.hosts(online.deviceID);
  assert.ok(host, 'the service holds the host connection');

  driver.send('report unwanted-access');
  const done = await driver.waitState((s) => s.phase === 'notAdded' && !s.isWorking, 'report finished');
  assert.equal(done.notice, 'Reported. This Mac was removed from that account, and Vorlan will review it.');
  assert.equal(done.deviceID, '');
  const report = (await calls()).find((c) => c.method === 'POST' && c.path === `/api/devices/${online.deviceID}/report`);
  assert.ok(report, 'the service received the report');
  assert.equal(report.status, 204);
});

test('removes the computer from the account', { skip }, async () => {
  const driver = startDriver();
  const online = await enrol(driver);
  driver.send('remove');
  const done = await driver.waitState((s) => s.phase === 'notAdded' && !s.isWorking, 'removal finished');
  assert.equal(done.notice, null);
  const removal = (await calls()).find((c) => c.method === 'DELETE' && c.path === `/api/devices/${online.deviceID}`);
  assert.equal(removal?.status, 204);
  const device = await svc.request('GET', `/_test/devices/${encodeURIComponent(online.deviceID)}`);
  assert.equal(device.status, 404, 'the service forgot the device');
});

test('a denied approval shows the sentence and leaves the computer not added', { skip }, async () => {
  const driver = startDriver();
  driver.send('add');
  const opened = await driver.waitLine((l) => l.opened, 'the approval page opened');
  await approveInBrowser(opened.opened, { action: 'Deny' });
  const s = await driver.waitState((st) => st.phase === 'notAdded' && st.errorMessage, 'denied');
  assert.equal(s.errorMessage, 'Approval was declined in the browser.');
});
