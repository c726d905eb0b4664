// Self-update end to end: an installed bundle of the real agent, an update channel on the
// stand-in service with bundles, archives and manifests made and signed for the run, and the
// agent's own install script. In order: the agent is killed in the middle of a download (the
// installed bundle stays untouched and the next start cleans up); it then downloads a newer
// build, waits while a viewer is connected, installs it when the viewer leaves, and the new
// build starts with "--updated" and reports health; finally a build that cannot start is
// rolled back and the old agent starts with "--update-failed" and shows the summary.
// Skipped when no agent binary was built (VORLAN_AGENT names it).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, readdirSync, readFileSync, readlinkSync, renameSync, statSync, writeFileSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import * as h from './harness.mjs';

const agent = process.env.VORLAN_AGENT;
const buildDir = process.env.VORLAN_BUILD_DIR;
const keyDir = process.env.VORLAN_DEV_KEY_DIR;
const skip = agent && existsSync(agent) && buildDir && keyDir ? false : 'no agent binary';
const sign = buildDir && path.join(buildDir, 'Sources', 'CodeSignature', 'vorlan-sign');

let svc;
let x;
let device;
let browser;
let a11y;
let root;
let apps;
let site;
let home;
let first;

// Every process running from the test's Applications folder (agents and install scripts).
function ours() {
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let args;
    try {
      args = readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0').filter(Boolean);
    } catch {
      continue;
    }
    if (args.some((a) => a.startsWith(`${apps}/`))) found.push({ pid: Number(entry), args });
  }
  return found;
}
const agents = () => ours().filter((p) => p.args[0].endsWith('/bin/VorlanAgent'));

