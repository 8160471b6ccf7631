// The settings view's state against a stand-in shell: how preferences are saved (one save
// per burst, in order, kept on failure, flushed at the end), the voice-profile sample from
// its start to Stop & Save or Cancel, the LLM server's events and actions, and speech-model
// downloads and removals with their failures.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeShell, advance, deferred, runtimeError, settle } from '../test/fake-shell';
import { LlmServer, PreferencesEditor, SpeechModels, VoiceProfiles } from './settings-state.svelte';
import { PROFILE_TEXT, fallbackPreferences } from './settings';

let shell: FakeShell;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'setTimeout', 'clearTimeout'] });
  shell = new FakeShell();
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  delete window.vesko;
});

const saved = () => shell.callsOf('PreferencesService.SavePreferences').map(([record]) => record as Record<string, unknown>);

describe('PreferencesEditor', () => {
  async function loaded(prefs: Record<string, unknown> = { language: 'en', silenceThreshold: 0.008 }) {
    shell.handle('PreferencesService.GetPreferences', () => prefs).handle('PreferencesService.SavePreferences', () => null);
    const editor = new PreferencesEditor();
    await editor.load();
    return editor;
  }

  it.each([
    { name: 'no folder', stored: { notesFolder: '' }, on: false },
    { name: 'a record without the key', stored: {}, on: false },
    { name: 'a folder', stored: { notesFolder: '~/Notes' }, on: true },
  ])('the notes box is ticked at load for $name', async ({ stored, on }) => {
    expect((await loaded(stored)).notesOn).toBe(on);
  });

  it('the notes box sets the folder: the usual one when ticked, "" when unticked; a cleared field keeps it ticked', async () => {
    const editor = await loaded({ language: 'en', notesFolder: '' });
    editor.setNotesOn(true);
    expect(editor.prefs?.notesFolder).toBe('~/Documents/Vesko notes');
    await advance(500);
    editor.set('notesFolder', '');
    expect(editor.notesOn).toBe(true);
    editor.setNotesOn(false);
    await advance(500);
    expect(saved().map((r) => r.notesFolder)).toEqual(['~/Documents/Vesko notes', '']);
    expect(editor.notesOn).toBe(false);
  });

  it('a burst of changes is one save of the final record, 500 ms after the last change', async () => {
    const editor = await loaded();
    for (let i = 1; i <= 10; i++) {
      editor.set('silenceThreshold', i / 1000);
      await advance(50);
    }
    expect(saved()).toHaveLength(0);
    await advance(449);
    expect(saved()).toHaveLength(0);
    await advance(1);
    expect(saved()).toHaveLength(1);
    expect(saved()[0]).toMatchObject({ language: 'en', silenceThreshold: 0.01 });
    await advance(2000);
    expect(saved()).toHaveLength(1);
  });

  it('after a failed load a change goes onto the stored record read again, not the fallback alone', async () => {
    let stored: Record<string, unknown> = { language: 'en', maxSpeakers: 4, saveAudioEnabled: true, clusterThreshold: 0.6, retentionDays: 7 };
    let reads = 0;
    shell
      .handle('PreferencesService.GetPreferences', () => (reads++ === 0 ? Promise.reject(runtimeError('boom')) : stored))
      .handle('PreferencesService.SavePreferences', (record) => {
        stored = record as Record<string, unknown>;
        return null;
      });
    const editor = new PreferencesEditor();
    await editor.load();
    expect(editor.prefs).toEqual(fallbackPreferences());
    editor.set('language', 'de');
    editor.set('retentionDays', 30);
    await advance(500);
    expect(saved()).toHaveLength(1);
    // The stored values the user did not touch survive; the touched ones are the user's.
    expect(saved()[0]).toMatchObject({ language: 'de', retentionDays: 30, maxSpeakers: 4, saveAudioEnabled: true, clusterThreshold: 0.6 });
    expect(editor.prefs?.maxSpeakers).toBe(4);
    // From now on it is an ordinary record, still put onto the stored one at each save.
    editor.set('language', 'fr');
    await advance(500);
    expect(reads).toBe(3);
    expect(saved()[1]).toMatchObject({ language: 'fr', retentionDays: 30, maxSpeakers: 4 });
  });

  it('a setting the program changed after the load survives a save of another one', async () => {
    let stored: Record<string, unknown> = { language: 'en', ignoredMeetingApps: [] };
    shell
      .handle('PreferencesService.GetPreferences', () => stored)
      .handle('PreferencesService.SavePreferences', (record) => {
        stored = record as Record<string, unknown>;
        return null;
      });
    const editor = new PreferencesEditor();
    await editor.load();
    // "Always ignore" from the Record view while Settings is open.
    stored = { ...stored, ignoredMeetingApps: ['Zoom'] };
    editor.set('language', 'de');
    await advance(500);
    expect(saved().at(-1)).toMatchObject({ language: 'de', ignoredMeetingApps: ['Zoom'] });
    expect(editor.prefs?.ignoredMeetingApps).toEqual(['Zoom']);
  });

  it('when the stored record still cannot be read, nothing is written over it and the section says why', async () => {
    shell
      .handle('PreferencesService.GetPreferences', () => Promise.reject(runtimeError('the shell is gone')))
      .handle('PreferencesService.SavePreferences', () => null);
    const editor = new PreferencesEditor();
    await editor.load();
    editor.set('language', 'de');
    await advance(500);
    expect(saved()).toHaveLength(0);
    expect(editor.saveError).toBe('Failed to save settings: could not read the stored preferences: the shell is gone');
    expect(editor.prefs?.language).toBe('de');
  });

  it('a failed save is shown, keeps the edited record, and the next good save clears it', async () => {
    const editor = await loaded();
    shell.handle('PreferencesService.SavePreferences', () => Promise.reject(runtimeError('open preferences.json: permission denied')));
    editor.set('language', 'fr');
    await advance(500);
    expect(editor.saveError).toBe('Failed to save settings: open preferences.json: permission denied');
    expect(editor.prefs?.language).toBe('fr');

    shell.handle('PreferencesService.SavePreferences', () => null);
    editor.set('language', 'nl');
    await advance(500);
    expect(editor.saveError).toBe('');
    expect(saved().map((r) => r.language)).toEqual(['fr', 'nl']);
  });

  it('a slow save is never overtaken: the next goes out after it, with the record as it is then', async () => {
    const editor = await loaded();
    const slow = deferred<unknown>();
    shell.handle('PreferencesService.SavePreferences', () => slow.promise);
    editor.set('language', 'fr');
    await advance(500);
    shell.handle('PreferencesService.SavePreferences', () => null);
    editor.set('language', 'de');
    await advance(500);
    editor.set('language', 'es');
    expect(saved().map((r) => r.language)).toEqual(['fr']);
    slow.resolve(null);
    await settle();
    // The second save took the record when its turn came.
    expect(saved().map((r) => r.language)).toEqual(['fr', 'es']);
  });

  it('a change made just before the view goes away is saved at once', async () => {
    const editor = await loaded();
    editor.set('retentionDays', 30);
    await editor.destroy();
    expect(saved()).toHaveLength(1);
    expect(saved()[0].retentionDays).toBe(30);
    await advance(1000);
    expect(saved()).toHaveLength(1);
  });

  it('the saved record is a plain copy: later edits do not reach it', async () => {
    const editor = await loaded();
    editor.set('language', 'ja');
    await advance(500);
    editor.set('language', 'zh');
    expect(saved()[0].language).toBe('ja');
  });
});

