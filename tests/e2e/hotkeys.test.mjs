// The global shortcuts in the real program, pressed on the X display with xdotool while
// another window could have the focus: Ctrl+Shift+N hides and shows the window, and
// Ctrl+Space starts a recording on the real sound server and stops it into a saved session.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { test } from 'node:test';
import { promisify } from 'node:util';

import { launchApp } from './lib/app.mjs';
import { waitFor } from './lib/proc.mjs';
import { visibleVeskoWindows } from './lib/x11.mjs';

const run = promisify(execFile);
const press = (keys) => run('xdotool', ['key', keys], { timeout: 5000 });

test('Ctrl+Shift+N hides the window and shows it again', async (t) => {
  const app = await launchApp(t);
  await app.waitForLog('[Hotkeys] Registered show/hide: Ctrl+Shift+N');
  assert.equal((await visibleVeskoWindows(app.pid)).length, 1);

  await press('ctrl+shift+n');
  await waitFor(async () => (await visibleVeskoWindows(app.pid)).length === 0, { timeoutMs: 5000, what: 'the window hidden' });
  await press('ctrl+shift+n');
  await waitFor(async () => (await visibleVeskoWindows(app.pid)).length === 1, { timeoutMs: 5000, what: 'the window shown' });
  // The page survived the trip and still answers.
  assert.equal(await app.call('ASRService', 'IsTranscribing'), false);
});

test('Ctrl+Space starts a recording with Num Lock on, and again stops it into a saved session', async (t) => {
  const app = await launchApp(t, { servers: ['pulse', 'speech-models'] });
  const { env } = app;
  const speech = env.servers['speech-models'];
  const prefs = await app.call('PreferencesService', 'GetPreferences');
  await app.call('PreferencesService', 'SavePreferences', [{ ...prefs, asrModelId: speech.modelId, diarizationEnabled: false }]);
  await app.waitForLog('[Hotkeys] Registered toggle-record: Ctrl+Space');

  await press('Num_Lock');
  t.after(() => press('Num_Lock').catch(() => {}));
  await press('ctrl+space');
  await waitFor(() => app.call('ASRService', 'IsTranscribing'), { timeoutMs: 15000, what: 'a running transcription' });
  await env.servers.pulse.speak(speech.hello);
  await waitFor(async () => (await app.call('ASRService', 'GetTranscript'))?.length >= 1, {
    timeoutMs: 15000,
    what: 'a transcribed segment',
  });

  await press('ctrl+space');
  await waitFor(async () => (await app.call('ASRService', 'IsTranscribing')) === false, { timeoutMs: 15000, what: 'the stop' });
  const sessions = await app.call('SessionService', 'ListSessions', ['', '']);
  assert.equal(sessions.length, 1);
  const saved = await app.call('SessionService', 'GetSession', [sessions[0].id]);
  assert.deepEqual(saved.segments.map((s) => s.text), ['hello world']);
  assert.doesNotMatch(app.log(), /\[Hotkey\] (Start|Stop) recording error/);
});
