// The Record view in the real window: the round button starts a recording on the real
// sound server with a real recognizer, the transcript and duration grow, and a stop
// brings the title, summary and tags from the language model into the result card and
// into the saved session; with speaker detection on, two voices become two speaker
// groups once the generated speaker models have run.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { launchApp } from './lib/app.mjs';
import { firstRunModel } from './lib/env.mjs';
import { sleep, waitFor } from './lib/proc.mjs';

const BUTTON = '[data-testid="record-button"]';
const STATUS = '[data-testid="status"]';

/** Points the running program at the installed test model and, if given, the fake LLM server. */
async function usePreferences(app, changes) {
  const prefs = await app.call('PreferencesService', 'GetPreferences');
  await app.call('PreferencesService', 'SavePreferences', [{ ...prefs, ...changes }]);
}

function viewState(session) {
  return session.execute(`
    const b = document.querySelector('${BUTTON}');
    const s = document.querySelector('${STATUS}');
    return {
      pressed: b.getAttribute('aria-pressed'),
      disabled: b.disabled,
      status: s.dataset.status,
      statusText: s.textContent.trim(),
      duration: document.querySelector('[data-testid="duration"]')?.textContent ?? null,
      levelBar: document.querySelector('[data-testid="level-bar"]') !== null,
      lines: [...document.querySelectorAll('[data-testid="transcript"] .line')].map((l) => l.textContent),
    };`);
}

function waitForView(session, pred, what, timeoutMs = 15000) {
  return waitFor(
    async () => {
      const v = await viewState(session);
      return pred(v) ? v : null;
    },
    { timeoutMs, intervalMs: 100, what },
  );
}

test('a recording: the transcript and duration grow, and a stop shows and saves the generated title, summary and tags', async (t) => {
  const app = await launchApp(t, { servers: ['pulse', 'speech-models', 'fake-llm'] });
  const { session, env } = app;
  const { speak } = env.servers.pulse;
  const speech = env.servers['speech-models'];
  const llm = env.servers['fake-llm'];
  await usePreferences(app, {
    asrModelId: speech.modelId,
    ollamaUrl: llm.url,
    ollamaModel: llm.model,
    diarizationEnabled: false,
  });

  const idle = await viewState(session);
  assert.deepEqual(
    { pressed: idle.pressed, disabled: idle.disabled, status: idle.status, levelBar: idle.levelBar },
    { pressed: 'false', disabled: false, status: 'ready', levelBar: false },
  );
  await app.screenshot('record-idle');

  // Times the page itself takes from the click to showing the recording state.
  await session.execute(`
    const b = document.querySelector('${BUTTON}');
    const s = document.querySelector('${STATUS}');
    window.__rec = {};
    b.addEventListener('click', () => { window.__rec.clickAt ??= performance.now(); }, { capture: true, once: true });
    new MutationObserver((_, obs) => {
      if (s.dataset.status === 'recording') { window.__rec.shownAt = performance.now(); obs.disconnect(); }
    }).observe(s, { attributes: true });`);
  await (await session.find(BUTTON)).click();
  await waitForView(session, (v) => v.status === 'recording', 'the recording state');
  const timing = await session.execute('return window.__rec;');
  const clickToRecordingMs = timing.shownAt - timing.clickAt;
  t.diagnostic(`click to recording state shown: ${clickToRecordingMs.toFixed(1)} ms`);

  const started = await viewState(session);
  assert.equal(started.pressed, 'true');
  assert.equal(started.levelBar, true);
  assert.match(started.duration, /^\d\d:\d\d$/);

  // Two utterances, each its own segment: together they pass the length needed for generation.
  await speak(speech.hello);
  const one = await waitForView(session, (v) => v.lines.length === 1, 'the first transcript line');
  assert.deepEqual(one.lines, ['hello world']);
  await speak(speech.hello);
  const two = await waitForView(session, (v) => v.lines.length === 2 && v.duration >= '00:03', 'the second line and a running duration');
  assert.deepEqual(two.lines, ['hello world', 'hello world']);
  assert.equal(two.status, 'recording');
  await app.screenshot('record-recording');

  await (await session.find(BUTTON)).click();
  await session.waitFor('[data-testid="result-title"]', { timeoutMs: 20000 });
  const card = await session.execute(`
    const c = document.querySelector('[data-testid="result-card"]');
    return {
      title: c.querySelector('[data-testid="result-title"]').textContent,
      summary: c.querySelector('[data-testid="result-summary"]').textContent,
      tags: [...c.querySelectorAll('.tag')].map((e) => e.textContent),
    };`);
  assert.deepEqual(card, {
    title: 'Fake Meeting Title',
    summary: '- First fake point\n- Second fake point',
    tags: ['fake', 'meeting'],
  });
  const done = await waitForView(session, (v) => v.status === 'ready', 'the ready state after generation');
  assert.deepEqual(
    { pressed: done.pressed, disabled: done.disabled, levelBar: done.levelBar, lines: done.lines },
    { pressed: 'false', disabled: false, levelBar: false, lines: ['hello world', 'hello world'] },
  );
  await app.screenshot('record-result');

  // The language model was asked once, with the transcript.
  const chats = await llm.requests('/api/chat');
  assert.equal(chats.length, 1);
  assert.ok(JSON.stringify(chats[0].body).includes('hello world hello world'));

  const sessions = await app.call('SessionService', 'ListSessions', ['', '']);
  assert.equal(sessions.length, 1);
  const saved = JSON.parse(readFileSync(path.join(env.configDir, 'sessions', sessions[0].id, 'session.json'), 'utf8'));
  assert.equal(saved.title, 'Fake Meeting Title');
  assert.equal(saved.summary, '- First fake point\n- Second fake point');
  assert.deepEqual(saved.tags, ['fake', 'meeting']);
  assert.deepEqual(
    saved.segments.map((s) => s.text),
    ['hello world', 'hello world'],
  );
  assert.ok(saved.duration >= 3, `duration ${saved.duration}`);
});

