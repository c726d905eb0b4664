// File transfer benchmark: the real agent on Xvfb (with a window manager and a terminal that
// scrolls without pause, so the video always has new frames), the stand-in service, coturn and
// headless Chromium, all on loopback. Measures, in one run:
//   - the decoded video frame rate over a quiet stretch with no transfer;
//   - an upload of SIZE bytes in binary frames, its MB/s and the frame rate meanwhile;
//   - a download of SIZE bytes chosen in the agent's file chooser, its MB/s and the frame rate.
// MB is 10^6 bytes. Usage: node transfer.mjs <build directory> [size in MiB, default 64]
// Also printed: the UDP sockets that dropped datagrams and their owners (on a busy machine,
// the relay's sockets overflow their receive buffers), to tell losses on the way from ours.
import { execFile } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, readdirSync, readFileSync, readlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import * as h from '../../Tests/EndToEnd/harness.mjs';

const execFileP = promisify(execFile);
const buildDir = path.resolve(process.argv[2] ?? 'build');
const size = Number(process.argv[3] ?? 64) * 1024 * 1024;
const agentBin = path.join(buildDir, 'Sources', 'VorlanAgent', 'App', 'VorlanAgent');

// The kernel's UDP counters of this network namespace: receive-buffer overflows are packets lost
// on the way (at the relay or at either end).
function udpCounters() {
  const lines = readFileSync('/proc/net/snmp', 'utf8').split('\n').filter((l) => l.startsWith('Udp:'));
  const [names, values] = lines.map((l) => l.split(/\s+/).slice(1));
  return Object.fromEntries(names.map((n, i) => [n, Number(values[i])]));
}

// UDP sockets of this namespace that dropped datagrams, with the program that owns each.
function droppingSockets() {
  const owners = new Map();
  for (const pid of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    let comm = '?';
    try {
      comm = readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
      for (const fd of readdirSync(`/proc/${pid}/fd`)) {
        const m = /^socket:\[(\d+)\]$/.exec(readlinkSync(`/proc/${pid}/fd/${fd}`));
        if (m) owners.set(m[1], comm);
      }
    } catch { /* gone or not ours to read */ }
  }
  return readFileSync('/proc/net/udp', 'utf8').split('\n').slice(1).filter(Boolean).map((l) => l.trim().split(/\s+/))
    .filter((f) => Number(f[12]) > 0)
    .map((f) => `${owners.get(f[9]) ?? '?'}:${parseInt(f[1].split(':')[1], 16)} ${f[12]}`);
}

// The relay threads the stand-in coturn runs with, read from the configuration it started with.
function turnThreads(turn) {
  const conf = readFileSync(path.join(turn.dir, 'turnserver.conf'), 'utf8');
  const n = /^relay-threads=(\d+)$/m.exec(conf)?.[1];
  return n === undefined ? 'a relay thread per CPU' : `${n} relay thread${n === '1' ? '' : 's'}`;
}

// Bytes each program moved over TCP to or from the relay's ports (3478, 5349), by `ss`: a leg
// that carries a transfer's megabytes there runs over TURN over TCP or TLS, not UDP.
async function relayTcpBytes() {
  const { stdout } = await execFileP('ss', ['-tnpiH', 'state', 'established', '( dport = :5349 or dport = :3478 )']).catch(() => ({ stdout: '' }));
  const bytes = {};
  let owner = null;
  for (const line of stdout.split('\n')) {
    const who = /users:\(\("([^"]+)"/.exec(line);
    if (who) { owner = who[1]; continue; }
    const sent = Number(/bytes_sent:(\d+)/.exec(line)?.[1] ?? 0);
    const received = Number(/bytes_received:(\d+)/.exec(line)?.[1] ?? 0);
    if (owner && (sent || received)) bytes[owner] = (bytes[owner] ?? 0) + sent + received;
  }
  return bytes;
}

