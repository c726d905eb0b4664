// From adding the computer to seeing its screen, two ways: the agent's real model
// (vorlan_model_driver) adds the computer through the approval page in Chromium and the agent
// then runs on the same HOME and XDG folders with the credential the driver stored; or the
// agent adds itself through its own window (pressed over AT-SPI, the approval page's address
// taken from the browser it asks to open). Either way a viewer then decodes a known
// four-colour picture painted on the X screen. Skipped without the agent (VORLAN_AGENT), the
// first also without the driver (VORLAN_MODEL_DRIVER).
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { after, before, test } from 'node:test';
import * as h from './harness.mjs';

const agent = process.env.VORLAN_AGENT;
const driverPath = process.env.VORLAN_MODEL_DRIVER;
const noAgent = !agent || !existsSync(agent) ? 'no agent binary' : false;
const skip = noAgent || (!driverPath || !existsSync(driverPath) ? 'no model driver' : false);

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
  if (noAgent) return;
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

// A viewer of the device decodes the four quadrants, each in its colour.
async function viewerSeesQuadrants(deviceID, agentProc, artifact) {
  const viewer = await h.openViewer(browser, svc, deviceID);
  await viewer.waitForPhase('connected', 30000).catch((e) => {
    throw new Error(`${e.message}\nagent:\n${agentProc.output()}`);
  });
  const first = await viewer.waitForFrame(() => true, { timeout: 20000 });
  assert.ok(Math.abs(first.videoWidth / first.videoHeight - 16 / 9) < 0.02, `${first.videoWidth}x${first.videoHeight}`);
  // Each quadrant has its colour in a block near its outer corner, away from the edges
  // between quadrants and from the agent's own window in the middle of the screen. The
  // picture's size may still change (the capture follows the viewer's window): each grab
  // takes its block from the size of the frame of the moment.
  for (const q of QUADRANTS) {
    const at = (v, i) => (q.at[i] ? q.at[i] + 0.25 : 0.05) * v;
    await h.waitUntil(async () => {
      const whole = await viewer.grabFrame();
      if (!whole) return false;
      const { videoWidth: vw, videoHeight: vh } = whole;
      const part = await viewer.grabFrame({ x: Math.round(at(vw, 0)), y: Math.round(at(vh, 1)), width: Math.round(vw / 5), height: Math.round(vh / 5) });
      return Boolean(part && part.mean.every((v, i) => Math.abs(v - q.colour[i]) < 20));
    }, { timeout: 15000, interval: 100, what: `the ${q.name} quadrant in ${hex(q.colour)}` });
  }
  h.writeArtifact(artifact, await viewer.page.screenshot());
  await viewer.close();
}

test('a computer added through the approval page shows its screen to a viewer', { skip, timeout: h.scaled(120000) }, async () => {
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

  await viewerSeesQuadrants(online.deviceID, agentProc, 'session-enrolment-viewer.png');
  assert.equal(agentProc.proc.exitInfo, null, agentProc.output());
  await agentProc.stop();
});

test('the agent adds itself through its own window and shows its screen to a viewer', { skip: noAgent, timeout: h.scaled(120000) }, async () => {
  const home = h.tempDir('vorlan-self-enrolled-home-');
  const folders = h.agentFolders(home);
  // The agent opens the approval page in the desktop's web browser: here a stand-in, named
  // the default for https addresses, that writes the address down.
  const opened = path.join(home, 'opened-url');
  const browserScript = path.join(home, 'browser');
  writeFileSync(browserScript, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });
  const applications = path.join(folders.XDG_DATA_HOME, 'applications');
  mkdirSync(applications, { recursive: true });
  writeFileSync(path.join(applications, 'vorlan-test-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=Test browser\nExec=${browserScript} %u\nMimeType=x-scheme-handler/https;\n`);
  mkdirSync(folders.XDG_CONFIG_HOME, { recursive: true });
  writeFileSync(path.join(folders.XDG_CONFIG_HOME, 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/https=vorlan-test-browser.desktop\nx-scheme-handler/http=vorlan-test-browser.desktop\n');
  const a11y = await h.startAccessibilityBus();
  const agentProc = h.startAgent({ binary: agent, display: x.display,
    env: { ...folders, ...a11y.env, BROWSER: browserScript, XDG_DATA_DIRS: folders.XDG_DATA_HOME } });
  await h.waitUntil(() => a11y.press('Add to my account'), { timeout: 20000, what: `the Add button\n${agentProc.output()}` });
  const url = await h.waitUntil(() => existsSync(opened) && readFileSync(opened, 'utf8').trim().split('\n').at(-1),
    { timeout: 20000, what: `the approval page opened\n${agentProc.output()}` });
  assert.equal(new URL(url).origin, svc.app);
  assert.equal(new URL(url).pathname, '/device');
  await approveInBrowser(url);

  // The confirm card counts down before its Allow button can be pressed.
  await h.waitUntil(async () => (await a11y.texts()).includes('Allow this account to control this Mac?'),
    { timeout: 20000, what: `the confirm card\n${agentProc.output()}` });
  await h.waitUntil(async () => (await a11y.texts()).includes('Allow') && a11y.press('Allow'),
    { timeout: 20000, what: 'Allow, once it can be pressed' });
  const settingsFile = path.join(folders.XDG_CONFIG_HOME, 'Vorlan', 'settings.json');
  const deviceID = await h.waitUntil(() => existsSync(settingsFile) && JSON.parse(readFileSync(settingsFile, 'utf8')).deviceID,
    { timeout: 20000, what: 'the device identifier in the settings' });
  await h.waitUntil(async () => (await svc.hosts(deviceID)).some((c) => c.open),
    { timeout: 20000, what: `the agent online\n${agentProc.output()}` });
  await h.waitUntil(async () => (await a11y.texts()).includes('Ready'), { timeout: 10000, what: 'the Ready state' });

  await viewerSeesQuadrants(deviceID, agentProc, 'session-self-enrolment-viewer.png');
  assert.equal(agentProc.proc.exitInfo, null, agentProc.output());
  await agentProc.stop();
});