describe('VoiceProfiles: a sample', () => {
  const samples = (n: number) => new Array(n).fill(0.01);
  const profile = { id: '20250301-140509', name: 'Ann', embedding: [0.1, 0.2], createdAt: '2025-03-01T14:05:09.5+01:00' };

  function voices(over: Partial<Record<string, (...a: unknown[]) => unknown>> = {}) {
    shell
      .handle('AudioService.StartRecording', () => null)
      .handle('AudioService.StopRecording', () => null)
      .handle('AudioService.GetRecordingState', () => ({ isRecording: true, duration: 1, audioLevel: 0.4 }))
      .handle('AudioService.GetAllSamples', () => samples(32000))
      .handle('DiarizationService.CreateVoiceProfile', () => profile)
      .handle('DiarizationService.ListVoiceProfiles', () => [profile, null]);
    for (const [name, h] of Object.entries(over)) shell.handle(name, h!);
    const v = new VoiceProfiles();
    v.openForm();
    v.name = '  Ann  ';
    return v;
  }

  const stops = () => shell.callsOf('AudioService.StopRecording').length;

  it('counts its time in tenths, reads the level, and saves a profile under the trimmed name', async () => {
    const v = voices();
    await v.recordSample();
    expect(v.sampling).toBe(true);
    await advance(1000);
    expect(v.ticks).toBe(10);
    expect(v.level).toBeCloseTo(0.4);
    await v.stopAndSave();
    expect(shell.methods().slice(-4)).toEqual([
      'AudioService.GetAllSamples',
      'AudioService.StopRecording',
      'DiarizationService.CreateVoiceProfile',
      'DiarizationService.ListVoiceProfiles',
    ]);
    const [[name, sent]] = shell.callsOf('DiarizationService.CreateVoiceProfile') as [[string, number[]]];
    expect(name).toBe('Ann');
    expect(sent).toHaveLength(32000);
    expect(v.profiles.map((p) => p.name)).toEqual(['Ann']);
    expect({ formOpen: v.formOpen, name: v.name, sampling: v.sampling, creating: v.creating, error: v.formError }).toEqual({
      formOpen: false,
      name: '',
      sampling: false,
      creating: false,
      error: '',
    });
    // The timers are gone with the sample.
    const reads = shell.callsOf('AudioService.GetRecordingState').length;
    await advance(1000);
    expect(shell.callsOf('AudioService.GetRecordingState')).toHaveLength(reads);
    expect(v.ticks).toBe(10);
  });

  it.each<{ name: string; ms: number; samples: number; error: string; creates: boolean }>([
    { name: 'after 0.5 s it is too short', ms: 500, samples: 32000, error: PROFILE_TEXT.tooShort, creates: false },
    { name: 'after 1.2 s with 10000 samples there is not enough audio', ms: 1200, samples: 10000, error: PROFILE_TEXT.notEnoughAudio, creates: false },
    { name: 'after 1.2 s with 15999 samples there is not enough audio', ms: 1200, samples: 15999, error: PROFILE_TEXT.notEnoughAudio, creates: false },
    { name: 'after 1.0 s with 16000 samples a profile is made', ms: 1000, samples: 16000, error: '', creates: true },
  ])('Stop & Save: $name, and the capture ends', async ({ ms, samples: n, error, creates }) => {
    const v = voices({ 'AudioService.GetAllSamples': () => samples(n) });
    await v.recordSample();
    await advance(ms);
    await v.stopAndSave();
    expect(v.formError).toBe(error);
    expect(stops()).toBe(1);
    expect(shell.callsOf('DiarizationService.CreateVoiceProfile')).toHaveLength(creates ? 1 : 0);
    expect(v.sampling).toBe(false);
    expect(v.creating).toBe(false);
  });

  it.each<{ name: string; create: (...a: unknown[]) => unknown; error: string }>([
    { name: 'no profile comes back', create: () => null, error: PROFILE_TEXT.noProfile },
    {
      name: 'the creation fails',
      create: () => Promise.reject(runtimeError('failed to download models: segmentation model download failed: HTTP 404')),
      error: 'Failed to create profile: RuntimeError: failed to download models: segmentation model download failed: HTTP 404',
    },
  ])('when $name the form stays open with the error', async ({ create, error }) => {
    const v = voices({ 'DiarizationService.CreateVoiceProfile': create });
    await v.recordSample();
    await advance(2000);
    await v.stopAndSave();
    expect(v.formError).toBe(error);
    expect(v.formOpen).toBe(true);
    expect(v.name).toBe('  Ann  ');
    expect(stops()).toBe(1);
  });

  it('a failed reading of the samples still closes the microphone', async () => {
    const v = voices({ 'AudioService.GetAllSamples': () => Promise.reject(runtimeError('not recording')) });
    await v.recordSample();
    await advance(1500);
    await v.stopAndSave();
    expect(v.formError).toBe('Failed to create profile: RuntimeError: not recording');
    expect(stops()).toBe(1);
  });

  it('without a name nothing is recorded', async () => {
    const v = voices();
    v.name = '   ';
    await v.recordSample();
    expect(v.formError).toBe(PROFILE_TEXT.nameMissing);
    expect(v.sampling).toBe(false);
    expect(shell.callsOf('AudioService.StartRecording')).toHaveLength(0);
  });

  it('a start that fails shows the text form of the rejection and leaves nothing to stop', async () => {
    const v = voices({ 'AudioService.StartRecording': () => Promise.reject(runtimeError('already recording')) });
    await v.recordSample();
    expect(v.formError).toBe('Failed to start recording: RuntimeError: already recording');
    expect(v.sampling).toBe(false);
    await advance(1000);
    expect(v.ticks).toBe(0);
    v.cancel();
    await settle();
    expect(stops()).toBe(0);
  });

  it('Cancel while recording ends the capture and the timers, and makes no profile', async () => {
    const v = voices();
    await v.recordSample();
    await advance(3000);
    v.cancel();
    await settle();
    expect(stops()).toBe(1);
    expect({ formOpen: v.formOpen, name: v.name, sampling: v.sampling }).toEqual({ formOpen: false, name: '', sampling: false });
    const reads = shell.callsOf('AudioService.GetRecordingState').length;
    await advance(1000);
    expect(shell.callsOf('AudioService.GetRecordingState')).toHaveLength(reads);
    expect(shell.callsOf('AudioService.GetAllSamples')).toHaveLength(0);
    expect(shell.callsOf('DiarizationService.CreateVoiceProfile')).toHaveLength(0);
  });

  it('a start that answers after Cancel, or after the view went away, is stopped again', async () => {
    for (const end of ['cancel', 'destroy'] as const) {
      shell.calls.length = 0;
      const started = deferred<unknown>();
      const v = voices({ 'AudioService.StartRecording': () => started.promise });
      const recording = v.recordSample();
      v[end]();
      started.resolve(null);
      await recording;
      await settle();
      expect(stops()).toBe(1);
      await advance(1000);
      expect(v.ticks).toBe(0);
      expect(shell.callsOf('AudioService.GetRecordingState')).toHaveLength(0);
    }
  });

  it('the view going away while recording closes the microphone once', async () => {
    const v = voices();
    await v.recordSample();
    await advance(700);
    v.destroy();
    v.destroy();
    await settle();
    expect(stops()).toBe(1);
  });

  it('deleting asks with the name in double quotes; no means nothing is deleted; a failure is shown', async () => {
    const answers = [false, true, true];
    const asked: string[] = [];
    shell.handle('DiarizationService.ListVoiceProfiles', () => [profile]).handle('DiarizationService.DeleteVoiceProfile', () => null);
    const v = new VoiceProfiles((q) => {
      asked.push(q);
      return answers.shift()!;
    });
    await v.load();
    await v.remove(v.profiles[0]);
    expect(shell.callsOf('DiarizationService.DeleteVoiceProfile')).toHaveLength(0);
    await v.remove(v.profiles[0]);
    expect(shell.callsOf('DiarizationService.DeleteVoiceProfile')).toEqual([['20250301-140509']]);
    expect(asked[0]).toBe('Delete voice profile "Ann"?');

    shell.handle('DiarizationService.DeleteVoiceProfile', () => Promise.reject(runtimeError('remove x.json: permission denied')));
    await v.remove(v.profiles[0]);
    expect(v.listError).toBe('Failed to delete Ann: remove x.json: permission denied');
  });
});

