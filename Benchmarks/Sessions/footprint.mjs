// Sessions opened and closed one after another against one agent: its idle memory and threads
// after each, and the growth per session (least-squares slope after the first). Prints
// figures; asserts nothing.
//   node footprint.mjs <build directory>     (FOOTPRINT_SESSIONS, default 40)
import path from 'node:path';
import * as h from '../../Tests/EndToEnd/harness.mjs';
import { sessionsOneAfterAnother, startFootprintStack } from '../../Tests/EndToEnd/footprint.mjs';

const buildDir = path.resolve(process.argv[2] ?? path.join(h.repoRoot, 'build'));
const agentBin = path.join(buildDir, 'Sources', 'VorlanAgent', 'App', 'VorlanAgent');
const count = Number(process.env.FOOTPRINT_SESSIONS ?? 40);

function slope(points) {
  const n = points.length;
  if (n < 2) return 0;
  const mx = points.reduce((s, [x]) => s + x, 0) / n;
  const my = points.reduce((s, [, y]) => s + y, 0) / n;
  const num = points.reduce((s, [x, y]) => s + (x - mx) * (y - my), 0);
  const den = points.reduce((s, [x]) => s + (x - mx) ** 2, 0);
  return num / den;
}

try {
  const stack = await startFootprintStack(agentBin, 'Footprint benchmark computer');
  const started = Date.now();
  const readings = await sessionsOneAfterAnother({
    browser: stack.browser, svc: stack.svc, deviceID: stack.device.deviceID, agent: stack.agent, count,
    onSession: (i, r) => console.log(`after session ${String(i).padStart(2)}: rss ${(r.rssKb / 1024).toFixed(1)} MB, anon ${(r.anonKb / 1024).toFixed(1)} MB, threads ${r.threads} (and ${r.pooled} of Qt's pool)`),
  });
  const idle = readings[0];
  const first = readings[1];
  const last = readings.at(-1);
  const later = readings.slice(1).map((r, i) => [i + 1, r]);
  console.log(`idle before any session: rss ${(idle.rssKb / 1024).toFixed(1)} MB, anon ${(idle.anonKb / 1024).toFixed(1)} MB, threads ${idle.threads}`);
  console.log(`after session 1 → after session ${count}: rss ${(first.rssKb / 1024).toFixed(1)} → ${(last.rssKb / 1024).toFixed(1)} MB, anon ${(first.anonKb / 1024).toFixed(1)} → ${(last.anonKb / 1024).toFixed(1)} MB, threads ${first.threads} → ${last.threads}`);
  console.log(`growth per session (slope over sessions 1-${count}): rss ${slope(later.map(([i, r]) => [i, r.rssKb])).toFixed(0)} kB, anon ${slope(later.map(([i, r]) => [i, r.anonKb])).toFixed(0)} kB`);
  console.log(`${count} sessions in ${((Date.now() - started) / 1000).toFixed(0)} s`);
} finally {
  await h.stopAll();
}
