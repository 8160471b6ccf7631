// The page's bridge calls during a recording (scripts/bench-record-calls.sh runs it inside
// Xvfb): the Record view's button starts a recording, speech plays every few seconds for
// BENCH_RECORD_SECONDS, the button stops it, and the count ends when the title is shown.
// Every call the page makes is counted by method, with the bytes of its replies; the bench
// itself calls nothing in that time. Prints a table; not a test, nothing is asserted.
import { launchApp } from '../e2e/lib/app.mjs';
import { sleep, waitFor } from '../e2e/lib/proc.mjs';
import { context } from './lib.mjs';

const SECONDS = Number(process.env.BENCH_RECORD_SECONDS || 60);
const SEGMENT_EVERY_MS = 3000;

// Wraps the message handler under window.vesko (the bridge object itself is frozen), so
// that each call is counted on its way out and its reply on its way back.
const COUNT_CALLS = `
  const handler = window.webkit.messageHandlers.vesko;
  const real = handler.postMessage.bind(handler);
  window.__calls = {};
  handler.postMessage = (text) => {
    const msg = JSON.parse(text);
    if (msg.kind !== 'call') return real(text);
    const c = (window.__calls[msg.service + '.' + msg.method] ??= { calls: 0, replyBytes: 0 });
    c.calls++;
    return real(text).then((reply) => {
      c.replyBytes += String(reply).length;
      return reply;
    });
  };`;

const ctx = context('bench-record-calls');
try {
  const app = await launchApp(ctx, { servers: ['pulse', 'speech-models', 'fake-llm'] });
  const { session, env } = app;
  const llm = env.servers['fake-llm'];
  const prefs = await app.call('PreferencesService', 'GetPreferences');
  await app.call('PreferencesService', 'SavePreferences', [
    { ...prefs, asrModelId: env.servers['speech-models'].modelId, ollamaUrl: llm.url, ollamaModel: llm.model, diarizationEnabled: false },
  ]);
  await session.execute(COUNT_CALLS);
  const status = () => session.execute(`return document.querySelector('[data-testid="status"]').dataset.status;`);

  await (await session.find('[data-testid="record-button"]')).click();
  await waitFor(async () => (await status()) === 'recording', { timeoutMs: 20000, what: 'the recording' });
  const t0 = Date.now();
  for (let tick = t0; tick < t0 + SECONDS * 1000; tick += SEGMENT_EVERY_MS) {
    if (Date.now() < tick) await sleep(tick - Date.now());
    await env.servers.pulse.speak(env.servers['speech-models'].hello);
  }
  const lines = await session.execute(`return document.querySelectorAll('[data-testid="transcript"] .line').length;`);
  await (await session.find('[data-testid="record-button"]')).click();
  await session.waitFor('[data-testid="result-title"]', { timeoutMs: 30000 });
  const calls = await session.execute('return window.__calls;');

  console.log(`\nThe page's bridge calls: a ${SECONDS} s recording with ${lines} transcript lines, from the click to the title`);
  console.log('  method                                  calls  reply KiB');
  let total = 0;
  let bytes = 0;
  for (const [method, c] of Object.entries(calls).sort((a, b) => b[1].calls - a[1].calls)) {
    console.log(`  ${method.padEnd(38)}  ${String(c.calls).padStart(5)}  ${(c.replyBytes / 1024).toFixed(1).padStart(9)}`);
    total += c.calls;
    bytes += c.replyBytes;
  }
  console.log(`  ${'all'.padEnd(38)}  ${String(total).padStart(5)}  ${(bytes / 1024).toFixed(1).padStart(9)}`);
} finally {
  await ctx.end();
}
