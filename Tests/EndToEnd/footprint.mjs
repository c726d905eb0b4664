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

// Resident, anonymous resident (kB) and thread counts of a process: `threads` without Qt's
// pooled ones, `pooled` those.
export function footprint(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = (key) => Number(new RegExp(`^${key}:\\s+(\\d+)`, 'm').exec(status)?.[1] ?? NaN);
  let threads = 0, pooled = 0;
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    let name = '';
    try {
      name = readFileSync(`/proc/${pid}/task/${task}/comm`, 'utf8').trim();
    } catch {
      continue;  // ended meanwhile
    }
    if (name === pooledThread) pooled += 1;
    else threads += 1;
  }
  return { rssKb: kb('VmRSS'), anonKb: kb('RssAnon'), threads, pooled };
}

// Waits until the agent's thread count is back at `threads` or below (its session's threads
// have ended), then until its memory stops moving; answers the settled footprint.
async function settle(pid, threads, { timeout = 20000 } = {}) {
  const until = Date.now() + timeout;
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
// the first being the agent before any session.
export async function sessionsOneAfterAnother({ browser, svc, deviceID, agent, count, onSession = () => {} }) {
  const pid = agent.proc.pid;
  const before = await settle(pid, Infinity);
  // A first session starts threads that stay for the process (GStreamer's and the SCTP
  // stack's timers): later sessions are waited for down to what the first left.
  let idleThreads = Infinity;
  const readings = [before];
  for (let i = 1; i <= count; i += 1) {
    const viewer = await h.openViewer(browser, svc, deviceID);
    await viewer.waitForPhase('connected', 30000).catch((e) => {
      throw new Error(`session ${i}: ${e.message}\nagent:\n${agent.output().slice(-3000)}`);
    });
    await viewer.waitForFrame(() => true, { timeout: 20000 }).catch((e) => {
      throw new Error(`session ${i}: ${e.message}\nagent:\n${agent.output().slice(-4000)}`);
    });
    await viewer.close();
    const after = await settle(pid, idleThreads);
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
