// Keep reachable with the real agent: in "always" mode and added to an account it holds a
// logind "sleep:idle" inhibitor while remote access runs, tells the service with
// "host.reachability", and lets go when it quits; while paused it holds nothing. No logind
// runs on test machines, so the inhibitor comes from a stand-in logind on a private system
// bus, seen with systemd-inhibit --list. Skipped when no agent binary was built.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { after, before, test } from 'node:test';
import * as h from './harness.mjs';
import { startFakeLogind } from './fake-logind.mjs';

const agent = process.env.VORLAN_AGENT;
const fakeLogind = process.env.VORLAN_FAKE_LOGIND;
const skip = agent && existsSync(agent) && fakeLogind && existsSync(fakeLogind) ? false : 'no agent or fake logind binary';

let svc;
let agentProc;
after(async () => {
  await h.stopAll();
  if (agentProc) h.writeArtifact('keep-reachable-agent.log', agentProc.output());
});

const LOCK = 'sleep:idle|Vorlan|Keep this computer reachable|block';

before(async () => {
  if (skip) return;
  svc = await h.startService({ apiPort: 8443, appPort: 8444 });
});

test('always mode holds the idle inhibitor while not paused and releases it on quit', { skip }, async () => {
  const logind = await startFakeLogind(fakeLogind);
  const x = await h.startXvfb({ desktop: true });
  const a11y = await h.startAccessibilityBus();
  const device = await svc.createDevice({ name: 'Reachable computer' });
  const { env } = h.addedAgentHome({
    deviceID: device.deviceID, token: device.deviceToken, email: svc.account.email,
    settings: { keepReachable: 'always', remoteAccessPaused: true },
  });
  const start = await svc.mark();
  const a = h.startAgent({ binary: agent, display: x.display, env: { ...env, ...a11y.env, ...logind.env } });
  agentProc = a.proc;

  // The next "host.reachability" after `after` whose "active" is `active` (the agent sends one
  // when its connection comes up and one on every change, so a repeat of the old state may
  // come first).
  const reachability = (after, active) => svc.waitForEvent(
    (e) => e.kind === 'host.message' && e.deviceID === device.deviceID && e.message?.type === 'host.reachability'
      && e.message.active === active,
    { after, timeout: 20000 });

  // Paused: nothing is held, and the service hears why.
  const paused = await reachability(start, false);
  assert.deepEqual(paused.message, { type: 'host.reachability', mode: 'always', active: false, lidClosed: false, reason: 'paused' });
  assert.ok(!logind.output().includes('inhibit '), logind.output());

  // Resumed: the inhibitor is held. No helper daemon is installed here, so the closed-lid
  // part waits for approval.
  const resumed = await svc.mark();
  await h.waitUntil(() => a11y.press('Resume'), { timeout: 15000, what: `the Resume button\n${a.output()}` });
  const active = await reachability(resumed, true);
  assert.deepEqual(active.message,
    { type: 'host.reachability', mode: 'always', active: true, lidClosed: false, reason: 'approval-needed' });
  assert.ok(logind.output().includes(`inhibit ${LOCK}\n`), logind.output());
  const listed = await logind.list();
  assert.match(listed, /Vorlan .* sleep:idle +Keep this computer reachable +block/, listed);

  // Quit: the lock goes with the agent.
  const info = await a.stop();
  assert.deepEqual(info, { code: 0, signal: null }, a.output());
  await h.waitUntil(() => logind.output().includes(`release ${LOCK}\n`), { timeout: 5000, what: 'the lock released' });
  assert.match(await logind.list(), /No inhibitors/);
});
