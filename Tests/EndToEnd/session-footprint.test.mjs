// 30 sessions opened and closed one after another: once each has ended, the idle agent is
// back at the footprint it had after the first, within 10 %, and keeps no thread of them.
// Skipped when no agent binary was built (VORLAN_AGENT names it).
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { after, before, test } from 'node:test';
import * as h from './harness.mjs';
import { sessionsOneAfterAnother, startFootprintStack } from './footprint.mjs';

after(h.stopAll);
const agent = process.env.VORLAN_AGENT;
const skip = agent && existsSync(agent) ? false : 'no agent binary';

let stack;
before(async () => {
  if (skip) return;
  stack = await startFootprintStack(agent, 'Footprint test computer');
});

// Each session is closed as soon as its first frame is decoded, before the relay has closed the
// allocations libnice dropped at gathering: what a short session leaves is measured too.
test('the idle agent returns to its footprint after each of 30 sessions', { skip, timeout: h.scaled(900000) }, async () => {
  const readings = await sessionsOneAfterAnother({ browser: stack.browser, svc: stack.svc,
    deviceID: stack.device.deviceID, agent: stack.agent, count: 30 });
  const [, first] = readings;
  const last = readings.at(-1);
  const table = readings.map((r, i) => `${i}: rss ${r.rssKb} kB, anon ${r.anonKb} kB, threads ${r.threads} (and ${r.pooled} of Qt's pool)`).join('\n');
  console.log(`after session 1: rss ${first.rssKb} kB, anon ${first.anonKb} kB; after session ${readings.length - 1}: rss ${last.rssKb} kB, anon ${last.anonKb} kB`);
  h.writeArtifact('session-footprint.txt', table);
  // The first session loads what every later one shares (encoder, GStreamer plugins): the
  // comparison starts after it.
  assert.ok(last.rssKb <= first.rssKb * 1.10, `resident memory grew: ${first.rssKb} → ${last.rssKb} kB\n${table}`);
  assert.ok(last.anonKb <= first.anonKb * 1.10, `anonymous memory grew: ${first.anonKb} → ${last.anonKb} kB\n${table}`);
  assert.ok(last.threads <= first.threads, `threads left behind: ${first.threads} → ${last.threads}\n${table}`);
  assert.equal(stack.agent.proc.exitInfo, null, stack.agent.output());
});
