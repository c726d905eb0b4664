// The agent under the harness: it starts on a private X display against the stand-in service,
// shows its window, stays off the signalling socket while not added to an account, and ends
// cleanly on SIGTERM. Skipped when no agent binary was built (VORLAN_AGENT names it).
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync } from 'node:fs';
import { promisify } from 'node:util';
import { after, test } from 'node:test';
import * as h from './harness.mjs';

after(h.stopAll);
const agent = process.env.VORLAN_AGENT;
const built = Boolean(agent && existsSync(agent));

test('the agent starts, shows its window, and stops on SIGTERM', { skip: built ? false : 'no agent binary' }, async () => {
  const stack = await h.startStack({ agent, desktop: true });
  const windows = await h.waitUntil(async () => {
    const { stdout } = await promisify(execFile)('xwininfo', ['-root', '-tree'], { env: stack.x.env });
    return stdout.includes('"Vorlan"') && stdout;
  }, { timeout: 15000, what: 'the agent window' });
  assert.ok(windows);
  await h.xScreenshot(stack.x.display, h.writeArtifact('agent-start.png', Buffer.alloc(0)));
  assert.equal(stack.agent.proc.exitInfo, null, stack.agent.output());
  assert.deepEqual(await stack.svc.hosts(), [], 'not added to an account: no signalling connection');
  const info = await stack.agent.stop();
  assert.deepEqual(info, { code: 0, signal: null }, stack.agent.output());
});
