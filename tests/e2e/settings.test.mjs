// The Settings view in the real window: a change reaches preferences.json; the devices of
// the private sound server are offered; a speech model is downloaded from a loopback
// release site with its progress shown, then used by the next recording, and a failing
// download shows its error; on a first run the Record view waits for the preferred model;
// the AI / LLM section finds, starts and fills the fake LLM server; a voice profile is
// enrolled from speech played into the virtual microphone and deleted again.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, symlinkSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { test } from 'node:test';

import { speechFixtures } from './env.d/speech-models.mjs';
import { launchApp } from './lib/app.mjs';
import { buildVersion, firstRunModel, program, repoRoot } from './lib/env.mjs';
import { waitFor } from './lib/proc.mjs';

const RECORD_BUTTON = '[data-testid="record-button"]';
const STATUS = '[data-testid="status"]';
const TINY = 'whisper-tiny.en';
const generatedModels = path.join(path.dirname(program), 'test-fixtures/models');

// Every key with its default, as the program writes them, for tests that start with a file.
function defaultPreferences(changes = {}) {
  return {
    inputDeviceId: '',
    loopbackDeviceId: '',
    silenceThreshold: 0.008,
    minSpeechDuration: 0.15,
    asrModelId: firstRunModel(),
    language: 'auto',
    ollamaUrl: 'http://localhost:11434',
    ollamaModel: 'qwen2.5:3b-instruct-q4_K_M',
    diarizationEnabled: true,
    minSpeakers: 1,
    maxSpeakers: 10,
    clusterThreshold: 0.5,
    systemAudioEnabled: true,
    saveAudioEnabled: true,
    autoGenerateTitle: true,
    autoGenerateSummary: true,
    autoGenerateTags: true,
    summaryDetailLevel: 'basic',
    summaryLanguage: '',
    summaryStyle: 'meeting',
    summaryInstructions: '',
    contextLimit: 16384,
    retentionDays: 0,
    screenRecordingEnabled: false,
    screenshotEnabled: false,
    screenshotIntervalSec: 30,
    screenRecordingFps: 15,
    showAppShortcut: 'Ctrl+Shift+N',
    pushToTalkShortcut: 'Ctrl+Space',
    notesFolder: '',
    vocabulary: '',
    meetingOffersEnabled: true,
    ignoredMeetingApps: [],
    silenceStopMinutes: 0,
    ...changes,
  };
}

function seedPreferences(env, changes) {
  mkdirSync(env.configDir, { recursive: true });
  writeFileSync(path.join(env.configDir, 'preferences.json'), JSON.stringify(defaultPreferences(changes), null, 2));
}

function storedPreferences(env) {
  const file = path.join(env.configDir, 'preferences.json');
  return existsSync(file) ? JSON.parse(readFileSync(file, 'utf8')) : null;
}

function waitForStored(env, pred, what) {
  return waitFor(
    () => {
      const p = storedPreferences(env);
      return p && pred(p) ? p : null;
    },
    { timeoutMs: 5000, intervalMs: 50, what },
  );
}

async function openSettings(session, section = 'general') {
  await (await session.find('[data-testid="tab-settings"]')).click();
  await session.waitFor('[data-testid="settings-section-general"]', { timeoutMs: 10000 });
  await showSection(session, section);
}

async function showSection(session, id) {
  await (await session.find(`[data-testid="settings-nav-${id}"]`)).click();
  await session.waitFor(`[data-testid="settings-section-${id}"]`);
}

/** Picks an option of a select by its label, as a user does: a click on the option. */
async function choose(session, testid, label) {
  for (const option of await session.findAll(`[data-testid="${testid}"] option`)) {
    if ((await option.text()).trim() === label) return option.click();
  }
  throw new Error(`no option "${label}" in ${testid}`);
}

function selectState(session, testid) {
  return session.execute(
    `const s = document.querySelector('[data-testid="' + arguments[0] + '"]');
     return s && {
       options: [...s.options].map((o) => o.textContent.trim()),
       chosen: s.selectedIndex < 0 ? null : s.options[s.selectedIndex].textContent.trim(),
       disabled: s.disabled,
     };`,
    testid,
  );
}

