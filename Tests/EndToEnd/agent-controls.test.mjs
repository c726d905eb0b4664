// The agent's own controls with the real agent, its window pressed over AT-SPI: pausing and
// resuming remote access (a running session ends as "session.paused", a viewer is refused
// while paused, accepted again after Resume); open at login (the autostart entry written and
// removed, the row and the settings switch following it); and Quit from the tray panel (a
// real XEmbed tray, trayer, on the X screen) ending a running session cleanly with the
// service told. Skipped without the agent (VORLAN_AGENT) or, for the tray, without trayer.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { after, before, test } from 'node:test';
import * as h from './harness.mjs';

const run = promisify(execFile);
const agent = process.env.VORLAN_AGENT;
const skip = agent && existsSync(agent) ? false : 'no agent binary';
const noTray = skip || (h.which('trayer') ? false : 'no trayer (scripts/setup installs it)');

const ROOT = [32, 128, 208];
const END_TYPES = new Set(['session.failed', 'session.expired', 'session.hostStopped', 'session.paused',
  'session.replaced', 'session.viewerStopped', 'session.revoked']);

let svc;
let x;
let device;
let browser;
let agentProc;
let a11y;
let home;

after(async () => {
  await agentProc?.stop();
  await h.stopAll();
  if (agentProc) h.writeArtifact('agent-controls-agent.log', agentProc.output());
});

before(async () => {
  if (skip) return;
  const turn = await h.startCoturn({ port: 3478, tlsPort: 5349 });
  svc = await h.startService({ turn, apiPort: 8443, appPort: 8444 });
  x = await h.startXvfb({ desktop: true });
  await h.setRootColor(x.display, '#2080d0');
  device = await svc.createDevice({ name: 'Controls computer' });
  a11y = await h.startAccessibilityBus();
  browser = await h.launchBrowser();
});

function startAgent(settings = {}) {
  const added = h.addedAgentHome({ deviceID: device.deviceID, token: device.deviceToken, email: svc.account.email,
    deviceName: 'Controls computer', settings });
  home = added.env;
  return h.startAgent({ binary: agent, display: x.display, env: { ...added.env, ...a11y.env } });
}

async function agentConnection() {
  return h.waitUntil(async () => (await svc.hosts(device.deviceID)).find((c) => c.open),
    { timeout: 20000, what: `the agent online\n${agentProc?.output()}` });
}

async function connectedViewer() {
  const viewer = await h.openViewer(browser, svc, device.deviceID);
  await viewer.waitForPhase('connected', 30000).catch((e) => {
    throw new Error(`${e.message}\nagent:\n${agentProc.output()}`);
  });
  await viewer.waitForFrame((f) => f.mean.every((v, i) => Math.abs(v - ROOT[i]) < 24), { timeout: 20000 });
  const { sessionID } = await viewer.state();
  return { viewer, sessionID };
}

async function serviceSession(sessionID, what) {
  return h.waitUntil(async () => (await svc.sessions()).find((s) => s.sessionID === sessionID && s.state === 'ended'),
    { timeout: 15000, what: `${what}: the service's record of the end` });
}

async function sentEnds(sessionID) {
  const conns = await svc.hosts(device.deviceID);
  return conns.flatMap((c) => c.messages.map((m) => m.message)).filter((m) => m?.sessionID === sessionID && END_TYPES.has(m.type));
}

async function press(name) {
  await h.waitUntil(() => a11y.press(name), { timeout: 15000, what: `the button "${name}"\n${agentProc.output().slice(-2000)}` });
}

async function showing(text, what = text) {
  await h.waitUntil(async () => (await a11y.texts()).includes(text),
    { timeout: 15000, what: `${what}\non screen: ${JSON.stringify(await a11y.texts())}` });
}

