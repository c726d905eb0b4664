// The link emulator (Tools/LinkEmulator) for node tests and benchmarks: starts the program in
// front of a UDP port and changes its settings while it runs.
//   const link = await startLinkEmulator({ binary, forwardPort });
//   await link.set('up', 'delay=20 rate=4000'); ... await link.stats(); link.stop();
import { spawn } from 'node:child_process';
import net from 'node:net';

export async function startLinkEmulator({ binary, forwardPort, forwardHost = '127.0.0.1', listenPort = 0 }) {
  const child = spawn(binary, ['--forward', `${forwardHost}:${forwardPort}`, '--listen', `127.0.0.1:${listenPort}`],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d.toString(); });
  const ready = await new Promise((resolve, reject) => {
    let buffered = '';
    const timer = setTimeout(() => reject(new Error(`the link emulator did not start: ${stderr}`)), 5000);
    child.stdout.on('data', (chunk) => {
      buffered += chunk.toString();
      const nl = buffered.indexOf('\n');
      if (nl < 0) return;
      clearTimeout(timer);
      try {
        resolve(JSON.parse(buffered.slice(0, nl)));
      } catch (err) {
        reject(err);
      }
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`the link emulator exited (${code}): ${stderr}`));
    });
  });
  const socket = net.connect(ready.control, '127.0.0.1');
  await new Promise((resolve, reject) => { socket.once('connect', resolve); socket.once('error', reject); });
  let pending = '';
  const waiting = [];
  socket.on('data', (chunk) => {
    pending += chunk.toString();
    let nl;
    while ((nl = pending.indexOf('\n')) >= 0) {
      const line = pending.slice(0, nl);
      pending = pending.slice(nl + 1);
      waiting.shift()?.(JSON.parse(line));
    }
  });
  const command = (line) => new Promise((resolve, reject) => {
    waiting.push((reply) => (reply.ok ? resolve(reply) : reject(new Error(`link emulator: ${reply.error}`))));
    socket.write(`${line}\n`);
  });
  return {
    port: ready.port,
    set: (direction, settings) => command(`set ${direction} ${settings}`),
    reset: (direction = 'both') => command(`reset ${direction}`),
    get: () => command('get'),
    stats: () => command('stats'),
    history: (direction = 'down', sinceMs = 0) => command(`history ${direction} ${sinceMs}`),
    stop: () => {
      socket.destroy();
      if (child.exitCode === null) child.kill('SIGTERM');
    },
  };
}
