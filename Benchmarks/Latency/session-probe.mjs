// One agent, one session per codec asked for, at one screen size: time to the first readable
// frame after viewer-ready, the agent's CPU per thread with the screen unchanging, and its
// memory before, during and after each session. For finding what costs what; asserts nothing.
//
//   node session-probe.mjs <build directory>
// Environment: PROBE_CODECS ("H264/f400,VP9"; "auto" takes the agent's own choice),
// PROBE_SIZE ("1920x1080"), PROBE_IDLE_SECONDS (6), PROBE_LOG (file for the agent's output),
// PROBE_PERF (file prefix: a perf profile of the agent over each idle window), PROBE_TRIM (1:
// after each session, also the memory once gdb had the agent call malloc_trim), PROBE_WRAP (a
// command the agent runs under, e.g. "heaptrack -o /tmp/agent"), PROBE_UNMAP (1: the agent's
// windows unmapped before the first session), PROBE_AGENT_ENV ("K=V;K=V" for the agent),
// PROBE_SIGNAL (a signal sent to the agent after the last session).
import { createHash } from 'node:crypto';
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import * as h from '../../Tests/EndToEnd/harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const buildDir = path.resolve(process.argv[2] ?? path.join(h.repoRoot, 'build'));
const painterBin = path.join(buildDir, 'Benchmarks', 'Latency', 'latency_painter');
const agentBin = path.join(buildDir, 'Sources', 'VorlanAgent', 'App', 'VorlanAgent');
const readerScript = readFileSync(path.join(here, 'reader.js'), 'utf8');
const codecs = (process.env.PROBE_CODECS ?? 'H264/f400,VP9').split(',').map((c) => c.trim()).filter(Boolean);
const [width, height] = (process.env.PROBE_SIZE ?? '1920x1080').split('x').map(Number);
const idleMs = 1000 * Number(process.env.PROBE_IDLE_SECONDS ?? 6);
const clockTicks = 100;

const limit = setTimeout(async () => {
  console.log('probe: time limit reached, stopping');
  await h.stopAll();
  process.exit(1);
}, 240000);
limit.unref();

