// Sessions opened and closed one after another against one agent, with the agent's memory
// and threads read from /proc once it is idle again after each. Shared by the footprint test
// and the footprint benchmark.
import { readFileSync, readdirSync } from 'node:fs';
import * as h from './harness.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Qt's global thread pool, which its raster paint engine uses whenever the window repaints
// (as it does when a session starts and ends): its threads end on their own after 30 s idle,
// so they are counted apart from the threads the agent's own work keeps.
const pooledThread = 'Thread (pooled)';
// The helper on which a closed connection's pipeline is torn down: a session has ended once
// none is left.
const teardownThread = 'vorlan-teardown';

// Resident, anonymous resident (kB) and thread counts of a process: `threads` without Qt's
// pooled ones, `pooled` those.
export function footprint(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = (key) => Number(new RegExp(`^${key}:\\s+(\\d+)`, 'm').exec(status)?.[1] ?? NaN);
  let threads = 0, pooled = 0, teardowns = 0;
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    let name = '';
    try {
      name = readFileSync(`/proc/${pid}/task/${task}/comm`, 'utf8').trim();
    } catch {
      continue;  // ended meanwhile
    }
    if (name === pooledThread) pooled += 1;
    else threads += 1;
    if (name === teardownThread) teardowns += 1;
  }
  return { rssKb: kb('VmRSS'), anonKb: kb('RssAnon'), threads, pooled, teardowns };
}

// The last line the agent logged for a session's end ("Vorlan session <id> session.<end>"),
// or null; each session has its own id.
const lastSessionEnd = (output) => output.match(/^Vorlan session \S+ session\.(?!started\b)\w+/gm)?.at(-1) ?? null;

// Waits until the agent has ended its session (`ended` is true once it logged the end), its
// teardown has finished and its thread count is back at `threads` or below, then until its
// memory stops moving; answers the settled footprint.
async function settle(pid, threads, { ended = null, timeout = 20000 } = {}) {
  const until = Date.now() + timeout;
  while (ended && Date.now() < until && !ended()) await sleep(50);
  // The teardown's helper starts right after the end is logged and lives for a few seconds.
  let seen = !ended;
  for (const start = Date.now(); Date.now() < until && !seen && Date.now() - start < 3000;) {
    seen = footprint(pid).teardowns > 0;
    if (!seen) await sleep(50);
  }
  while (Date.now() < until && footprint(pid).teardowns > 0) await sleep(100);
  if (threads === Infinity) {
    // Not known yet: until the thread count has not changed for two seconds.
    let count = footprint(pid).threads;
    let since = Date.now();
    while (Date.now() < until && Date.now() - since < 2000) {
      await sleep(100);
      const now = footprint(pid).threads;
      if (now !== count) [count, since] = [now, Date.now()];
    }
  }
  while (Date.now() < until && footprint(pid).threads > threads) await sleep(100);
  let last = footprint(pid);
  for (let i = 0; i < 20; i += 1) {
    await sleep(250);
    const now = footprint(pid);
    if (Math.abs(now.rssKb - last.rssKb) < 256) return now;
    last = now;
  }
  return last;
}

// Opens `count` sessions, each until a frame is decoded, closes it and reads the agent's idle
// footprint; calls onSession(index, footprint) after each. Answers the list of footprints,
// the first being the agent before any session. `holdMs` keeps each session open that much
// longer after its first frame.
export async function sessionsOneAfterAnother({ browser, svc, deviceID, agent, count, holdMs = 0, onSession = () => {} }) {
  const pid = agent.proc.pid;
  const before = await settle(pid, Infinity);
  // A first session starts threads that stay for the process (GStreamer's and the SCTP
  // stack's timers): later sessions are waited for down to what the first left.
  let idleThreads = Infinity;
  const readings = [before];
  for (let i = 1; i <= count; i += 1) {
    const viewer = await h.openViewer(browser, svc, deviceID);
    await viewer.waitForPhase('connected', 30000).catch(async (e) => {
      const state = await viewer.state().catch(() => ({}));
      throw new Error(`session ${i}: ${e.message}\nviewer: ${JSON.stringify(state).slice(0, 2000)}\nagent:\n${agent.output().slice(-3000)}`);
    });
    await viewer.waitForFrame(() => true, { timeout: 20000 }).catch((e) => {
      throw new Error(`session ${i}: ${e.message}\nagent:\n${agent.output().slice(-4000)}`);
    });
    if (holdMs) await sleep(holdMs);
    const endBefore = lastSessionEnd(agent.output());
    await viewer.close();
    const after = await settle(pid, idleThreads, { ended: () => lastSessionEnd(agent.output()) !== endBefore });
    if (i === 1) idleThreads = after.threads;
    readings.push(after);
    onSession(i, after);
  }
  return readings;
}

export function startFootprintStack(agentBinary, name) {
  return (async () => {
    const svc = await h.startFixedService();
    const x = await h.startXvfb();
    const { device, agent } = await h.startAddedAgent({ svc, binary: agentBinary, display: x.display, name });
    const browser = await h.launchBrowser();
    return { svc, x, device, agent, browser };
  })();
}