describe('LlmServer', () => {
  it.each([
    { name: 'a found program', installed: true, available: false, want: true },
    { name: 'a server that runs without a program of ours', installed: false, available: true, want: true },
    { name: 'neither', installed: false, available: false, want: false },
  ])('counts as installed: $name → $want', async ({ installed, available, want }) => {
    shell.handle('LLMService.IsOllamaInstalled', () => installed).handle('LLMService.IsOllamaAvailable', () => available);
    const llm = new LlmServer();
    await llm.checkInstalled();
    expect(llm.installed).toBe(want);
  });

  it('a failing check means not installed and offline', async () => {
    shell
      .handle('LLMService.IsOllamaInstalled', () => Promise.reject(runtimeError('x')))
      .handle('LLMService.IsOllamaAvailable', () => Promise.reject(runtimeError('x')));
    const llm = new LlmServer();
    await llm.checkInstalled();
    await llm.checkStatus();
    expect({ installed: llm.installed, status: llm.status }).toEqual({ installed: false, status: 'offline' });
  });

  it('Start shows "starting..." until "llm:ready" makes it online and brings the models', async () => {
    shell.handle('LLMService.StartOllama', () => null).handle('LLMService.ListModels', () => [{ name: 'llama3.2:1b', size: 1300000000 }]);
    const llm = new LlmServer();
    llm.status = 'offline';
    await llm.start();
    expect(llm.status).toBe('starting...');
    llm.onReady();
    await settle();
    expect(llm.status).toBe('online');
    expect(llm.installed).toBe(true);
    expect(llm.models.map((m) => m.name)).toEqual(['llama3.2:1b']);
  });

  it('Start and the server download show their failures in the section', async () => {
    shell
      .handle('LLMService.StartOllama', () => Promise.reject(runtimeError('ollama not found: ollama binary not found')))
      .handle('LLMService.DownloadOllama', () => Promise.reject(runtimeError('download failed with HTTP 404')));
    const llm = new LlmServer();
    llm.status = 'offline';
    await llm.start();
    expect(llm.error).toBe('Failed to start Ollama: ollama not found: ollama binary not found');
    expect(llm.status).toBe('offline');
    await llm.downloadServer();
    expect(llm.error).toBe('Failed to download Ollama: download failed with HTTP 404');
    expect({ downloading: llm.downloading, progress: llm.downloadProgress, status: llm.downloadStatus }).toEqual({
      downloading: false,
      progress: 0,
      status: '',
    });
  });

  it('server download events show the banner, "extracting", and end installed 500 ms after "complete"', () => {
    const llm = new LlmServer();
    llm.installed = false;
    llm.onDownloadProgress({ modelId: 'ollama', progress: 0.42, status: 'downloading' });
    expect({ downloading: llm.downloading, progress: llm.downloadProgress }).toEqual({ downloading: true, progress: 0.42 });
    llm.onDownloadProgress({ modelId: 'ollama', progress: 1, status: 'extracting' });
    expect(llm.downloadStatus).toBe('extracting');
    llm.onDownloadProgress({ modelId: 'ollama', progress: 1, status: 'complete' });
    vi.advanceTimersByTime(499);
    expect(llm.downloading).toBe(true);
    vi.advanceTimersByTime(1);
    expect({ downloading: llm.downloading, installed: llm.installed, status: llm.downloadStatus }).toEqual({
      downloading: false,
      installed: true,
      status: '',
    });
  });

  it('a pull shows its progress from events and ends with the list reloaded', async () => {
    const models = [{ name: 'qwen2.5:3b-instruct-q4_K_M', size: 1900000000 }];
    const pulled = deferred<unknown>();
    shell.handle('LLMService.PullModel', () => pulled.promise).handle('LLMService.ListModels', () => models);
    const llm = new LlmServer();
    const pulling = llm.pull('llama3.2:1b');
    expect({ model: llm.pullingModel, status: llm.pullStatus }).toEqual({ model: 'llama3.2:1b', status: 'starting...' });
    llm.onPullProgress({ modelId: 'llama3.2:1b', progress: 0.5, status: 'pulling abc' });
    expect(llm.pullProgress).toBe(0.5);
    llm.onPullProgress({ modelId: 'llama3.2:1b', progress: 0, status: 'success' });
    models.push({ name: 'llama3.2:1b', size: 1300000000 });
    pulled.resolve(null);
    await pulling;
    expect(llm.pullingModel).toBe('');
    expect(llm.hasModel('llama3.2:1b')).toBe(true);
    await advance(500);
    expect(shell.callsOf('LLMService.ListModels')).toHaveLength(2);
  });

  it('a failed pull is shown with the server\'s error', async () => {
    shell.handle('LLMService.PullModel', () => Promise.reject(runtimeError('failed to pull model: connection refused')));
    const llm = new LlmServer();
    await llm.pull('llama3.2:1b');
    expect(llm.error).toBe('Failed to pull llama3.2:1b: failed to pull model: connection refused');
    expect(llm.pullingModel).toBe('');
  });

  it('no delayed reset runs after the view went away', async () => {
    shell.handle('LLMService.ListModels', () => []);
    const llm = new LlmServer();
    llm.onPullProgress({ modelId: 'm', progress: 1, status: 'success' });
    llm.destroy();
    await advance(1000);
    expect(llm.pullingModel).toBe('m');
    expect(shell.callsOf('LLMService.ListModels')).toHaveLength(0);
  });
});

