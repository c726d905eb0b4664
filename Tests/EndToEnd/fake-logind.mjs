// logind's inhibitor locks on a private system bus, for machines where no logind runs: a
// dbus-daemon of our own and the fake logind program (Tests/Support/FakeLogind) on it.
// Processes started here go through the harness, so stopAll() ends them.
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import * as h from './harness.mjs';

const execFileP = promisify(execFile);

export async function startFakeLogind(binary) {
  const dir = h.tempDir('vorlan-system-bus-');
  const env = { PATH: process.env.PATH, HOME: dir, XDG_RUNTIME_DIR: dir };
  const bus = h.launch('dbus-daemon', ['--session', '--nofork', '--nosyslog', '--print-address=1'], { name: 'system-bus', env });
  const address = await h.waitUntil(() => /^(unix:\S+)$/m.exec(bus.output())?.[1] ?? (bus.exitInfo && 'exited'),
    { timeout: 10000, what: 'the private system bus' });
  if (address === 'exited') throw new Error(`dbus-daemon exited:\n${bus.output()}`);
  const busEnv = { DBUS_SYSTEM_BUS_ADDRESS: address };
  const logind = h.launch(binary, [], { name: 'fake-logind', env: { ...env, ...busEnv } });
  await h.waitUntil(() => logind.output().includes('ready\n') || logind.exitInfo,
    { timeout: 10000, what: 'the fake logind' });
  if (logind.exitInfo) throw new Error(`fake logind exited:\n${logind.output()}`);
  // What `systemd-inhibit --list` shows on this bus.
  const list = async () => (await execFileP('systemd-inhibit', ['--list', '--no-pager'],
    { env: { ...process.env, ...busEnv }, timeout: 5000 })).stdout;
  return { env: busEnv, output: () => logind.output(), list };
}
