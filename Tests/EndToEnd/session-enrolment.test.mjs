// From adding the computer to seeing its screen: the agent's real model (vorlan_model_driver)
// adds the computer through the approval page in Chromium, then the agent itself runs on the
// same HOME and XDG folders, connects with the credential the driver stored, and a viewer
// decodes a known four-colour picture painted on the X screen. Skipped without the agent and
// the driver (VORLAN_AGENT, VORLAN_MODEL_DRIVER).
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { after, before, test } from 'node:test';
import * as h from './harness.mjs';

const agent = process.env.VORLAN_AGENT;
const driverPath = process.env.VORLAN_MODEL_DRIVER;
const skip = !agent || !existsSync(agent) ? 'no agent binary'
  : !driverPath || !existsSync(driverPath) ? 'no model driver' : false;

// The screen in four quadrants, each a colour far from the others in every channel pair.
const QUADRANTS = [
  { name: 'top left', colour: [208, 48, 32], at: [0, 0] },
  { name: 'top right', colour: [32, 176, 64], at: [0.5, 0] },
  { name: 'bottom left', colour: [224, 192, 32], at: [0, 0.5] },
  { name: 'bottom right', colour: [32, 128, 208], at: [0.5, 0.5] },
];
const hex = (c) => `#${c.map((v) => v.toString(16).padStart(2, '0')).join('')}`;

let svc;
let x;
let browser;
let driver;

after(async () => {
  driver?.kill();
  await h.stopAll();
});

before(async () => {
  if (skip) return;
  const turn = await h.startCoturn({ port: 3478, tlsPort: 5349 });
  svc = await h.startService({ turn, apiPort: 8443, appPort: 8444, args: ['--poll-interval', '1'] });
  x = await h.startXvfb();
  const picture = path.join(h.tempDir('vorlan-pattern-'), 'pattern.png');
  const draw = ['-size', '1920x1080', `xc:${hex(QUADRANTS[3].colour)}`];
  for (const q of QUADRANTS.slice(0, 3)) {
    const [x0, y0] = [q.at[0] * 1920, q.at[1] * 1080];
    draw.push('-fill', hex(q.colour), '-draw', `rectangle ${x0},${y0} ${x0 + 959},${y0 + 539}`);
  }
  await promisify(execFile)('convert', [...draw, picture]);
  await h.setRootImage(x.display, picture);
  browser = await h.launchBrowser();
});

// The driver prints one JSON line per state change, per opened address and per command done.
function startDriver(stateDir) {
  const child = spawn(driverPath, [svc.api, svc.app, stateDir], { stdio: ['pipe', 'pipe', 'pipe'] });
  const lines = [];
  let buffered = '';
  let log = '';
  child.stdout.on('data', (chunk) => {
    buffered += chunk.toString();
    for (let nl; (nl = buffered.indexOf('\n')) >= 0; buffered = buffered.slice(nl + 1)) lines.push(JSON.parse(buffered.slice(0, nl)));
  });
  child.stderr.on('data', (chunk) => { log += chunk.toString(); });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const state = () => [...lines].reverse().find((l) => l.state)?.state;
  return {
    send: (command) => child.stdin.write(`${command}\n`),
    kill: () => { if (child.exitCode === null) child.kill('SIGKILL'); },
    exited,
    async waitState(check, what) {
      await h.waitUntil(() => { const s = state(); return s && check(s); }, { timeout: 20000, what: `${what}\n${log}` });
      return state();
    },
    waitLine: (check, what) => h.waitUntil(() => lines.find(check), { timeout: 20000, what: `${what}\n${log}` }),
  };
}

// Signs in on the page the model opened and approves, as the user would.
async function approveInBrowser(url) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  const page = await context.newPage();
  await page.goto(url);
  if (new URL(page.url()).pathname === '/signin') {
    await page.fill('input[name=email]', svc.account.email);
    await page.fill('input[name=password]', svc.account.password);
    await Promise.all([page.waitForURL((u) => u.pathname === '/device'), page.click('button[type=submit]')]);
  }
  await page.click('button:has-text("Approve")');
  await page.waitForLoadState();
  await context.close();
}

test('a computer added through the approval page shows its screen to a viewer', { skip, timeout: 120000 }, async () => {
  // One folder serves as both XDG_CONFIG_HOME and XDG_DATA_HOME, so that the driver's
  // settings and credential files are exactly where the agent looks for its own.
  const home = h.tempDir('vorlan-enrolled-home-');
  const folders = { ...h.agentFolders(home), XDG_CONFIG_HOME: path.join(home, 'xdg'), XDG_DATA_HOME: path.join(home, 'xdg') };
  driver = startDriver(path.join(folders.XDG_CONFIG_HOME, 'Vorlan'));
  driver.send('add');
  const opened = await driver.waitLine((l) => l.opened, 'the approval page opened');
  await approveInBrowser(opened.opened);
  await driver.waitState((s) => s.phase === 'confirming', 'the confirm card');
  driver.send('allow');
  const online = await driver.waitState((s) => s.phase === 'ready' && s.isOnline, 'online after allow');
  driver.send('quit');
  await driver.exited;

  const settings = JSON.parse(readFileSync(path.join(folders.XDG_CONFIG_HOME, 'Vorlan', 'settings.json'), 'utf8'));
  assert.equal(settings.deviceID, online.deviceID);
  assert.equal(settings.accountEmail, svc.account.email);
  const credentials = path.join(folders.XDG_DATA_HOME, 'Vorlan', 'credentials');
  assert.equal(readdirSync(credentials).length, 1, 'one stored credential');

  const earlier = (await svc.hosts(online.deviceID)).map((c) => c.id);
  const agentProc = h.startAgent({ binary: agent, display: x.display, env: folders });
  const conn = await h.waitUntil(async () => (await svc.hosts(online.deviceID)).find((c) => c.open && !earlier.includes(c.id)),
    { timeout: 20000, what: `the agent online with the stored credential\n${agentProc.output()}` });
  assert.equal(conn.query.role, 'host');

  const viewer = await h.openViewer(browser, svc, online.deviceID);
  await viewer.waitForPhase('connected', 30000).catch((e) => {
    throw new Error(`${e.message}\nagent:\n${agentProc.output()}`);
  });
  const first = await viewer.waitForFrame(() => true, { timeout: 20000 });
  const { videoWidth: vw, videoHeight: vh } = first;
  assert.ok(Math.abs(vw / vh - 16 / 9) < 0.02, `${vw}x${vh}`);
  // Each quadrant has its colour in a block near its outer corner, away from the edges
  // between quadrants and from the agent's own window in the middle of the screen.
  for (const q of QUADRANTS) {
    const region = { x: Math.round((q.at[0] + (q.at[0] ? 0.25 : 0.05)) * vw), y: Math.round((q.at[1] + (q.at[1] ? 0.25 : 0.05)) * vh),
      width: Math.round(vw / 5), height: Math.round(vh / 5) };
    const frame = await viewer.waitForFrame((f) => f.mean.every((v, i) => Math.abs(v - q.colour[i]) < 20),
      { timeout: 15000, ...region }).catch((e) => { throw new Error(`${q.name}: ${e.message}`); });
    assert.ok(frame, q.name);
  }
  h.writeArtifact('session-enrolment-viewer.png', await viewer.page.screenshot());
  await viewer.close();
  assert.equal(agentProc.proc.exitInfo, null, agentProc.output());
});