test('with no speech model installed a click shows why nothing started and the view stays idle', async (t) => {
  const app = await launchApp(t);
  const { session } = app;
  await (await session.find(BUTTON)).click();
  const v = await waitForView(session, (s) => s.status === 'error', 'the error status');
  assert.equal(
    v.statusText,
    `Failed to start recording: failed to load ASR model: ASR model "${firstRunModel()}" is not installed, please download it first`,
  );
  assert.deepEqual(
    { pressed: v.pressed, disabled: v.disabled, levelBar: v.levelBar, duration: v.duration },
    { pressed: 'false', disabled: false, levelBar: false, duration: null },
  );
  assert.equal(await app.call('ASRService', 'IsTranscribing'), false);
  assert.equal(await app.call('SessionService', 'ListSessions', ['', '']), null);
});

test('two quick clicks start one recording; it shows again after a trip to another tab, and the button stops it', async (t) => {
  const app = await launchApp(t, { servers: ['pulse', 'speech-models'] });
  const { session, env } = app;
  await usePreferences(app, { asrModelId: env.servers['speech-models'].modelId, diarizationEnabled: false });
  // Both clicks in the same task: the second lands while the start is under way.
  await session.execute(`const b = document.querySelector('${BUTTON}'); b.click(); b.click();`);
  await waitForView(session, (v) => v.status === 'recording', 'the recording state');
  // Long enough for a second start, had there been one, to have failed.
  await sleep(1000);
  const v = await viewState(session);
  assert.equal(v.status, 'recording');
  assert.equal(await app.call('ASRService', 'IsTranscribing'), true);
  assert.equal((await app.call('SessionService', 'ListSessions', ['', ''])).length, 1);
  assert.doesNotMatch(app.log(), /already recording/);

  await (await session.find('[data-testid="tab-sessions"]')).click();
  await session.waitFor('[data-testid="sessions-view"]');
  await (await session.find('[data-testid="tab-record"]')).click();
  await session.waitFor('[data-testid="record-view"]');
  const back = await waitForView(session, (s) => s.status === 'recording' && s.duration >= '00:01', 'the running recording');
  assert.equal(back.pressed, 'true');

  await (await session.find(BUTTON)).click();
  await waitForView(session, (s) => s.status === 'ready' && s.pressed === 'false', 'the stopped state');
  assert.equal(await app.call('ASRService', 'IsTranscribing'), false);
  assert.equal((await app.call('SessionService', 'ListSessions', ['', ''])).length, 1);
});