describe('SpeechModels', () => {
  const catalogue = (installed: string[]) =>
    ['whisper-tiny.en', 'whisper-base.en'].map((id) => ({ id, name: id, size: 75000000, installed: installed.includes(id) }));

  it('a download shows the progress of the events and ends with the catalogue reloaded', async () => {
    let installed: string[] = [];
    const done = deferred<unknown>();
    shell.handle('ModelManager.ListAvailableModels', () => catalogue(installed)).handle('ModelManager.DownloadModel', () => done.promise);
    const speech = new SpeechModels();
    await speech.load();
    const downloading = speech.download('whisper-tiny.en');
    expect(speech.downloading).toBe('whisper-tiny.en');
    // Another download is not started from here meanwhile.
    await speech.download('whisper-base.en');
    expect(shell.callsOf('ModelManager.DownloadModel')).toEqual([['whisper-tiny.en']]);
    speech.onProgress({ modelId: 'whisper-tiny.en', progress: 0.37, status: 'downloading' });
    expect(speech.progress).toBe(0.37);
    installed = ['whisper-tiny.en'];
    done.resolve(null);
    await downloading;
    expect({ downloading: speech.downloading, progress: speech.progress }).toEqual({ downloading: null, progress: 0 });
    expect(speech.installed.map((m) => m.id)).toEqual(['whisper-tiny.en']);
  });

  it('a failed download and a failed removal are kept for that model\'s row', async () => {
    shell
      .handle('ModelManager.ListAvailableModels', () => catalogue(['whisper-base.en']))
      .handle('ModelManager.DownloadModel', () =>
        Promise.reject(runtimeError('download failed: HTTP 404 for http://127.0.0.1:1/x.tar.bz2')),
      )
      .handle('ModelManager.DeleteModel', () => Promise.reject(runtimeError('unlinkat models/whisper-base.en: permission denied')));
    const speech = new SpeechModels(() => true);
    await speech.download('whisper-tiny.en');
    await speech.remove('whisper-base.en');
    expect(speech.errors).toEqual({
      'whisper-tiny.en': 'Failed to download whisper-tiny.en: download failed: HTTP 404 for http://127.0.0.1:1/x.tar.bz2',
      'whisper-base.en': 'Failed to remove whisper-base.en: unlinkat models/whisper-base.en: permission denied',
    });
    // Trying again clears the old failure first.
    shell.handle('ModelManager.DownloadModel', () => null);
    await speech.download('whisper-tiny.en');
    expect(speech.errors['whisper-tiny.en']).toBeUndefined();
  });

  it('removal asks "Delete model <id>?" and does nothing on no', async () => {
    const asked: string[] = [];
    let answer = false;
    shell.handle('ModelManager.ListAvailableModels', () => catalogue([])).handle('ModelManager.DeleteModel', () => null);
    const speech = new SpeechModels((q) => {
      asked.push(q);
      return answer;
    });
    await speech.remove('whisper-tiny.en');
    expect(shell.callsOf('ModelManager.DeleteModel')).toHaveLength(0);
    answer = true;
    await speech.remove('whisper-tiny.en');
    expect(asked).toEqual(['Delete model whisper-tiny.en?', 'Delete model whisper-tiny.en?']);
    expect(shell.callsOf('ModelManager.DeleteModel')).toEqual([['whisper-tiny.en']]);
    expect(shell.methods().at(-1)).toBe('ModelManager.ListAvailableModels');
  });
});
