// Smoke test of the harness: it brings up coturn, the service, Xvfb with a desktop and
// Chromium, opens the viewer page, takes screenshots, and leaves no process behind.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, statSync } from 'node:fs';
import { after, test } from 'node:test';
import * as h from './harness.mjs';

after(h.stopAll);

test('the harness starts the stack, shows the viewer page and stops everything', async () => {
  const stack = await h.startStack({ desktop: true, browser: true });
  const pids = h.runningProcesses();
  assert.deepEqual(pids.map((p) => p.name).sort(), ['Xvfb', 'coturn', 'dev-service', 'openbox']);

  const device = await stack.svc.createDevice({ name: 'Smoke test computer' });
  const viewer = await h.openViewer(stack.browser, stack.svc, device.deviceID);
  // Nothing answers for this computer, so the page shows why.
  const state = await viewer.waitForPhase('ended');
  assert.equal(state.endReason, 'host-offline');
  assert.equal(await viewer.page.textContent('#end'), 'The computer is offline.');
  assert.equal(await viewer.page.textContent('#device-name'), 'Smoke test computer');

  const shot = h.writeArtifact('smoke-viewer.png', await viewer.page.screenshot());
  assert.ok(statSync(shot).size > 1000);
  const desktop = h.writeArtifact('smoke-desktop.png', Buffer.alloc(0));
  await h.xScreenshot(stack.x.display, desktop);
  assert.ok(statSync(desktop).size > 100);
  // What reaches the X server can be read back: pointer position and recorded events.
  const recorder = await h.startInputRecorder(stack.x.display, { geometry: '400x300+0+0' });
  execFileSync('xdotool', ['mousemove', '100', '120', 'click', '3', 'key', 'a'], { env: stack.x.env });
  const events = await h.waitUntil(() => {
    const e = recorder.events();
    return e.some((x) => x.type === 'KeyRelease') && e;
  }, { what: 'recorded X events' });
  const at = await h.pointerLocation(stack.x.display);
  assert.deepEqual([at.x, at.y, at.screen], [100, 120, 0]);
  assert.deepEqual(events.filter((e) => e.type !== 'MotionNotify').map((e) => [e.type, e.button ?? e.keysym, e.rootX, e.rootY]), [
    ['ButtonPress', 3, 100, 120], ['ButtonRelease', 3, 100, 120], ['KeyPress', 'a', 100, 120], ['KeyRelease', 'a', 100, 120],
  ]);

  pids.push(...h.runningProcesses().filter((p) => p.name === 'xev'));
  await h.stopAll();
  for (const p of pids) assert.equal(h.isAlive(p.pid), false, `${p.name} (${p.pid}) still runs`);
  assert.deepEqual(h.runningProcesses(), []);
  assert.equal(existsSync(stack.turn.dir), false, 'temporary folders are removed');
});
