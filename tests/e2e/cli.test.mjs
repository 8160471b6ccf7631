// The command line a desktop's keyboard settings can bind: each action handed to the
// running Vesko (the launch ends at once with 0; 1 when it does not answer), or, with
// none running, Vesko started to do it.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';

import { launchApp } from './lib/app.mjs';
import { createTestEnv, startProgram } from './lib/env.mjs';
import { sleep, waitFor } from './lib/proc.mjs';
import { visibleVeskoWindows, waitForWindow } from './lib/x11.mjs';

const run = promisify(execFile);
const recording = async (app) => (await app.call('RecordingService', 'GetState')).recording;
const handedOver = async (env, args) => assert.deepEqual(await startProgram(env, { args }).waitExit(), { code: 0, signal: null });

test('--help lists the actions; an unknown option is refused with the usage', async (t) => {
  const env = await createTestEnv(t);
  const help = startProgram(env, { args: ['--help'] });
  assert.deepEqual(await help.waitExit(), { code: 0, signal: null });
  for (const option of ['--toggle-recording', '--start-recording', '--stop-recording', '--show']) {
    assert.match(help.stdout(), new RegExp(`  ${option} `));
  }
  const wrong = startProgram(env, { args: ['--record'] });
  assert.deepEqual(await wrong.waitExit(), { code: 2, signal: null });
  assert.match(wrong.stderr(), /^vesko: unknown option "--record"\n\nUsage: vesko/);
  assert.equal(existsSync(env.logPath), false, 'nothing started');
});

test('the running Vesko records on --toggle-recording and saves on --stop-recording', async (t) => {
  const app = await launchApp(t, { servers: ['pulse', 'speech-models'] });
  const { env } = app;
  const speech = env.servers['speech-models'];
  const prefs = await app.call('PreferencesService', 'GetPreferences');
  await app.call('PreferencesService', 'SavePreferences', [{ ...prefs, asrModelId: speech.modelId, diarizationEnabled: false }]);

  const toggle = startProgram(env, { args: ['--toggle-recording'] });
  assert.deepEqual(await toggle.waitExit(), { code: 0, signal: null });
  await waitFor(() => recording(app), { timeoutMs: 15000, what: 'the recording started' });
  await env.servers.pulse.speak(speech.hello);
  await waitFor(async () => (await app.call('RecordingService', 'GetTranscript'))?.length >= 1, {
    timeoutMs: 15000,
    what: 'a transcribed segment',
  });
  // A start while one runs is no second recording.
  assert.deepEqual(await startProgram(env, { args: ['--start-recording'] }).waitExit(), { code: 0, signal: null });

  const stop = startProgram(env, { args: ['--stop-recording'] });
  assert.deepEqual(await stop.waitExit(), { code: 0, signal: null });
  await waitFor(async () => !(await recording(app)), { timeoutMs: 15000, what: 'the stop' });
  const sessions = await app.call('SessionService', 'ListSessions', ['', '']);
  assert.equal(sessions.length, 1);
  const saved = await app.call('SessionService', 'GetSession', [sessions[0].id]);
  assert.deepEqual(saved.segments.map((s) => s.text), ['hello world']);
  assert.doesNotMatch(app.log(), /\[Hotkey\] (Start|Stop) recording error/);
});

// The running instance takes each hand-off in turn: a second that comes while the first
// one's start is still under way stops that recording, it is not dropped.
test('two --toggle-recording in a row: the first starts a recording, the second stops it into a saved session', async (t) => {
  const app = await launchApp(t, { servers: ['pulse', 'speech-models'] });
  const { env } = app;
  const prefs = await app.call('PreferencesService', 'GetPreferences');
  const speech = env.servers['speech-models'];
  await app.call('PreferencesService', 'SavePreferences', [{ ...prefs, asrModelId: speech.modelId, diarizationEnabled: false }]);

  await Promise.all([handedOver(env, ['--toggle-recording']), handedOver(env, ['--toggle-recording'])]);
  await waitFor(async () => !(await recording(app)) && (await app.call('SessionService', 'ListSessions', ['', ''])).length === 1, {
    timeoutMs: 20000,
    what: 'a recording started and stopped',
  });
  assert.equal((app.log().match(/\[ASR\] Transcription started, session: /g) ?? []).length, 1, app.log());
  assert.doesNotMatch(app.log(), /\[Hotkey\] (Start|Stop) recording error/);
});

