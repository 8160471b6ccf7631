// A recording the program did not live to stop: killed outright (SIGKILL) or ended by
// Quit's forced exit while speech plays into the private sound server. The next start
// recovers the session: its segments, a duration of about the time recorded, a playable
// audio.wav of that length, "recovered": true, and it is listed like any other.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { launchApp } from './lib/app.mjs';
import { isAlive, sleep, waitFor } from './lib/proc.mjs';

/** The header of a 16-bit 16 kHz mono PCM file whose sizes match its length; its seconds. */
function wavSeconds(file) {
  const b = readFileSync(file);
  const size = statSync(file).size;
  assert.equal(b.toString('latin1', 0, 4), 'RIFF');
  assert.equal(b.toString('latin1', 8, 12), 'WAVE');
  assert.equal(b.readUInt16LE(20), 1, 'PCM');
  assert.equal(b.readUInt16LE(22), 1, 'mono');
  assert.equal(b.readUInt32LE(24), 16000, 'sample rate');
  assert.equal(b.readUInt16LE(34), 16, 'bits per sample');
  assert.equal(b.toString('latin1', 36, 40), 'data');
  assert.equal(b.readUInt32LE(4), size - 8, 'RIFF size');
  assert.equal(b.readUInt32LE(40), size - 44, 'data size');
  return (size - 44) / 2 / 16000;
}

const ends = [
  {
    name: 'killed outright',
    recordExit: false,
    async end(app) {
      process.kill(app.pid, 'SIGKILL');
    },
  },
  {
    name: "Quit's forced exit",
    recordExit: true,
    async end(app) {
      // A shutdown step that hangs: Quit gives up after 5 s and exits at once.
      await app.call('AutomationService', 'SetShutdownDelay', [20000]);
      await app.session.execute(`setTimeout(() => window.vesko.call('AutomationService', 'Quit', []).catch(() => {}), 20);`);
      await waitFor(() => !isAlive(app.pid), { timeoutMs: 15000, intervalMs: 20, what: 'the forced exit' });
      assert.ok(app.log().includes('[App] Shutdown timed out after 5s, forcing exit'));
    },
  },
];

for (const c of ends) {
  test(`a recording ${c.name} is recovered at the next start`, async (t) => {
    const app = await launchApp(t, { servers: ['pulse', 'speech-models'], recordExit: c.recordExit });
    const { env } = app;
    const speech = env.servers['speech-models'];
    const prefs = await app.call('PreferencesService', 'GetPreferences');
    await app.call('PreferencesService', 'SavePreferences', [
      { ...prefs, asrModelId: speech.modelId, diarizationEnabled: false, saveAudioEnabled: true },
    ]);

    const id = await app.call('ASRService', 'StartTranscription', ['en']);
    const started = Date.now();
    const sessionFile = path.join(env.configDir, 'sessions', id, 'session.json');
    await env.servers.pulse.speak(speech.sentence);
    // The segment reaches the session file while the recording runs.
    await waitFor(
      () => existsSync(sessionFile) && (JSON.parse(readFileSync(sessionFile, 'utf8')).segments ?? []).length > 0,
      { timeoutMs: 20000, what: 'a checkpointed segment' },
    );
    await sleep(1000);
    await c.end(app);
    const elapsed = (Date.now() - started) / 1000;
    await app.close();

    const again = await launchApp(t, { env });
    await again.waitForLog(`[Recording] Recovered session ${id}: `);
    const s = await again.call('SessionService', 'GetSession', [id]);
    t.diagnostic(`recorded ${elapsed.toFixed(2)} s before the end; recovered ${s.duration.toFixed(2)} s, ${s.segments.length} segments`);
    assert.equal(s.recovered, true);
    assert.ok(s.segments.length >= 1, 'segments kept');
    assert.ok(s.segments.some((seg) => /hello/i.test(seg.text)), JSON.stringify(s.segments));
    assert.ok(Math.abs(s.duration - elapsed) < 1.5, `duration ${s.duration} s, recorded for ${elapsed} s`);
    assert.equal(s.audioPath, path.join(env.configDir, 'sessions', id, 'audio.wav'));
    assert.ok(Math.abs(wavSeconds(s.audioPath) - s.duration) < 0.001);
    const listed = await again.call('SessionService', 'ListSessionSummaries', ['', '']);
    assert.ok(listed.some((l) => l.id === id), 'listed');
    assert.equal(await again.call('ASRService', 'IsTranscribing'), false);
    // Recovered once: the marker is gone.
    assert.equal(existsSync(path.join(env.configDir, 'sessions', id, '.recording')), false);
  });
}