function relayLegs(before, after, total) {
  const names = [...new Set([...Object.keys(before), ...Object.keys(after)])];
  const legs = names.map((n) => [n, (after[n] ?? 0) - (before[n] ?? 0)]).filter(([, b]) => b > 0)
    .map(([n, b]) => `${n} ${(b / 1e6).toFixed(1)} MB`);
  return `; over TCP to the relay: ${legs.join(', ') || 'nothing'} (the rest over UDP; ${(total / 1e6).toFixed(1)} MB moved)`;
}

async function framesDecoded(viewer) {
  return (await viewer.connection()).framesDecoded;
}

// Frames decoded per second while `work` runs.
async function frameRateDuring(viewer, work) {
  const u0 = udpCounters();
  const tcp0 = await relayTcpBytes();
  const f0 = await framesDecoded(viewer);
  const t0 = performance.now();
  const result = await work();
  const seconds = (performance.now() - t0) / 1000;
  const fps = ((await framesDecoded(viewer)) - f0) / seconds;
  const u1 = udpCounters();
  const tcp = [tcp0, await relayTcpBytes()];
  const drops = u1.RcvbufErrors - u0.RcvbufErrors;
  const sendDrops = u1.SndbufErrors - u0.SndbufErrors;
  const datagrams = u1.InDatagrams - u0.InDatagrams;
  return { result, seconds, fps, drops, sendDrops, datagrams, tcp };
}