// Runs the first action of the showing object of that name that `pick` chooses among them.
async function pressAmong(name, pick) {
  const candidates = (await a11y.objects()).filter((o) => o.showing && o.name === name);
  const o = pick(candidates);
  assert.ok(o, `a "${name}" to press among ${candidates.length}`);
  const { stdout } = await run('gdbus', ['call', ...o.at, '--method', 'org.a11y.atspi.Action.DoAction', '0']);
  assert.match(stdout, /true/);
}

// Presses the first showing object of that name that is a control, not a label.
async function pressControl(name) {
  for (const o of (await a11y.objects()).filter((c) => c.showing && c.name === name)) {
    const { stdout } = await run('gdbus', ['call', ...o.at, '--method', 'org.a11y.atspi.Accessible.GetRoleName']);
    if (stdout.includes('label')) continue;
    await run('gdbus', ['call', ...o.at, '--method', 'org.a11y.atspi.Action.DoAction', '0']);
    return;
  }
  assert.fail(`no control named "${name}"`);
}

// Whether a showing object of that name is checked (AT-SPI state CHECKED, bit 4).
async function checked(name) {
  for (const o of (await a11y.objects()).filter((c) => c.showing && c.name === name)) {
    const { stdout } = await run('gdbus', ['call', ...o.at, '--method', 'org.a11y.atspi.Accessible.GetState']);
    if (Number(/\[(?:uint32 )?(\d+)/.exec(stdout)[1]) & (1 << 4)) return true;
  }
  return false;
}

// Each test starts its own agent; one left from a failed test would hold the computer's
// connection, so it is stopped first.
async function freshAgent(settings) {
  if (agentProc && !agentProc.proc.exitInfo) await agentProc.stop();
  agentProc = startAgent(settings);
  await agentConnection();
}

test('Pause ends the running session as "session.paused", refuses viewers until Resume', { skip, timeout: 150000 }, async () => {
  await freshAgent();
  const { viewer, sessionID } = await connectedViewer();
  await showing('Disconnect', 'the session card');
  await press('Pause');
  const state = await viewer.waitForPhase('ended');
  assert.deepEqual([state.endType, state.endSentence], ['session.paused', 'Remote access is paused on the computer.']);
  const ended = await serviceSession(sessionID, 'pause');
  assert.equal(ended.endType, 'session.paused');
  assert.deepEqual(await sentEnds(sessionID), [{ type: 'session.paused', sessionID }], 'the agent told the service');
  await showing('New sessions are blocked until you resume.', 'the paused card');
  await viewer.close();
  const stored = JSON.parse(readFileSync(path.join(home.XDG_CONFIG_HOME, 'Vorlan', 'settings.json'), 'utf8'));
  assert.equal(stored.remoteAccessPaused, true);

  // A viewer while paused is refused with the paused sentence, and no session starts.
  const refused = await h.openViewer(browser, svc, device.deviceID);
  const refusal = await refused.waitForPhase('ended', 20000);
  assert.deepEqual([refusal.endType, refusal.endSentence], ['session.paused', 'Remote access is paused on the computer.']);
  await refused.close();

  // Resume starts nothing by itself; the next viewer is accepted.
  await press('Resume');
  await showing('Ready to connect from another browser', 'the ready card after Resume');
  assert.equal((await svc.sessions()).filter((s) => s.state !== 'ended').length, 0);
  const next = await connectedViewer();
  await next.viewer.close();
  await agentProc.stop();
});

test('open at login writes and removes the autostart entry, and the row and switch follow it', { skip, timeout: 90000 }, async () => {
  await freshAgent();
  const entry = path.join(home.XDG_CONFIG_HOME, 'autostart', 'vorlan-agent.desktop');
  assert.equal(existsSync(entry), false);
  await showing('Not now', 'the open-at-login row');
  // Two rows offer "Turn on": keep reachable first, open at login below it.
  await pressAmong('Turn on', (all) => all.at(-1));
  await h.waitUntil(() => existsSync(entry), { timeout: 10000, what: `the autostart entry\n${agentProc.output().slice(-2000)}` });
  const text = readFileSync(entry, 'utf8');
  assert.match(text, /^\[Desktop Entry\]\nType=Application\nName=Vorlan\n/);
  assert.ok(text.includes(`Exec="${agent}"\n`), text);
  await h.waitUntil(async () => !(await a11y.texts()).includes('Not now'), { timeout: 10000, what: 'the row gone once enabled' });

  // The settings switch shows the entry; turning it off removes the file.
  await press('Settings');
  await showing('Replace sign-in key', 'the settings page');
  assert.equal(await checked('Open at login'), true);
  await pressControl('Open at login'); // the switch, not the row's title beside it
  await h.waitUntil(() => !existsSync(entry), { timeout: 10000, what: 'the autostart entry removed' });
  await h.waitUntil(async () => !(await checked('Open at login')), { timeout: 10000, what: 'the switch off' });
  await press('Done');
  await showing('Not now', 'the open-at-login row back');
  await agentProc.stop();
});

test('Quit in the tray panel ends a running session as "session.hostStopped" and exits', { skip: noTray, timeout: 120000 }, async () => {
  // A system tray at the top left of the screen, before the agent starts.
  const tray = h.launch('trayer', ['--edge', 'top', '--align', 'left', '--widthtype', 'pixel', '--width', '120',
    '--heighttype', 'pixel', '--height', '32', '--SetDockType', 'true', '--transparent', 'false'], { name: 'trayer', env: x.env });
  await h.waitUntil(async () => (await run('xdotool', ['search', '--class', 'trayer'], { env: x.env }).catch(() => ({ stdout: '' }))).stdout.trim(),
    { timeout: 10000, what: `trayer on screen\n${tray.output()}` });
  await freshAgent();
  assert.ok(!agentProc.output().includes('no system tray'), agentProc.output());
  const { viewer, sessionID } = await connectedViewer();

  // The tray icon is the first one in the tray: a click opens the panel, a window 300 pixels
  // wide below it, whose last row is Quit.
  const panel = async () => {
    const { stdout } = await run('xdotool', ['search', '--onlyvisible', '--name', '^Vorlan$'], { env: x.env }).catch(() => ({ stdout: '' }));
    for (const id of stdout.trim().split('\n').filter(Boolean)) {
      const info = (await run('xwininfo', ['-id', id], { env: x.env })).stdout;
      const num = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(info)[1]);
      if (num('Width') === 300) return { x: num('Absolute upper-left X'), y: num('Absolute upper-left Y'), height: num('Height') };
    }
    return null;
  };
  let opened = null;
  for (let attempt = 0; attempt < 3 && !opened; attempt++) {
    await run('xdotool', ['mousemove', '12', '16', 'click', '1'], { env: x.env });
    opened = await h.waitUntil(panel, { timeout: 5000, what: 'the tray panel' }).catch(() => null);
  }
  assert.ok(opened, `the tray panel opened\n${agentProc.output().slice(-2000)}`);
  assert.ok(opened.y >= 32, 'the panel opens below the tray');
  await new Promise((resolve) => setTimeout(resolve, 500));
  await h.xScreenshot(x.display, h.writeArtifact('tray-panel.png', Buffer.alloc(0)));

  // Quit, the last row, as the user clicks it.
  await run('xdotool', ['mousemove', String(opened.x + 60), String(opened.y + opened.height - 24), 'click', '1'], { env: x.env });
  const state = await viewer.waitForPhase('ended');
  assert.deepEqual([state.endType, state.endSentence], ['session.hostStopped', 'The computer ended the session.']);
  const ended = await serviceSession(sessionID, 'quit');
  assert.equal(ended.endType, 'session.hostStopped', 'the end came from the agent, not from its lost connection');
  assert.deepEqual(await sentEnds(sessionID), [{ type: 'session.hostStopped', sessionID }]);
  const exit = await h.waitUntil(() => agentProc.proc.exitInfo, { timeout: 15000, what: 'the agent to exit' });
  assert.deepEqual(exit, { code: 0, signal: null }, agentProc.output().slice(-3000));
  await viewer.close();
});
