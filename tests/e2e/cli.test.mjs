// The command line a desktop's keyboard settings can bind: each action handed to the
// running Vesko (the launch ends at once with 0), or, with none running, Vesko started
// to do it.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { launchApp } from './lib/app.mjs';
import { createTestEnv, startProgram } from './lib/env.mjs';
import { waitFor } from './lib/proc.mjs';

const recording = async (app) => (await app.call('RecordingService', 'GetState')).recording;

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

test('with none running, --start-recording starts Vesko recording', async (t) => {
  const env = await createTestEnv(t, { servers: ['pulse', 'speech-models'] });
  const speech = env.servers['speech-models'];
  mkdirSync(env.configDir, { recursive: true });
  writeFileSync(
    path.join(env.configDir, 'preferences.json'),
    JSON.stringify({ asrModelId: speech.modelId, diarizationEnabled: false, autoGenerateTitle: false }),
  );
  const first = startProgram(env, { args: ['--start-recording'] });
  t.after(() => first.child.kill('SIGKILL'));
  const sessionsDir = path.join(env.configDir, 'sessions');
  await waitFor(() => existsSync(sessionsDir) && readdirSync(sessionsDir).length === 1, {
    timeoutMs: 20000,
    what: 'a recording under way',
  });

  const stop = startProgram(env, { args: ['--stop-recording'] });
  assert.deepEqual(await stop.waitExit(), { code: 0, signal: null });
  const [id] = readdirSync(sessionsDir);
  await waitFor(() => existsSync(path.join(sessionsDir, id, 'session.json')), { timeoutMs: 15000, what: 'the saved session' });
  first.child.kill('SIGTERM');
  assert.deepEqual(await first.waitExit(15000), { code: 0, signal: null });
});