async function main() {
  if (!existsSync(agentBin)) {
    console.log(`transfer: no agent at ${agentBin}`);
    return;
  }
  const turn = await h.startCoturn({ port: 3478, tlsPort: 5349 });
  const svc = await h.startService({ turn, apiPort: 8443, appPort: 8444 });
  const x = await h.startXvfb({ desktop: true });
  const xEnv = { ...process.env, DISPLAY: x.display };
  h.launch('xterm', ['-geometry', '220x70+0+0', '-e', 'bash', '-c', 'while :; do seq 1 200000; done'], { name: 'xterm', env: xEnv });
  const device = await svc.createDevice({ name: 'Transfer benchmark computer' });
  const added = h.addedAgentHome({ deviceID: device.deviceID, token: device.deviceToken, email: svc.account.email });
  const agent = h.startAgent({ binary: agentBin, display: x.display, env: added.env });
  await h.waitUntil(async () => (await svc.hosts(device.deviceID)).some((c) => c.open) || agent.proc.exitInfo,
    { timeout: 30000, what: 'the agent online' }).catch((e) => { throw new Error(`${e.message}\n${agent.output()}`); });
  if (agent.proc.exitInfo) throw new Error(`the agent exited: ${agent.output()}`);
  const browser = await h.launchBrowser();
  const viewer = await h.openViewer(browser, svc, device.deviceID, { viewport: { width: 2240, height: 1200 } });
  await viewer.waitForPhase('connected', 30000);
  await viewer.page.waitForFunction(() => window.vorlan.state.capabilities !== null && window.vorlan.channels()['kv.files.v1'] === 'open');
  await viewer.waitForFrame(() => true, { timeout: 20000 });
  await new Promise((r) => setTimeout(r, 3000)); // past the start-up ramp

  const quiet = await frameRateDuring(viewer, () => new Promise((r) => setTimeout(r, 5000)));

  await viewer.page.evaluate((n) => {
    window.benchBytes = new Uint8Array(n);
    crypto.getRandomValues(window.benchBytes.subarray(0, 65536));
    for (let i = 65536; i < n; i += 65536) window.benchBytes.copyWithin(i, 0, 65536);
  }, size);
  const up = await frameRateDuring(viewer, () => viewer.page.evaluate(async () => {
    const t0 = performance.now();
    const stalled = new Promise((r) => setTimeout(() => r({ type: 'timeout', message: 'no end of the upload within 180 s' }), 180000));
    const reply = await Promise.race([window.vorlan.uploadBytes('bench-upload.bin', window.benchBytes), stalled]);
    return { reply, ms: performance.now() - t0 };
  }));

  const file = path.join(added.home, 'bench-download.bin');
  writeFileSync(file, randomBytes(size));
  // The choice in the agent's file chooser comes first; the download is timed from the offer
  // to the moment the viewer holds the whole file ("file-complete" handled).
  await viewer.page.evaluate(() => window.vorlan.requestFile());
  const chooser = await h.waitUntil(async () => {
    const { stdout } = await execFileP('xdotool', ['search', '--onlyvisible', '--name', 'Send a file through Vorlan'], { env: xEnv }).catch(() => ({ stdout: '' }));
    return stdout.trim().split('\n').filter(Boolean).pop();
  }, { timeout: 30000, what: 'the file chooser' });
  await execFileP('xdotool', ['windowactivate', '--sync', chooser], { env: xEnv }).catch(() => {});
  await new Promise((r) => setTimeout(r, 300));
  await execFileP('xdotool', ['type', '--delay', '2', file], { env: xEnv });
  await viewer.page.evaluate(() => {
    window.benchOffered = window.vorlan.next('file-offer', 20000).then(() => performance.now());
    window.benchDone = window.vorlan.next('file-complete', 180000).then((m) => (m ? performance.now() : null));
  });
  await execFileP('xdotool', ['key', 'Return'], { env: xEnv });
  await viewer.page.evaluate(() => window.benchOffered);
  const down = await frameRateDuring(viewer, async () => {
    const [offerAt, doneAt] = await viewer.page.evaluate(async () => [await window.benchOffered, await window.benchDone]);
    return { ms: doneAt === null ? NaN : doneAt - offerAt };
  });
  const [d] = await viewer.page.evaluate(() => window.vorlan.downloads().map((x) => ({ size: x.size, error: x.error })));
  down.result.d = d ?? { error: 'no download arrived' };

  const mb = (bytes, ms) => (bytes / 1e6 / (ms / 1000)).toFixed(1);
  const buffers = readFileSync('/proc/sys/net/core/rmem_default', 'utf8').trim();
  const bufferCap = readFileSync('/proc/sys/net/core/rmem_max', 'utf8').trim();
  console.log(`file size ${size} bytes (${(size / 1e6).toFixed(1)} MB); loopback, relay only, shared machine; default UDP receive buffer ${buffers} bytes (at most ${bufferCap} on request); coturn with ${turnThreads(turn)} (Tools/DevService/start-coturn)`);
  const lost = (r) => `; UDP drops: ${r.drops} at receive buffers, ${r.sendDrops} at send buffers, of ${r.datagrams} datagrams received`;
  console.log(`video without a transfer: ${quiet.fps.toFixed(1)} frames/s over ${quiet.seconds.toFixed(1)} s${lost(quiet)}`);
  if (up.result.reply?.type !== 'file-saved') console.log(`upload failed: ${JSON.stringify(up.result.reply)}`);
  else console.log(`upload (binary frames): ${mb(size, up.result.ms)} MB/s in ${(up.result.ms / 1000).toFixed(2)} s; video ${up.fps.toFixed(1)} frames/s (${((up.fps / quiet.fps) * 100).toFixed(0)} %)${lost(up)}${relayLegs(...up.tcp, size)}`);
  if (down.result.d.error) console.log(`download failed: ${down.result.d.error}`);
  else console.log(`download (binary frames): ${mb(size, down.result.ms)} MB/s in ${(down.result.ms / 1000).toFixed(2)} s; video ${down.fps.toFixed(1)} frames/s (${((down.fps / quiet.fps) * 100).toFixed(0)} %)${lost(down)}${relayLegs(...down.tcp, size)}`);
  console.log(`sockets that dropped datagrams (program:port count): ${droppingSockets().join(', ') || 'none'}`);
  await viewer.close();
  agent.stop?.();
}

main().catch((e) => {
  console.error(e);
  process.exitCode = 1;
}).finally(() => h.stopAll());
