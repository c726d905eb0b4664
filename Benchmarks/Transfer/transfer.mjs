// File transfer benchmark: the real agent on Xvfb (with a window manager and a terminal that
// scrolls without pause, so the video always has new frames), the stand-in service, coturn and
// headless Chromium, all on loopback. Measures, in one run:
//   - the decoded video frame rate over a quiet stretch with no transfer;
//   - an upload of SIZE bytes in binary frames, its MB/s and the frame rate meanwhile;
//   - a download of SIZE bytes chosen in the agent's file chooser, its MB/s and the frame rate.
// MB is 10^6 bytes. Usage: node transfer.mjs <build directory> [size in MiB, default 64]
import { execFile } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import * as h from '../../Tests/EndToEnd/harness.mjs';

const execFileP = promisify(execFile);
const buildDir = path.resolve(process.argv[2] ?? 'build');
const size = Number(process.argv[3] ?? 64) * 1024 * 1024;
const agentBin = path.join(buildDir, 'Sources', 'VorlanAgent', 'App', 'VorlanAgent');

async function framesDecoded(viewer) {
  return (await viewer.connection()).framesDecoded;
}

// Frames decoded per second while `work` runs.
async function frameRateDuring(viewer, work) {
  const f0 = await framesDecoded(viewer);
  const t0 = performance.now();
  const result = await work();
  const seconds = (performance.now() - t0) / 1000;
  const fps = ((await framesDecoded(viewer)) - f0) / seconds;
  return { result, seconds, fps };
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
    const reply = await window.vorlan.uploadBytes('bench-upload.bin', window.benchBytes);
    return { reply, ms: performance.now() - t0 };
  }));

  const file = path.join(added.home, 'bench-download.bin');
  writeFileSync(file, randomBytes(size));
  const down = await frameRateDuring(viewer, async () => {
    const t0 = performance.now();
    await viewer.page.evaluate(() => window.vorlan.requestFile());
    const chooser = await h.waitUntil(async () => {
      const { stdout } = await execFileP('xdotool', ['search', '--onlyvisible', '--name', 'Send a file through Vorlan'], { env: xEnv }).catch(() => ({ stdout: '' }));
      return stdout.trim().split('\n').filter(Boolean).pop();
    }, { timeout: 10000, what: 'the file chooser' });
    await execFileP('xdotool', ['windowactivate', '--sync', chooser], { env: xEnv }).catch(() => {});
    await new Promise((r) => setTimeout(r, 300));
    await execFileP('xdotool', ['type', '--delay', '2', file], { env: xEnv });
    const offered = viewer.page.evaluate(() => window.vorlan.next('file-offer', 20000).then(() => performance.now()));
    await execFileP('xdotool', ['key', 'Return'], { env: xEnv });
    const offerAt = await offered;
    await viewer.page.waitForFunction(() => window.vorlan.downloads().length > 0, null, { timeout: 120000, polling: 200 });
    const doneAt = await viewer.page.evaluate(() => performance.now());
    const [d] = await viewer.page.evaluate(() => window.vorlan.downloads().map((x) => ({ name: x.name, size: x.size, error: x.error })));
    return { d, ms: doneAt - offerAt, choosing: performance.now() - t0 };
  });

  const mb = (bytes, ms) => (bytes / 1e6 / (ms / 1000)).toFixed(1);
  console.log(`file size ${size} bytes (${(size / 1e6).toFixed(1)} MB); loopback, relay only, shared machine`);
  console.log(`video without a transfer: ${quiet.fps.toFixed(1)} frames/s over ${quiet.seconds.toFixed(1)} s`);
  if (up.result.reply?.type !== 'file-saved') console.log(`upload failed: ${JSON.stringify(up.result.reply)}`);
  else console.log(`upload (binary frames): ${mb(size, up.result.ms)} MB/s in ${(up.result.ms / 1000).toFixed(2)} s; video ${up.fps.toFixed(1)} frames/s (${((up.fps / quiet.fps) * 100).toFixed(0)} %)`);
  if (down.result.d.error) console.log(`download failed: ${down.result.d.error}`);
  else console.log(`download (binary frames): ${mb(size, down.result.ms)} MB/s in ${(down.result.ms / 1000).toFixed(2)} s; video ${down.fps.toFixed(1)} frames/s over the whole download including the choice (${((down.fps / quiet.fps) * 100).toFixed(0)} %)`);
  await viewer.close();
  agent.stop?.();
}

main().catch((e) => {
  console.error(e);
  process.exitCode = 1;
}).finally(() => h.stopAll());
