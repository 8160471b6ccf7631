// The global shortcuts in the real program, pressed on the X display with xdotool while
// another window could have the focus: Ctrl+Shift+N hides and shows the window, a
// combination saved anew acts at once and one turned off not at all, and Ctrl+Space
// starts a recording on the real sound server and stops it into a saved session.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { test } from 'node:test';
import { promisify } from 'node:util';

import { launchApp } from './lib/app.mjs';
import { sleep, waitFor } from './lib/proc.mjs';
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

// Saved from the page as Settings saves it: the new combination acts at once, the old one
// no more, and one turned off acts not at all.
test('a changed shortcut is bound when saved, and one turned off does nothing', async (t) => {
  const app = await launchApp(t);
  await app.waitForLog('[Hotkeys] Registered show/hide: Ctrl+Shift+N');
  const shown = async () => (await visibleVeskoWindows(app.pid)).length === 1;
  const save = async (change) => {
    const prefs = await app.call('PreferencesService', 'GetPreferences');
    await app.call('PreferencesService', 'SavePreferences', [{ ...prefs, ...change }]);
  };

  await save({ showAppShortcut: 'Ctrl+Alt+H' });
  await app.waitForLog('[Hotkeys] Registered show/hide: Ctrl+Alt+H');
  await press('ctrl+shift+n');
  await sleep(500);
  assert.ok(await shown(), 'the old combination no longer hides the window');
  await press('ctrl+alt+h');
  await waitFor(async () => !(await shown()), { timeoutMs: 5000, what: 'the window hidden' });
  await press('ctrl+alt+h');
  await waitFor(shown, { timeoutMs: 5000, what: 'the window shown' });

  await save({ showAppShortcut: '' });
  await app.waitForLog('[Hotkeys] The show/hide shortcut is off');
  const status = await app.call('HotkeyService', 'GetShortcutStatus');
  assert.deepEqual(status.shortcuts.map((s) => s.id), ['toggle-recording']);
  await press('ctrl+alt+h');
  await sleep(500);
  assert.ok(await shown(), 'a shortcut turned off does nothing');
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

// The shortcut and the window see the same recording: the open Record view follows a
// recording started and stopped by Ctrl+Space, a page loaded mid-recording shows it, and
// the stop brings the title, summary and tags with no page involved.
test('Ctrl+Space with the Record view open: the view follows the recording, and the stop brings its title', async (t) => {
  const app = await launchApp(t, { servers: ['pulse', 'speech-models', 'fake-llm'] });
  const { session, env } = app;
  const speech = env.servers['speech-models'];
  const llm = env.servers['fake-llm'];
  const prefs = await app.call('PreferencesService', 'GetPreferences');
  await app.call('PreferencesService', 'SavePreferences', [
    { ...prefs, asrModelId: speech.modelId, diarizationEnabled: false, ollamaUrl: llm.url, ollamaModel: llm.model },
  ]);
  await app.waitForLog('[Hotkeys] Registered toggle-record: Ctrl+Space');
  const status = () => session.execute(`return document.querySelector('[data-testid="status"]').dataset.status;`);
  // When the back end said it started, and when the view showed it.
  await session.execute(`
    window.__shortcut = {};
    window.vesko.on('recording:started', () => { window.__shortcut.startedAt ??= performance.now(); });
    const s = document.querySelector('[data-testid="status"]');
    new MutationObserver(() => {
      if (s.dataset.status === 'recording') window.__shortcut.shownAt ??= performance.now();
    }).observe(s, { attributes: true });`);

  await press('ctrl+space');
  await waitFor(async () => (await status()) === 'recording', { timeoutMs: 15000, what: 'the view recording' });
  const { startedAt, shownAt } = await session.execute('return window.__shortcut;');
  t.diagnostic(`recording:started to the view recording: ${(shownAt - startedAt).toFixed(0)} ms`);
  assert.ok(shownAt - startedAt < 1000, `shown ${shownAt - startedAt} ms after the start`);

  // Two utterances, each its own segment: together long enough for a title.
  for (const n of [1, 2]) {
    await env.servers.pulse.speak(speech.hello);
    await waitFor(async () => (await app.call('RecordingService', 'GetTranscript'))?.length >= n, {
      timeoutMs: 15000,
      what: `transcribed segment ${n}`,
    });
  }

  // A page loaded now, as after a reload, shows the running recording and its lines.
  await session.execute('location.reload();');
  const lines = () => session.execute(`return [...document.querySelectorAll('[data-testid="transcript"] .line')].map((l) => l.textContent);`);
  await waitFor(async () => (await status().catch(() => null)) === 'recording', { timeoutMs: 10000, what: 'the reloaded view recording' });
  await waitFor(async () => (await lines()).length === 2, { timeoutMs: 5000, what: 'the lines so far' });
  assert.deepEqual(await lines(), ['hello world', 'hello world']);

  await press('ctrl+space');
  await waitFor(async () => (await status()) !== 'recording', { timeoutMs: 15000, what: 'the view stopped' });
  const title = await session.waitFor('[data-testid="result-title"]', { timeoutMs: 20000 });
  assert.equal(await session.execute('return arguments[0].textContent;', title), 'Fake Meeting Title');
  const [listed] = await app.call('SessionService', 'ListSessions', ['', '']);
  const saved = await app.call('SessionService', 'GetSession', [listed.id]);
  assert.equal(saved.title, 'Fake Meeting Title');
  assert.equal(saved.summary, '- First fake point\n- Second fake point');
  assert.deepEqual(saved.tags, ['fake', 'meeting']);
  assert.equal((await llm.requests('/api/chat')).length, 1);
  assert.doesNotMatch(app.log(), /\[Hotkey\] (Start|Stop) recording error/);
});