function threads(pid) {
  const out = new Map();
  for (const tid of readdirSync(`/proc/${pid}/task`)) {
    try {
      const stat = readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
      const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      out.set(tid, { name, ticks: Number(fields[11]) + Number(fields[12]) });
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

function memory(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = (k) => Number(new RegExp(`${k}:\\s+(\\d+)`).exec(status)?.[1] ?? 0) / 1024;
  return `rss ${kb('VmRSS').toFixed(0)} MB, peak ${kb('VmHWM').toFixed(0)} MB, threads ${readdirSync(`/proc/${pid}/task`).length}`;
}

function perThread(a, b, seconds) {
  const rows = [];
  let total = 0;
  for (const [tid, t] of b) {
    const d = t.ticks - (a.get(tid)?.ticks ?? 0);
    total += d;
    if (d > 0) rows.push([t.name, tid, (100 * d / clockTicks / seconds)]);
  }
  rows.sort((x, y) => y[2] - x[2]);
  return { total: 100 * total / clockTicks / seconds, rows };
}

async function main() {
  const turn = await h.startCoturn({ port: 3478, tlsPort: 5349 });
  const svc = await h.startService({ turn, apiPort: 8443, appPort: 8444 });
  const browser = await h.launchBrowser();
  const device = await svc.createDevice({ name: 'Probe' });
  const home = h.tempDir('vorlan-probe-home-');
  const config = path.join(home, '.config', 'Vorlan');
  mkdirSync(config, { recursive: true });
  writeFileSync(path.join(config, 'settings.json'), JSON.stringify({ deviceID: device.deviceID, deviceName: 'Probe', accountEmail: svc.account.email }));
  const credentials = path.join(home, '.local', 'share', 'Vorlan', 'credentials');
  mkdirSync(credentials, { recursive: true, mode: 0o700 });
  writeFileSync(path.join(credentials, createHash('sha256').update(`com.vorlan.app.device\0${device.deviceID}`).digest('hex')), device.deviceToken, { mode: 0o600 });

  const x = await h.startXvfb({ size: `${width}x${height}x24` });
  const painter = h.launch(painterBin, [], { name: 'latency_painter', env: x.env });
  await h.waitUntil(() => painter.output().includes('ready'), { timeout: 10000, what: 'the painter' });
  // PROBE_WRAP: a command the agent runs under, e.g. "heaptrack -o /tmp/agent".
  const wrap = process.env.PROBE_WRAP ? process.env.PROBE_WRAP.split(' ').filter(Boolean) : [];
  const agent = h.startAgent({
    binary: wrap.length ? h.which(wrap[0]) ?? wrap[0] : agentBin, args: wrap.length ? [...wrap.slice(1), agentBin] : [], display: x.display,
    env: { HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'), XDG_DATA_HOME: path.join(home, '.local', 'share'),
      XDG_CACHE_HOME: path.join(home, '.cache'), XDG_STATE_HOME: path.join(home, '.local', 'state'),
      ...Object.fromEntries((process.env.PROBE_AGENT_ENV ?? '').split(';').filter((kv) => kv.includes('=')).map((kv) => [kv.slice(0, kv.indexOf('=')), kv.slice(kv.indexOf('=') + 1)])) },
  });
  let pid = agent.proc.pid;
  try {
    await h.waitUntil(async () => (await svc.hosts(device.deviceID)).length > 0, { timeout: 30000, what: 'the agent online' });
    if (wrap.length) {
      // The agent itself, in the wrapper's process group.
      for (const entry of readdirSync('/proc')) {
        if (!/^\d+$/.test(entry)) continue;
        try {
          const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
          const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
          if (stat.includes('(VorlanAgent)') && Number(fields[2]) === agent.proc.pid) pid = Number(entry);
        } catch {
          // gone meanwhile
        }
      }
    }
    await sleep(1000);
    if (process.env.PROBE_UNMAP) {
      // The agent's window off the screen, as when it is hidden behind the tray: what the
      // session costs without the window's own painting.
      const unmap = h.launch('xdotool', ['search', '--pid', String(pid), 'windowunmap', '%@'], { name: 'xdotool', env: x.env });
      await unmap.exited;
    }
    console.log(`before any session: ${memory(pid)}`);
    const i0 = threads(pid);
    await sleep(3000);
    const pre = perThread(i0, threads(pid), 3);
    console.log(`  cpu without a session: ${pre.total.toFixed(2)} %`);
    for (const codec of codecs) {
      const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: width + 360, height: height + 120 } });
      await context.addInitScript({ content: readerScript });
      const page = await context.newPage();
      const q = new URLSearchParams({ device: device.deviceID });
      if (codec !== 'auto') q.set('codec', codec);
      await page.goto(`${svc.app}/signin?next=${encodeURIComponent(`/viewer?${q}`)}`);
      await page.fill('input[name=email]', svc.account.email);
      await page.fill('input[name=password]', svc.account.password);
      const mark = await svc.mark();
      await Promise.all([page.waitForURL((u) => u.pathname === '/viewer'), page.click('button[type=submit]')]);
      await page.waitForFunction(() => window.vorlan !== undefined && document.getElementById('video'));
      await page.evaluate(() => window.__latency.watchVideo(document.getElementById('video')));
      const announced = await svc.waitForEvent({ kind: 'session.announced', deviceID: device.deviceID }, { after: mark, timeout: 15000 });
      await page.evaluate((w) => { window.__latency.screenWidth = w; }, width);
      await page.waitForFunction(() => window.__latency.first !== null, null, { timeout: 20000 });
      const first = await page.evaluate(() => window.__latency.first);
      const summary = await page.evaluate(() => window.vorlan.connectionSummary()).catch(() => null);
      console.log(`\n== ${codec} (${summary?.codec?.mimeType} ${summary?.codec?.sdpFmtpLine ?? ''})`);
      console.log(`  first readable frame ${(first.shownMs - announced.at).toFixed(0)} ms after viewer-ready`);
      await sleep(2000);
      console.log(`  moving: ${memory(pid)}`);
      process.kill(painter.pid, 'SIGUSR1');
      await sleep(1500);
      const a = threads(pid);
      await page.evaluate(() => window.__latency.begin());
      // PROBE_PERF=<file>: a CPU profile of the agent over the idle window (perf, software clock).
      const perf = process.env.PROBE_PERF
        ? h.launch('perf', ['record', '-e', 'cpu-clock', '-F', '2000', '-g', '-p', String(pid), '-o', `${process.env.PROBE_PERF}.${codec.replace('/', '-')}`, '--', 'sleep', String(idleMs / 1000)], { name: 'perf' })
        : null;
      await sleep(idleMs);
      if (perf) await perf.exited;
      const b = threads(pid);
      const idle = await page.evaluate(() => window.__latency.take());
      const r = perThread(a, b, idleMs / 1000);
      console.log(`  idle screen: agent ${r.total.toFixed(2)} % of a core, ${idle.samples.length} frames shown in ${idleMs / 1000} s`);
      for (const [name, tid, pct] of r.rows) console.log(`    ${name.padEnd(18)} ${tid.padStart(8)} ${pct.toFixed(2)} %`);
      process.kill(painter.pid, 'SIGUSR2');
      await context.close();
      await h.waitUntil(async () => (await svc.sessions()).every((s) => s.state === 'ended'), { timeout: 8000, what: 'the session to end' }).catch(() => {});
      await sleep(2000);
      console.log(`  after the session: ${memory(pid)}`);
      console.log(`    threads: ${[...threads(pid).values()].map((t) => t.name).sort().join(', ')}`);
      if (process.env.PROBE_TRIM) {
        // What the allocator would hand back: malloc_trim(0) called from outside, through gdb.
        const gdb = h.launch('gdb', ['-p', String(pid), '-batch', '-ex', 'call (int)malloc_trim(0)'], { name: 'gdb' });
        await gdb.exited;
        console.log(`  after malloc_trim from outside: ${memory(pid)}`);
      }
      const e0 = threads(pid);
      await sleep(3000);
      console.log(`  cpu after the session: ${perThread(e0, threads(pid), 3).total.toFixed(2)} %`);
    }
    // PROBE_SIGNAL: a signal for the agent once the sessions are over (e.g. SIGUSR1 for
    // GStreamer's leak tracer with GST_LEAKS_TRACER_SIG set through PROBE_AGENT_ENV).
    if (process.env.PROBE_SIGNAL) {
      process.kill(pid, process.env.PROBE_SIGNAL);
      await sleep(1000);
    }
  } finally {
    if (process.env.PROBE_LOG) writeFileSync(process.env.PROBE_LOG, agent.output());
    await agent.stop();
  }
}

try {
  await main();
} catch (err) {
  console.log(`probe: ${err.stack ?? err.message}`);
  process.exitCode = 1;
} finally {
  await h.stopAll();
}