after(async () => {
  if (home && existsSync(stateFile('update.log'))) h.writeArtifact('update-script.log', readFileSync(stateFile('update.log')));
  if (first) h.writeArtifact('update-agent.log', first.output());
  for (const p of ours()) {
    try {
      process.kill(p.pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }
  await h.stopAll();
});

function makeBundle(out, version, build, archive) {
  execFileSync(path.join(h.repoRoot, 'scripts', 'make-bundle'), ['--build-dir', buildDir, '--key', path.join(keyDir, 'codesign.key'),
    '--out', out, '--version', version, '--build', String(build), ...(archive ? ['--archive', archive] : [])], { stdio: 'pipe' });
}

// Puts the archive on the channel and signs a manifest for it as "latest.json".
function publish(archive, version, build) {
  const folder = path.join(site, 'linux', 'production');
  mkdirSync(folder, { recursive: true });
  const name = `Vorlan-${version}.zip`;
  renameSync(archive, path.join(folder, name));
  const bytes = readFileSync(path.join(folder, name));
  const manifest = {
    version, build, minimumSystemVersion: '1', url: `https://localhost:8443/linux/production/${name}`,
    sha256: createHash('sha256').update(bytes).digest('hex'), size: bytes.length, channel: 'production',
  };
  const payload = path.join(root, `manifest-${build}.json`);
  writeFileSync(payload, JSON.stringify(manifest));
  execFileSync(sign, ['manifest', '--key', path.join(keyDir, 'update.key'), payload, path.join(folder, 'latest.json')]);
  return manifest;
}

// A digest of every path, mode, link target and file content below a folder.
function treeDigest(folder) {
  const hash = createHash('sha256');
  const walk = (dir) => {
    for (const name of readdirSync(dir).sort()) {
      const file = path.join(dir, name);
      const info = statSync(file, { throwIfNoEntry: false }) ?? { mode: 0 };
      const link = (() => { try { return readlinkSync(file); } catch { return null; } })();
      hash.update(`${path.relative(folder, file)}\0${info.mode}\0${link ?? ''}\0`);
      if (link === null && info.isDirectory?.()) walk(file);
      else if (link === null) hash.update(readFileSync(file));
    }
  };
  walk(folder);
  return hash.digest('hex');
}

const stagingFolders = () => readdirSync(apps).filter((n) => n.startsWith('.Vorlan.staging-'));
const installedVersion = () => JSON.parse(readFileSync(path.join(apps, 'Vorlan.app', 'Info.json'), 'utf8')).version;
const stateFile = (name) => path.join(home, '.local', 'share', 'Vorlan', name);
const read = (file) => (existsSync(file) ? readFileSync(file, 'utf8') : null);

function startInstalledAgent() {
  return h.startAgent({ binary: path.join(apps, 'Vorlan.app', 'bin', 'VorlanAgent'), display: x.display,
    env: { ...agentHome.env, ...a11y.env } });
}
let agentHome;

before(async () => {
  if (skip) return;
  root = h.tempDir('vorlan-update-e2e-');
  apps = path.join(root, 'Applications');
  site = path.join(root, 'site');
  makeBundle(path.join(apps, 'Vorlan.app'), '1.0.0', 100);
  makeBundle(path.join(root, 'build-200', 'Vorlan.app'), '2.0.0', 200, path.join(root, 'v2.zip'));
  publish(path.join(root, 'v2.zip'), '2.0.0', 200);

  const turn = await h.startCoturn({ port: 3478, tlsPort: 5349 });
  svc = await h.startService({ turn, apiPort: 8443, appPort: 8444, args: ['--update-dir', site] });
  x = await h.startXvfb();
  device = await svc.createDevice({ name: 'Update computer' });
  a11y = await h.startAccessibilityBus();
  agentHome = h.addedAgentHome({ deviceID: device.deviceID, token: device.deviceToken, email: svc.account.email,
    deviceName: 'Update computer' });
  home = agentHome.home;
  browser = await h.launchBrowser();
});

test('an agent killed in the middle of a download leaves the installed bundle untouched', { skip, timeout: 150000 }, async () => {
  const before = treeDigest(path.join(apps, 'Vorlan.app'));
  await svc.control('POST', '/updates/throttle', { bytesPerSecond: 100000 });
  const mark = await svc.mark();
  first = startInstalledAgent();
  // The first check comes at the first tick, a minute after start.
  await svc.waitForEvent((e) => e.kind === 'update.request' && e.path.endsWith('/latest.json'), { after: mark, timeout: 90000 });
  await svc.waitForEvent((e) => e.kind === 'update.request' && e.path.endsWith('.zip'), { after: mark, timeout: 20000 });
  await h.waitUntil(() => stagingFolders().length === 1, { timeout: 10000, what: 'the staging folder' });
  await new Promise((r) => setTimeout(r, 2000));
  process.kill(first.proc.child.pid, 'SIGKILL');
  await h.waitUntil(() => first.proc.exitInfo, { timeout: 10000, what: 'the agent to end' });
  await svc.waitForEvent({ kind: 'update.aborted' }, { after: mark, timeout: 10000 });
  assert.equal(treeDigest(path.join(apps, 'Vorlan.app')), before, 'the installed bundle is unchanged');
  execFileSync(sign, ['verify', '--public-key', readFileSync(path.join(keyDir, 'codesign.pub'), 'utf8').trim(),
    path.join(apps, 'Vorlan.app')]);
  assert.equal(existsSync(path.join(apps, '.Vorlan.next.app')), false, 'nothing was staged');
  await svc.control('POST', '/updates/throttle', { bytesPerSecond: 0 });
});

test('a newer signed build waits for the viewer to leave, installs and reports health', { skip, timeout: 300000 }, async () => {
  const mark = await svc.mark();
  const started = Date.now();
  first = startInstalledAgent();
  // The next start cleans up what the killed one left.
  await h.waitUntil(() => stagingFolders().length === 0, { timeout: 20000, what: `the staging folder removed\n${first.output()}` });
  await h.waitUntil(async () => (await svc.hosts(device.deviceID)).find((c) => c.open),
    { timeout: 20000, what: `the agent online\n${first.output()}` });
  const viewer = await h.openViewer(browser, svc, device.deviceID);
  await viewer.waitForPhase('connected', 30000);

  await svc.waitForEvent((e) => e.kind === 'update.served' && e.path.endsWith('.zip'), { after: mark, timeout: 90000 })
    .catch(async (e) => {
      // When the check came and how far the download got tell a late check from a slow download.
      const { events } = await svc.control('GET', `/events?after=${mark}`);
      const updates = events.filter((u) => u.kind.startsWith('update.')).map((u) => JSON.stringify(u));
      throw new Error(`${e.message}\nagent started at ${started}; update events:\n${updates.join('\n')}\n`
        + `${first.output()}\n${read(stateFile('update.log'))}`);
    });
  await h.waitUntil(() => existsSync(path.join(apps, '.Vorlan.next.app', 'CodeSignature.json')),
    { timeout: 30000, what: `the staged bundle\n${first.output()}` });
  // A tick passes with the viewer connected: no installation.
  await new Promise((r) => setTimeout(r, 65000));
  assert.equal(first.proc.exitInfo, null, `the agent keeps running during the session\n${first.output()}`);
  assert.equal(installedVersion(), '1.0.0');
  assert.equal((await viewer.state()).phase, 'connected');

  await viewer.close();
  await h.waitUntil(() => first.proc.exitInfo, { timeout: 90000, what: `the agent to quit for the update\n${first.output()}` });
  const quit = new Date().toISOString();
  assert.deepEqual(first.proc.exitInfo, { code: 0, signal: null }, first.output());
  await h.waitUntil(() => read(stateFile('update-health')) === '200',
    { timeout: 60000, what: `update-health (the agent quit at ${quit})\n${read(stateFile('update.log'))}\n${JSON.stringify(ours())}` });
  await h.waitUntil(() => /build 200 started and reported health/.test(read(stateFile('update.log')) ?? ''),
    { timeout: 20000, what: 'the script to confirm health' });
  assert.equal(installedVersion(), '2.0.0');
  const running = agents();
  assert.equal(running.length, 1, JSON.stringify(running));
  assert.deepEqual(running[0].args, [path.join(apps, 'Vorlan.app', 'bin', 'VorlanAgent'), '--updated']);
  assert.ok(existsSync(path.join(apps, '.Vorlan.previous.app')), 'the old bundle waits beside it');
  assert.equal(existsSync(path.join(apps, '.Vorlan.next.app')), false);
  assert.equal(statSync(stateFile('update.log')).mode & 0o777, 0o600);
});

test('a build that cannot start is rolled back and the old agent shows the summary', { skip, timeout: 300000 }, async () => {
  // Build 300's agent ends at once, so it never reports health.
  const broken = path.join(root, 'build-300', 'Vorlan.app');
  makeBundle(broken, '3.0.0', 300);
  writeFileSync(path.join(broken, 'bin', 'VorlanAgent'), '#!/bin/sh\nexit 3\n', { mode: 0o755 });
  execFileSync(sign, ['bundle', '--key', path.join(keyDir, 'codesign.key'), '--identifier', 'com.vorlan.app',
    '--team', 'VORLANDEV1', broken]);
  execFileSync('zip', ['-q', '-r', '-y', '-X', path.join(root, 'v3.zip'), 'Vorlan.app'], { cwd: path.dirname(broken) });
  publish(path.join(root, 'v3.zip'), '3.0.0', 300);

  await h.waitUntil(() => read(stateFile('update-failed')) !== null, { timeout: 150000, what: `update-failed\n${read(stateFile('update.log'))}` });
  assert.equal(read(stateFile('update-failed')), '300\n3.0.0\n');
  // The script writes the file after it put the old bundle back; the old agent deletes the
  // failed copy 10 seconds after it starts.
  assert.ok(existsSync(path.join(apps, '.Vorlan.failed.app')));
  await h.waitUntil(() => agents().find((p) => p.args.includes('--update-failed')),
    { timeout: 20000, what: `the old agent after the rollback\n${read(stateFile('update.log'))}` });
  assert.equal(installedVersion(), '2.0.0');
  const summary = "The update to 3.0.0 couldn't start, so Vorlan went back to 2.0.0.";
  await h.waitUntil(async () => (await a11y.texts()).includes(summary),
    { timeout: 30000, what: `the rollback summary in the window: ${JSON.stringify(await a11y.texts())}` });
});