function textOf(session, css) {
  return session.execute(
    `const e = document.querySelector(arguments[0]); return e ? e.textContent.replace(/\\s+/g, ' ').trim() : null;`,
    css,
  );
}

function waitForText(session, css, pred, what, timeoutMs = 10000) {
  return waitFor(
    async () => {
      const t = await textOf(session, css);
      return t !== null && pred(t) ? t : null;
    },
    { timeoutMs, intervalMs: 50, what },
  );
}

function recordState(session) {
  return session.execute(`
    const b = document.querySelector('${RECORD_BUTTON}');
    const s = document.querySelector('${STATUS}');
    return {
      disabled: b.disabled,
      pressed: b.getAttribute('aria-pressed'),
      status: s.dataset.status,
      text: s.textContent.trim(),
      lines: [...document.querySelectorAll('[data-testid="transcript"] .line')].map((l) => l.textContent),
    };`);
}

function waitForRecord(session, pred, what, timeoutMs = 15000) {
  return waitFor(
    async () => {
      const v = await recordState(session);
      return pred(v) ? v : null;
    },
    { timeoutMs, intervalMs: 50, what },
  );
}

/** One recording of the "hello" speech from the Record tab; resolves with the saved session. */
async function recordHello(app, hello) {
  const { session, env } = app;
  await (await session.find('[data-testid="tab-record"]')).click();
  await waitForRecord(session, (v) => v.status === 'ready' && !v.disabled, 'the Record view ready');
  await (await session.find(RECORD_BUTTON)).click();
  await waitForRecord(session, (v) => v.status === 'recording', 'the recording state');
  await env.servers.pulse.speak(hello);
  await waitForRecord(session, (v) => v.lines.length === 1, 'the transcript line');
  await (await session.find(RECORD_BUTTON)).click();
  // The button is enabled again once the stop has returned, with the session saved.
  await waitForRecord(session, (v) => v.pressed === 'false' && v.status === 'ready' && !v.disabled, 'the stopped state');
  const [saved] = await app.call('SessionService', 'ListSessions', ['', '']);
  return saved;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

test('a change in the window is in preferences.json half a second later, with the rest of the record unchanged', async (t) => {
  const app = await launchApp(t);
  const { session, env } = app;
  await openSettings(session);
  assert.deepEqual(await selectState(session, 'pref-retentionDays'), {
    options: ['Keep forever', '7 days', '30 days', '90 days', '1 year'],
    chosen: 'Keep forever',
    disabled: false,
  });
  await app.screenshot('settings-general');
  assert.equal(storedPreferences(env), null);

  await choose(session, 'pref-retentionDays', '30 days');
  const stored = await waitForStored(env, (p) => p.retentionDays === 30, 'retentionDays 30 in the file');
  // The whole record went back: the other values are the ones the program had.
  assert.deepEqual(stored, { ...defaultPreferences(), retentionDays: 30 });

  // Ten slider steps by keyboard, faster than the save delay.
  await showSection(session, 'audio');
  const slider = await session.find('[data-testid="pref-silenceThreshold"]');
  await slider.sendKeys('\uE014'.repeat(10));
  assert.equal(await textOf(session, '[data-testid="silence-value"]'), '0.018');
  await waitForStored(env, (p) => p.silenceThreshold === 0.018, 'silenceThreshold 0.018 in the file');

  await showSection(session, 'export');
  await app.screenshot('settings-export');
  await showSection(session, 'about');
  assert.equal(await textOf(session, '[data-testid="about-version"]'), buildVersion());
  await app.screenshot('settings-about');
});

test('the devices of the sound server are offered, and a chosen microphone is stored by its id', async (t) => {
  const app = await launchApp(t, { servers: ['pulse'] });
  const { session, env } = app;
  const inputs = await app.call('AudioService', 'ListInputDevices');
  const loopbacks = await app.call('AudioService', 'ListLoopbackDevices');
  assert.ok(inputs.some((d) => d.name === 'Test-Microphone'), JSON.stringify(inputs));
  assert.ok(loopbacks.length > 0, 'the sound server has a monitor source');

  await openSettings(session, 'audio');
  const mic = await waitFor(
    async () => {
      const s = await selectState(session, 'pref-inputDeviceId');
      return s.options.length > 1 ? s : null;
    },
    { timeoutMs: 5000, what: 'the device list' },
  );
  assert.deepEqual(mic.options, ['Default Microphone', ...inputs.map((d) => d.name)]);
  assert.equal(mic.chosen, 'Default Microphone');
  const system = await selectState(session, 'pref-loopbackDeviceId');
  assert.deepEqual(system.options, ['Auto-detect', ...loopbacks.map((d) => d.name)]);
  assert.equal(await textOf(session, '[data-testid="no-loopback-hint"]'), null);
  await app.screenshot('settings-audio');

  await choose(session, 'pref-inputDeviceId', 'Test-Microphone');
  const id = inputs.find((d) => d.name === 'Test-Microphone').id;
  await waitForStored(env, (p) => p.inputDeviceId === id, 'the microphone id in the file');

  await (await session.find('[data-testid="pref-systemAudioEnabled"]')).click();
  await waitFor(async () => (await selectState(session, 'pref-loopbackDeviceId')) === null, {
    timeoutMs: 3000,
    what: 'the system-audio select to go',
  });
  await waitForStored(env, (p) => p.systemAudioEnabled === false, 'system audio off in the file');
});

test('a speech model downloads with its progress shown, ends installed, and the next recording uses it', async (t) => {
  const app = await launchApp(t, { servers: ['pulse', 'model-server'] });
  const { session, env } = app;
  const site = env.servers['model-server'];
  const { hello } = await speechFixtures();
  // The preferred model is not on the site: the start-up download fails and changes nothing.
  await app.waitForLog(`Auto-download of ${firstRunModel()} failed`, { timeoutMs: 10000 });

  await openSettings(session, 'asr');
  const row = `[data-testid="model-row-${TINY}"]`;
  await session.waitFor(`${row} [data-testid="model-download"]`);
  assert.deepEqual(await selectState(session, 'pref-asrModelId'), {
    options: ['No models installed'],
    chosen: 'No models installed',
    disabled: true,
  });

  const held = site.hold(0.5);
  await (await session.find(`${row} [data-testid="model-download"]`)).click();
  await held.reached;
  const shown = await waitForText(
    session,
    `${row} [data-testid="model-progress"]`,
    (s) => /^\d+%$/.test(s) && Number.parseInt(s, 10) >= 40,
    'the download progress',
  );
  t.diagnostic(`progress shown while the site holds half the archive: ${shown}`);
  await app.screenshot('settings-speech-downloading');
  held.release();

  await session.waitFor(`${row} [data-testid="model-installed"]`, { timeoutMs: 10000 });
  assert.equal(await textOf(session, `${row} [data-testid="model-progress"]`), null);
  assert.ok(existsSync(path.join(env.configDir, 'models', TINY, 'manifest.json')));
  await choose(session, 'pref-asrModelId', 'Whisper Tiny (English)');
  await waitForStored(env, (p) => p.asrModelId === TINY, 'the chosen model in the file');
  await app.screenshot('settings-speech-installed');

  // Speakers off, so the stop does not fetch speaker models from the site.
  await showSection(session, 'diarization');
  await (await session.find('[data-testid="pref-diarizationEnabled"]')).click();
  await waitForStored(env, (p) => p.diarizationEnabled === false, 'speaker detection off in the file');

  const saved = await recordHello(app, hello);
  assert.deepEqual(
    saved.segments.map((s) => s.text),
    ['hello world'],
  );
  assert.match(app.log(), /VAD|silero/i);
});

test('a download whose server answers with an error shows that error in its row', async (t) => {
  const app = await launchApp(t, { servers: ['model-server'] });
  const { session, env } = app;
  const site = env.servers['model-server'];
  site.fail('sherpa-onnx-whisper-base.en', 500);
  await openSettings(session, 'asr');
  const row = '[data-testid="model-row-whisper-base.en"]';
  await (await session.waitFor(`${row} [data-testid="model-download"]`)).click();
  const error = await waitForText(session, `${row} [data-testid="model-error"]`, () => true, 'the error in the row');
  assert.equal(
    error,
    `Failed to download whisper-base.en: download failed: HTTP 500 for ${site.archiveUrl('sherpa-onnx-whisper-base.en')}`,
  );
  // The row offers the download again.
  await session.waitFor(`${row} [data-testid="model-download"]`);
  await app.screenshot('settings-speech-error');
});

test('a download whose server stalls shows its error', async (t) => {
  // A short stall limit for the test; the program's own is 60 s.
  const app = await launchApp(t, { servers: ['model-server'], vars: { VESKO_STALL_LIMIT_SECONDS: '2' } });
  const { session, env } = app;
  const site = env.servers['model-server'];
  await openSettings(session, 'asr');
  const row = `[data-testid="model-row-${TINY}"]`;
  // Half the archive, then nothing more while the connection stays open.
  const held = site.hold(0.5);
  await (await session.waitFor(`${row} [data-testid="model-download"]`)).click();
  await held.reached;
  const error = await waitForText(session, `${row} [data-testid="model-error"]`, () => true, 'the error in the row');
  assert.equal(
    error,
    `Failed to download ${TINY}: download failed: tar read error: Get "${site.archiveUrl('sherpa-onnx-whisper-tiny.en')}": no data received for 2 s`,
  );
  await session.waitFor(`${row} [data-testid="model-download"]`);
  assert.equal(existsSync(path.join(env.configDir, 'models', TINY, 'manifest.json')), false);
  const installed = await app.call('ModelManager', 'ListInstalledModels');
  assert.deepEqual(installed, []);
  await app.screenshot('settings-speech-stalled');
});

test('a different model chosen is the one loaded at the next recording', async (t) => {
  const app = await launchApp(t, {
    servers: ['pulse', 'speech-models'],
    before: (env) => {
      seedPreferences(env, { asrModelId: TINY, diarizationEnabled: false });
      // The generated multilingual model, installed as a finished download leaves it.
      const dest = path.join(env.configDir, 'models', 'whisper-small');
      mkdirSync(dest, { recursive: true });
      symlinkSync(path.join(generatedModels, 'sherpa-onnx-whisper-small'), path.join(dest, 'sherpa-onnx-whisper-small'));
      writeFileSync(
        path.join(dest, 'manifest.json'),
        JSON.stringify({ extractedDir: 'sherpa-onnx-whisper-small', id: 'whisper-small', status: 'installed' }, null, 2),
      );
    },
  });
  const { session, env } = app;
  const { hello } = await speechFixtures();
  const loads = (id) => app.log().split('\n').filter((l) => l.endsWith(`[ASR] Loaded offline recognizer: ${id}`)).length;

  await recordHello(app, hello);
  assert.equal(loads(TINY), 1);

  await openSettings(session, 'asr');
  await choose(session, 'pref-asrModelId', 'Whisper Small (Multilingual)');
  await waitForStored(env, (p) => p.asrModelId === 'whisper-small', 'the chosen model in the file');
  let saved = await recordHello(app, hello);
  assert.deepEqual(saved.segments.map((s) => s.text), ['hello world']);
  assert.equal(loads('whisper-small'), 1);

  // Another language for the multilingual model loads it again; the same choice does not.
  await openSettings(session, 'asr');
  await choose(session, 'pref-language', 'German');
  await waitForStored(env, (p) => p.language === 'de', 'the chosen language in the file');
  saved = await recordHello(app, hello);
  assert.deepEqual(saved.segments.map((s) => s.text), ['hello world']);
  assert.equal(loads('whisper-small'), 2);
  await recordHello(app, hello);
  assert.equal(loads('whisper-small'), 2);
  assert.equal(loads(TINY), 1);
});

test('first run: the Record view waits for the preferred model being downloaded, then records with it', async (t) => {
  let held;
  const app = await launchApp(t, {
    servers: ['pulse', 'model-server'],
    before: (env) => {
      seedPreferences(env, { asrModelId: TINY, diarizationEnabled: false });
      held = env.servers['model-server'].hold(0.5);
    },
  });
  const { session, env } = app;
  const { hello } = await speechFixtures();
  await held.reached;
  const waiting = await waitForRecord(
    session,
    (v) => v.status === 'downloading' && /^Downloading speech model\.\.\. \d+%$/.test(v.text),
    'the download shown in the Record view',
  );
  assert.equal(waiting.disabled, true);
  t.diagnostic(`Record view while the site holds half the archive: ${waiting.text}`);
  await app.screenshot('record-downloading-model');
  // A click does nothing while the model is missing.
  await session.execute(`document.querySelector('${RECORD_BUTTON}').click();`);
  assert.equal(await app.call('ASRService', 'IsTranscribing'), false);

  held.release();
  await waitForRecord(session, (v) => v.status === 'ready' && !v.disabled, 'the ready state after the download', 20000);
  const saved = await recordHello(app, hello);
  assert.deepEqual(
    saved.segments.map((s) => s.text),
    ['hello world'],
  );
});

test('AI / LLM: no server offers the download and shows its failure; a found server is started and turns online through "llm:ready"', async (t) => {
  const port = await freePort();
  const app = await launchApp(t, {
    before: (env) => {
      const bin = path.join(env.base, 'bin');
      mkdirSync(bin);
      env.fakeBin = bin;
      env.listenFile = path.join(env.base, 'listen-now');
      // The program finds `ollama` only once the test puts it into this directory.
      env.vars.PATH = `${bin}:${process.env.PATH}`;
      env.vars.OLLAMA_HOST = `127.0.0.1:${port}`;
      env.vars.FAKE_OLLAMA_ARGS = `--wait-for ${env.listenFile} --models qwen2.5:3b-instruct-q4_K_M`;
      seedPreferences(env, { ollamaUrl: `http://127.0.0.1:${port}` });
    },
  });
  const { session, env } = app;
  await app.waitForLog('[LLM] Background: ollama download failed', { timeoutMs: 15000 });

  await openSettings(session, 'llm');
  await waitForText(session, '[data-testid="llm-status"]', (s) => s === 'offline', 'the offline status');
  await waitForText(session, '[data-testid="llm-banner"]', (s) => s.startsWith('Ollama is not installed.'), 'the banner');
  await (await session.find('[data-testid="llm-download"]')).click();
  const failed = await waitForText(session, '[data-testid="llm-error"]', () => true, 'the download failure', 15000);
  assert.match(failed, /^Failed to download Ollama: /);
  await app.screenshot('settings-llm-not-installed');

  symlinkSync(path.join(repoRoot, 'tests/fakes/ollama'), path.join(env.fakeBin, 'ollama'));
  // The view asks again when it is built again.
  await (await session.find('[data-testid="tab-record"]')).click();
  await openSettings(session, 'llm');
  await waitForText(session, '[data-testid="llm-status"]', (s) => s === 'offline', 'the offline status');
  await session.waitFor('[data-testid="llm-start"]');
  assert.equal(await textOf(session, '[data-testid="llm-banner"]'), null);
  await app.screenshot('settings-llm-offline');

  await (await session.find('[data-testid="llm-start"]')).click();
  await waitForText(session, '[data-testid="llm-status"]', (s) => s === 'starting...', 'the starting status');
  writeFileSync(env.listenFile, '');
  // No Refresh: the readiness event turns it online and brings the models.
  await waitForText(session, '[data-testid="llm-status"]', (s) => s === 'online', 'the online status', 20000);
  await waitForText(
    session,
    '[data-testid="llm-models"]',
    (s) => s.includes('qwen2.5:3b-instruct-q4_K_M'),
    'the installed models',
  );
  assert.equal(await textOf(session, '[data-testid="llm-start"]'), null);
  assert.equal((await selectState(session, 'pref-ollamaModel')).chosen, 'qwen2.5:3b-instruct-q4_K_M');
  await app.screenshot('settings-llm-online');
});

test('AI / LLM: a model the server lacks is pulled with its progress shown and then listed', async (t) => {
  const app = await launchApp(t, {
    servers: ['fake-llm'],
    before: (env) => {
      // No model set: the program pulls nothing by itself.
      seedPreferences(env, { ollamaUrl: env.servers['fake-llm'].url, ollamaModel: '' });
    },
  });
  const { session, env } = app;
  const llm = env.servers['fake-llm'];
  await llm.script({ models: [], pull: { steps: 5, lineDelay: 0.4, layerSize: 1300000000 } });

  await openSettings(session, 'llm');
  await waitForText(session, '[data-testid="llm-status"]', (s) => s === 'online', 'the online status');
  const box = await session.find('input[data-testid="pref-ollamaModel"]');
  await box.sendKeys('llama3.2:1b');
  await (await session.waitFor('[data-testid="llm-pull"]')).click();

  const seen = new Set();
  await waitFor(
    async () => {
      const p = await textOf(session, '[data-testid="llm-pull-progress"]');
      if (p) seen.add(p);
      return (await textOf(session, '[data-testid="llm-models"]'))?.includes('llama3.2:1b');
    },
    { timeoutMs: 20000, intervalMs: 40, what: 'the pulled model in the list' },
  );
  t.diagnostic(`pull progress seen: ${[...seen].join(' ')}`);
  assert.ok([...seen].some((p) => /^(20|40|60|80)%$/.test(p)), `intermediate progress shown: ${[...seen]}`);
  assert.equal((await selectState(session, 'pref-ollamaModel')).chosen, 'llama3.2:1b');
  assert.equal(await textOf(session, '[data-testid="llm-pull"]'), null);
  const pulls = await llm.requests('/api/pull');
  assert.deepEqual(
    pulls.map((r) => r.body),
    [{ name: 'llama3.2:1b' }],
  );
  await waitForStored(env, (p) => p.ollamaModel === 'llama3.2:1b', 'the model in the file');
  await app.screenshot('settings-llm-pulled');
});

test('a voice profile is enrolled from speech in the microphone, listed, and deleted after a confirmation', async (t) => {
  const app = await launchApp(t, { servers: ['pulse', 'speaker-models'] });
  const { session, env } = app;
  const voices = env.servers['speaker-models'];
  await openSettings(session, 'diarization');
  await session.waitFor('[data-testid="profiles-empty"]');
  await app.screenshot('settings-speakers');

  await (await session.find('[data-testid="profile-new"]')).click();
  await (await session.waitFor('[data-testid="profile-name"]')).sendKeys('Alice');
  await (await session.find('[data-testid="profile-record"]')).click();
  await session.waitFor('[data-testid="profile-sampling"]');
  const stop = await session.find('[data-testid="profile-stop"]');
  assert.equal(await session.execute('return arguments[0].disabled;', stop), true);
  const speaking = env.servers.pulse.speak(voices.voiceA);
  // The level follows the voice while it is heard.
  const level = await waitFor(
    async () => {
      const w = await session.execute(`return document.querySelector('[data-testid="profile-level"]').style.width;`);
      return Number.parseFloat(w) > 2 ? w : null;
    },
    { timeoutMs: 5000, intervalMs: 50, what: 'the level of the voice' },
  );
  t.diagnostic(`level while speaking: ${level}`);
  await app.screenshot('settings-speakers-sampling');
  await speaking;
  const state = await session.execute(`return {
    seconds: document.querySelector('[data-testid="profile-seconds"]').textContent,
    level: document.querySelector('[data-testid="profile-level"]').style.width,
    stopDisabled: document.querySelector('[data-testid="profile-stop"]').disabled,
  };`);
  t.diagnostic(`after the speech: ${JSON.stringify(state)}`);
  assert.ok(Number.parseFloat(state.seconds) >= 3, state.seconds);
  assert.equal(state.stopDisabled, false);
  await stop.click();

  const row = await waitForText(session, '[data-testid="profile-row"]', (s) => s.startsWith('Alice'), 'the new profile', 20000);
  t.diagnostic(`listed: ${row}`);
  assert.equal(await textOf(session, '[data-testid="profile-form"]'), null);
  const files = readdirSync(path.join(env.configDir, 'voice-profiles'));
  assert.equal(files.length, 1);
  const stored = JSON.parse(readFileSync(path.join(env.configDir, 'voice-profiles', files[0]), 'utf8'));
  assert.equal(stored.name, 'Alice');
  assert.ok(stored.embedding.length > 0);
  // The sample's capture was closed.
  assert.equal((await app.call('AudioService', 'GetRecordingState')).isRecording, false);
  await app.screenshot('settings-speakers-profile');

  await (await session.find('[data-testid="profile-delete"]')).click();
  assert.equal(await waitFor(() => session.alertText().catch(() => null), { timeoutMs: 5000, what: 'the question' }), 'Delete voice profile "Alice"?');
  await session.acceptAlert();
  await session.waitFor('[data-testid="profiles-empty"]');
  assert.deepEqual(readdirSync(path.join(env.configDir, 'voice-profiles')), []);
  assert.deepEqual((await app.call('DiarizationService', 'ListVoiceProfiles')) ?? [], []);
});
