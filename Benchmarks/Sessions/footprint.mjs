// Sessions opened and closed one after another against one agent: its idle memory and threads
// after each, and the growth per session (least-squares slope after the first). Prints
// figures; asserts nothing.
//   node footprint.mjs <build directory>
// Environment: FOOTPRINT_SESSIONS (default 40); FOOTPRINT_HOLD_MS, how long each session stays
// open after its first frame (default 0); FOOTPRINT_WRAP, a command the agent runs
// under (e.g. "heaptrack -o /tmp/agent"): the readings are then the agent's own process, and
// the agent is asked to quit with SIGTERM at the end so that the tool can write its record;
// FOOTPRINT_LOG, a file for the agent's output; FOOTPRINT_SMAPS, a folder that receives the
// agent's /proc/<pid>/smaps after each session (smaps-<n>.txt, 0 before the first).
import { chmodSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import * as h from '../../Tests/EndToEnd/harness.mjs';
import { sessionsOneAfterAnother, startFootprintStack } from '../../Tests/EndToEnd/footprint.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const buildDir = path.resolve(process.argv[2] ?? path.join(h.repoRoot, 'build'));
const agentBin = path.join(buildDir, 'Sources', 'VorlanAgent', 'App', 'VorlanAgent');
const count = Number(process.env.FOOTPRINT_SESSIONS ?? 40);
const holdMs = Number(process.env.FOOTPRINT_HOLD_MS ?? 0);
const wrap = (process.env.FOOTPRINT_WRAP ?? '').split(' ').filter(Boolean);

function slope(points) {
  const n = points.length;
  if (n < 2) return 0;
  const mx = points.reduce((s, [x]) => s + x, 0) / n;
  const my = points.reduce((s, [, y]) => s + y, 0) / n;
  const num = points.reduce((s, [x, y]) => s + (x - mx) * (y - my), 0);
  const den = points.reduce((s, [x]) => s + (x - mx) ** 2, 0);
  return num / den;
}

// The agent started through a script that runs it under FOOTPRINT_WRAP.
function wrappedAgent() {
  const script = path.join(h.tempDir('vorlan-footprint-'), 'agent');
  const quoted = [...wrap, agentBin].map((a) => `'${a.replaceAll("'", "'\\''")}'`).join(' ');
  writeFileSync(script, `#!/bin/sh\nexec ${quoted} "$@"\n`);
  chmodSync(script, 0o755);
  return script;
}

// The agent's own process among the descendants of `pid` (itself included).
function agentProcess(pid) {
  const children = (p) => {
    try {
      return readFileSync(`/proc/${p}/task/${p}/children`, 'utf8').trim().split(/\s+/).filter(Boolean).map(Number);
    } catch {
      return [];
    }
  };
  const queue = [pid];
  while (queue.length) {
    const p = queue.shift();
    try {
      if (readFileSync(`/proc/${p}/comm`, 'utf8').trim() === 'VorlanAgent') return p;
    } catch {
      continue;
    }
    queue.push(...children(p));
  }
  return null;
}

// Each mapping's share of the agent's memory after session `i`, for telling which grew.
function keepSmaps(i, pid) {
  const dir = process.env.FOOTPRINT_SMAPS;
  if (!dir) return;
  mkdirSync(dir, { recursive: true });
  writeFileSync(path.join(dir, `smaps-${i}.txt`), readFileSync(`/proc/${pid}/smaps`, 'utf8'));
}

let stack;
try {
  stack = await startFootprintStack(wrap.length ? wrappedAgent() : agentBin, 'Footprint benchmark computer');
  let agent = stack.agent;
  if (wrap.length) {
    const pid = agentProcess(agent.proc.pid);
    if (!pid) throw new Error(`no agent process under ${wrap.join(' ')}`);
    agent = { ...agent, proc: { ...agent.proc, pid } };
  }
  keepSmaps(0, agent.proc.pid);
  const started = Date.now();
  const readings = await sessionsOneAfterAnother({
    browser: stack.browser, svc: stack.svc, deviceID: stack.device.deviceID, agent, count, holdMs,
    onSession: (i, r) => keepSmaps(i, agent.proc.pid) || console.log(`after session ${String(i).padStart(2)}: rss ${(r.rssKb / 1024).toFixed(1)} MB, anon ${(r.anonKb / 1024).toFixed(1)} MB, threads ${r.threads} (and ${r.pooled} of Qt's pool)`),
  });
  const idle = readings[0];
  const first = readings[1];
  const last = readings.at(-1);
  const later = readings.slice(1).map((r, i) => [i + 1, r]);
  console.log(`idle before any session: rss ${(idle.rssKb / 1024).toFixed(1)} MB, anon ${(idle.anonKb / 1024).toFixed(1)} MB, threads ${idle.threads}`);
  console.log(`after session 1 → after session ${count}: rss ${(first.rssKb / 1024).toFixed(1)} → ${(last.rssKb / 1024).toFixed(1)} MB, anon ${(first.anonKb / 1024).toFixed(1)} → ${(last.anonKb / 1024).toFixed(1)} MB, threads ${first.threads} → ${last.threads}`);
  console.log(`growth per session (slope over sessions 1-${count}): rss ${slope(later.map(([i, r]) => [i, r.rssKb])).toFixed(0)} kB, anon ${slope(later.map(([i, r]) => [i, r.anonKb])).toFixed(0)} kB`);
  console.log(`${count} sessions in ${((Date.now() - started) / 1000).toFixed(0)} s`);
  if (wrap.length) {
    // A clean quit, so that the tool under which the agent ran writes its record.
    process.kill(agent.proc.pid, 'SIGTERM');
    const until = Date.now() + 60000;
    while (!stack.agent.proc.exitInfo && Date.now() < until) await sleep(200);
    console.log(`agent under ${wrap[0]}: ${JSON.stringify(stack.agent.proc.exitInfo)}`);
  }
} finally {
  await h.stopAll();
  if (process.env.FOOTPRINT_LOG && stack) writeFileSync(process.env.FOOTPRINT_LOG, stack.agent.output());
}
