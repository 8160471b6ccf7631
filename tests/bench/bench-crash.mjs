// Crash-safe recording figures (scripts/bench-crash.sh runs it inside Xvfb): a recording
// with speech every few seconds and system audio on is killed (SIGKILL) after
// BENCH_CRASH_MINUTES; the next start recovers it. Prints the audio and segments lost
// and the program's resident growth per recording hour (from the minute after the
// start to the kill). Not a test, nothing is asserted.
import path from 'node:path';

import { launchApp } from '../e2e/lib/app.mjs';
import { rssKiB, sleep, waitFor } from '../e2e/lib/proc.mjs';
import { context } from './lib.mjs';

const MINUTES = Number(process.env.BENCH_CRASH_MINUTES || 10);
const SPEAK_EVERY_MS = 4000;

const t = context('bench-crash');
try {
  const app = await launchApp(t, { servers: ['pulse', 'speech-models'] });
  const { env } = app;
  const speech = env.servers['speech-models'];
  const prefs = await app.call('PreferencesService', 'GetPreferences');
  await app.call('PreferencesService', 'SavePreferences', [
    { ...prefs, asrModelId: speech.modelId, diarizationEnabled: false, saveAudioEnabled: true, systemAudioEnabled: true },
  ]);

  const id = await app.call('ASRService', 'StartTranscription', ['en']);
  const started = Date.now();
  let speaking = true;
  const speaker = (async () => {
    while (speaking) {
      await env.servers.pulse.speak(speech.hello).catch(() => {});
      await sleep(SPEAK_EVERY_MS);
    }
  })();

  await sleep(60_000);
  const rssWarm = rssKiB(app.pid);
  const warmAt = Date.now();
  const endAt = started + MINUTES * 60_000;
  // Resident size every 30 s: the growth of the second half tells a plateau from a leak.
  const series = [[warmAt, rssWarm]];
  while (Date.now() < endAt) {
    await sleep(Math.min(30_000, Math.max(0, endAt - Date.now())));
    series.push([Date.now(), rssKiB(app.pid)]);
  }
  const rssEnd = rssKiB(app.pid);
  const seen = (await app.call('ASRService', 'GetTranscript')).length;
  process.kill(app.pid, 'SIGKILL');
  const elapsed = (Date.now() - started) / 1000;
  speaking = false;
  await speaker;
  await app.close();

  const again = await launchApp(t, { env });
  await again.waitForLog(`[Recording] Recovered session ${id}: `, { timeoutMs: 60_000 });
  const s = await again.call('SessionService', 'GetSession', [id]);
  const hours = (Date.now() - warmAt) / 3_600_000;
  const growth = (rssEnd - rssWarm) / 1024 / ((elapsed - (warmAt - started) / 1000) / 3600);
  console.log(`recording killed after ${elapsed.toFixed(1)} s (${MINUTES} min asked), session ${id}`);
  console.log(`audio lost:        ${(elapsed - s.duration).toFixed(2)} s (recovered ${s.duration.toFixed(2)} s, file ${path.basename(s.audioPath)})`);
  console.log(`segments lost:     ${seen - s.segments.length} (seen ${seen} before the kill, recovered ${s.segments.length})`);
  console.log(`resident memory:   ${(rssWarm / 1024).toFixed(1)} MiB after 1 min, ${(rssEnd / 1024).toFixed(1)} MiB at the kill`);
  console.log(`resident growth:   ${growth.toFixed(1)} MiB per recording hour (over ${(hours * 60).toFixed(1)} min)`);
  const [midT, midRss] = series[Math.floor(series.length / 2)];
  const [lastT, lastRss] = series[series.length - 1];
  const late = (lastRss - midRss) / 1024 / ((lastT - midT) / 3_600_000);
  console.log(`  second half only: ${late.toFixed(1)} MiB per recording hour`);
  console.log(`  samples (MiB):    ${series.map(([, k]) => (k / 1024).toFixed(1)).join(' ')}`);
  await again.close();
} finally {
  await t.end();
}