test('--show shows the hidden window, and a shown one stays shown', async (t) => {
  const env = await createTestEnv(t);
  const first = startProgram(env);
  t.after(() => first.child.kill('SIGKILL'));
  await waitForWindow(first.pid);
  await waitFor(() => existsSync(env.logPath) && readFileSync(env.logPath, 'utf8').includes('[Hotkeys] Registered show/hide'), {
    what: 'the show/hide shortcut',
  });
  const shown = async () => (await visibleVeskoWindows(first.pid)).length === 1;
  await run('xdotool', ['key', 'ctrl+shift+n'], { timeout: 5000 });
  await waitFor(async () => !(await shown()), { timeoutMs: 5000, what: 'the window hidden' });

  await handedOver(env, ['--show']);
  await waitFor(shown, { timeoutMs: 5000, what: 'the window shown' });
  await handedOver(env, ['--show']);
  await sleep(1000); // a toggle would have hidden it by now
  assert.ok(await shown(), 'the window stays shown');
  first.child.kill('SIGTERM');
  assert.deepEqual(await first.waitExit(15000), { code: 0, signal: null });
});

// A first instance that hangs keeps its lock and its socket but never confirms: the
// launch must not end as if its action had been taken.
test('a running Vesko that does not answer: the launch ends with 1 and says why', async (t) => {
  const env = await createTestEnv(t);
  const first = startProgram(env);
  t.after(() => first.child.kill('SIGKILL'));
  await waitForWindow(first.pid);
  process.kill(first.pid, 'SIGSTOP');
  try {
    const late = startProgram(env, { args: ['--show'] });
    assert.deepEqual(await late.waitExit(15000), { code: 1, signal: null });
    assert.match(late.stderr(), /\[App\] Another instance is running but does not respond; end it \(or log out\) and start again/);
  } finally {
    process.kill(first.pid, 'SIGCONT');
  }
  // Going on again, it answers the next launch.
  await handedOver(env, ['--show']);
  first.child.kill('SIGTERM');
  assert.deepEqual(await first.waitExit(15000), { code: 0, signal: null });
});

for (const option of ['--start-recording', '--toggle-recording']) {
  test(`with none running, ${option} starts Vesko recording`, async (t) => {
    const env = await createTestEnv(t, { servers: ['pulse', 'speech-models'] });
    const speech = env.servers['speech-models'];
    mkdirSync(env.configDir, { recursive: true });
    writeFileSync(
      path.join(env.configDir, 'preferences.json'),
      JSON.stringify({ asrModelId: speech.modelId, diarizationEnabled: false, autoGenerateTitle: false }),
    );
    const first = startProgram(env, { args: [option] });
    t.after(() => first.child.kill('SIGKILL'));
    const sessionsDir = path.join(env.configDir, 'sessions');
    await waitFor(() => existsSync(sessionsDir) && readdirSync(sessionsDir).length === 1, {
      timeoutMs: 20000,
      what: 'a recording under way',
    });
    // It records: the session's audio grows past half a second of samples.
    const [id] = readdirSync(sessionsDir);
    const wav = path.join(sessionsDir, id, 'audio.wav');
    await waitFor(() => existsSync(wav) && statSync(wav).size > 44 + 16000, { what: 'the audio growing' });

    const stop = startProgram(env, { args: ['--stop-recording'] });
    assert.deepEqual(await stop.waitExit(), { code: 0, signal: null });
    await waitFor(() => existsSync(path.join(sessionsDir, id, 'session.json')), { timeoutMs: 15000, what: 'the saved session' });
    first.child.kill('SIGTERM');
    assert.deepEqual(await first.waitExit(15000), { code: 0, signal: null });
  });
}