test('a recording with speaker detection: two voices at the microphone become two speaker groups in the view and in the saved session', async (t) => {
  const app = await launchApp(t, { servers: ['pulse', 'speech-models', 'speaker-models', 'fake-llm'] });
  const { session, env } = app;
  const { speak } = env.servers.pulse;
  const speech = env.servers['speech-models'];
  const voices = env.servers['speaker-models'];
  const llm = env.servers['fake-llm'];
  await usePreferences(app, {
    asrModelId: speech.modelId,
    ollamaUrl: llm.url,
    ollamaModel: llm.model,
    diarizationEnabled: true,
  });
  await session.execute(`
    window.__diar = [];
    window.vesko.on('diarization:start', () => window.__diar.push('start'));
    window.vesko.on('diarization:complete', () => window.__diar.push('complete'));
    window.vesko.on('diarization:error', (e) => window.__diar.push('error: ' + JSON.stringify(e.data)));`);

  await (await session.find(BUTTON)).click();
  await waitForView(session, (v) => v.status === 'recording', 'the recording state');
  // The low voice, the high voice, the low voice again; each heard before the next.
  let lines = 0;
  for (const voice of [voices.voiceA, voices.voiceB, voices.voiceA]) {
    await speak(voice);
    const seen = lines;
    lines = (await waitForView(session, (v) => v.lines.length > seen, 'a transcript line for the voice')).lines.length;
  }
  await (await session.find(BUTTON)).click();

  const groups = await waitFor(
    async () => {
      const g = await session.execute(`
        return [...document.querySelectorAll('[data-testid="transcript"] .speaker-group')].map((e) => ({
          speaker: e.dataset.speaker,
          label: e.querySelector('.speaker')?.textContent ?? '',
          lines: e.querySelectorAll('.line').length,
        }));`);
      return g.length > 0 && g.every((x) => x.speaker !== '') && g;
    },
    { timeoutMs: 30000, what: 'speaker groups in the transcript' },
  );
  t.diagnostic(`groups: ${JSON.stringify(groups)}`);
  assert.deepEqual(await session.execute('return window.__diar;'), ['start', 'complete']);
  const speakers = [...new Set(groups.map((g) => g.speaker))];
  assert.equal(speakers.length, 2, `two speakers in ${JSON.stringify(groups)}`);
  // A, B, A: the first and the last group are the same voice, the middle one the other.
  assert.equal(groups[0].speaker, groups[groups.length - 1].speaker);
  assert.ok(groups.some((g) => g.speaker !== groups[0].speaker));
  assert.equal(groups.reduce((n, g) => n + g.lines, 0), lines, 'every line is in a group');
  await app.screenshot('record-speakers');

  // UpdateDiarization wrote the same speakers into the saved session.
  const [listed] = await app.call('SessionService', 'ListSessions', ['', '']);
  const saved = JSON.parse(readFileSync(path.join(env.configDir, 'sessions', listed.id, 'session.json'), 'utf8'));
  assert.deepEqual((saved.speakers ?? []).map((s) => s.id).sort(), speakers.sort());
  assert.deepEqual([...new Set(saved.segments.map((s) => s.speakerId))].sort(), speakers.sort());
  // Grouped by the speaker's id, titled by its label.
  for (const g of groups) assert.equal(g.label, saved.speakers.find((s) => s.id === g.speaker).label);
});
