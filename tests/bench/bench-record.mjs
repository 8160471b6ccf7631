// The Record view's figures (scripts/bench-record.sh runs it inside Xvfb): time from a
// click on the record button to the recording state on screen, cold (the recognizer
// loads) and warm; and the page's memory over a long recording with a segment every
// few seconds. Real sound server, the generated Whisper model, the fake LLM server.
// Prints tables; not a test, nothing is asserted.
import { readFileSync } from 'node:fs';

import { launchApp } from '../e2e/lib/app.mjs';
import { descendantsOf, exePath, pssKiB, rssKiB, sleep, waitFor } from '../e2e/lib/proc.mjs';
import { context, median } from './lib.mjs';

const CYCLES = Number(process.env.BENCH_START_CYCLES || 7);
const MINUTES = Number(process.env.BENCH_RECORD_MINUTES || 10);
const SEGMENT_EVERY_MS = 3000;
// The control: the same recording without speech, to tell the transcript's share of
// the page's growth from what polling and the engine's warm-up take anyway.
const SILENT = process.env.BENCH_SILENT === '1';

const mib = (kib) => (kib / 1024).toFixed(1);

// The status, once the button takes clicks again (a stop shows "ready" before it ends).
const settledStatus = (session) =>
  session.execute(`const b = document.querySelector('[data-testid="record-button"]');
    return b.disabled ? 'busy' : document.querySelector('[data-testid="status"]').dataset.status;`);

async function waitStatus(session, want, timeoutMs = 20000) {
  await waitFor(async () => (await settledStatus(session)) === want, { timeoutMs, intervalMs: 50, what: `status ${want}` });
}

// Clicks the button the way a user does and times, in the page, the click to the
// recording state in the DOM and to the next painted frame.
const CLICK_TIMED = `return new Promise((resolve) => {
  const b = document.querySelector('[data-testid="record-button"]');
  const s = document.querySelector('[data-testid="status"]');
  const t0 = performance.now();
  const obs = new MutationObserver(() => {
    if (s.dataset.status !== 'recording') return;
    obs.disconnect();
    const shown = performance.now() - t0;
    requestAnimationFrame(() => resolve({ shown, painted: performance.now() - t0 }));
  });
  obs.observe(s, { attributes: true });
  b.click();
});`;

async function startTimes(app) {
  const { session } = app;
  const rows = [];
  for (let i = 0; i < CYCLES; i++) {
    rows.push(await session.execute(CLICK_TIMED));
    await (await session.find('[data-testid="record-button"]')).click();
    await waitStatus(session, 'ready');
  }
  return rows;
}

/** User + system CPU seconds a process has used (clock ticks of 1/100 s). */
function cpuSeconds(pid) {
  try {
    const s = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const f = s.slice(s.lastIndexOf(')') + 2).split(' ');
    return (Number(f[11]) + Number(f[12])) / 100;
  } catch {
    return 0;
  }
}

function pageProcess(app) {
  return descendantsOf(app.pid).find((p) => exePath(p).endsWith('/WebKitWebProcess'));
}

async function sample(app, t0) {
  const web = pageProcess(app);
  const page = await app.session.execute(`return {
    nodes: document.getElementsByTagName('*').length,
    lines: document.querySelectorAll('[data-testid="transcript"] .line').length,
  };`);
  const transcript = await app.call('ASRService', 'GetTranscript');
  return {
    min: ((Date.now() - t0) / 60000).toFixed(1),
    webRss: rssKiB(web),
    webPss: pssKiB(web),
    uiRss: rssKiB(app.pid),
    webCpu: cpuSeconds(web),
    uiCpu: cpuSeconds(app.pid),
    segments: transcript.length,
    transcriptKiB: (JSON.stringify(transcript).length / 1024).toFixed(1),
    ...page,
  };
}

async function longRecording(app) {
  const { session, env } = app;
  const { speak } = env.servers.pulse;
  const { hello } = env.servers['speech-models'];
  await (await session.find('[data-testid="record-button"]')).click();
  await waitStatus(session, 'recording');
  const t0 = Date.now();
  const samples = [await sample(app, t0)];
  let nextSample = t0 + 60000;
  const end = t0 + MINUTES * 60000;
  for (let tick = t0; tick < end; tick += SEGMENT_EVERY_MS) {
    if (Date.now() < tick) await sleep(tick - Date.now());
    if (!SILENT) await speak(hello);
    if (Date.now() >= nextSample) {
      samples.push(await sample(app, t0));
      nextSample += 60000;
    }
  }
  await sleep(2000);
  samples.push(await sample(app, t0));
  await (await session.find('[data-testid="record-button"]')).click();
  if (!SILENT) {
    await waitFor(async () => (await session.findAll('[data-testid="result-title"]')).length > 0, {
      timeoutMs: 30000,
      what: 'the result card',
    });
  }
  await waitStatus(session, 'ready');
  await sleep(2000);
  const after = await sample(app, t0);
  after.min = `${after.min} (stopped)`;
  samples.push(after);
  return samples;
}

const ctx = context('bench-record');
try {
  const app = await launchApp(ctx, { servers: ['pulse', 'speech-models', 'fake-llm'] });
  const llm = app.env.servers['fake-llm'];
  const prefs = await app.call('PreferencesService', 'GetPreferences');
  await app.call('PreferencesService', 'SavePreferences', [
    {
      ...prefs,
      asrModelId: app.env.servers['speech-models'].modelId,
      ollamaUrl: llm.url,
      ollamaModel: llm.model,
      diarizationEnabled: false,
    },
  ]);

  const starts = await startTimes(app);
  console.log('\nClick to recording state (ms; first start loads the recognizer)');
  console.log('  run  in DOM  painted');
  starts.forEach((r, i) => console.log(`  ${String(i + 1).padStart(3)}  ${r.shown.toFixed(1).padStart(6)}  ${r.painted.toFixed(1).padStart(7)}`));
  const warm = starts.slice(1);
  console.log(`  warm median: ${median(warm.map((r) => r.shown)).toFixed(1)} in DOM, ${median(warm.map((r) => r.painted)).toFixed(1)} painted`);

  const samples = await longRecording(app);
  console.log(
    SILENT
      ? `\nPage memory over a ${MINUTES}-minute recording without speech (control)`
      : `\nPage memory over a ${MINUTES}-minute recording, a segment every ${SEGMENT_EVERY_MS / 1000} s`,
  );
  console.log('  minute            segments  transcript KiB  lines  DOM nodes  page RSS MiB  page PSS MiB  UI RSS MiB');
  for (const s of samples) {
    console.log(
      `  ${String(s.min).padEnd(16)}  ${String(s.segments).padStart(8)}  ${String(s.transcriptKiB).padStart(14)}  ${String(s.lines).padStart(5)}  ${String(s.nodes).padStart(9)}  ${mib(s.webRss).padStart(12)}  ${mib(s.webPss).padStart(12)}  ${mib(s.uiRss).padStart(10)}`,
    );
  }
  // Up to the last sample before the stop: the recording itself.
  const [first, last] = [samples[0], samples[samples.length - 2]];
  const wall = Number(last.min) * 60;
  const share = (a, b) => `${(((b - a) / wall) * 100).toFixed(1)} % of a core`;
  console.log(`  CPU while recording: page ${share(first.webCpu, last.webCpu)}, program ${share(first.uiCpu, last.uiCpu)}`);
} finally {
  await ctx.end();
}
