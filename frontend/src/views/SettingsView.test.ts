// The settings view against a stand-in shell: its frame (sections, loading, build order,
// subscriptions), the controls of each section and what they save, values the lists do
// not offer, the voice-profile form's buttons, the LLM section's banner, status and Pull,
// the About section's update check and update, and failures shown where they happen.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen, within } from '@testing-library/svelte';
import { FakeShell, advance, deferred, runtimeError, settle } from '../test/fake-shell';
import SettingsView from './SettingsView.svelte';

// Whatever the shell answers is shown as it is.
const VERSION = '9.8.7-test';

const DEFAULTS = {
  inputDeviceId: '',
  loopbackDeviceId: '',
  silenceThreshold: 0.008,
  minSpeechDuration: 0.15,
  asrModelId: 'whisper-tiny.en',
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
  retentionDays: 0,
  screenRecordingEnabled: false,
  screenshotEnabled: false,
  screenshotIntervalSec: 30,
  screenRecordingFps: 15,
  showAppShortcut: 'Ctrl+Shift+N',
  pushToTalkShortcut: 'Ctrl+Space',
};

const CATALOGUE = [
  { id: 'whisper-tiny.en', name: 'Whisper Tiny (English)', description: 'Fastest.', size: 75000000, installed: true },
  { id: 'whisper-small.en', name: 'Whisper Small (English)', description: 'Default.', size: 460000000, installed: false },
  { id: 'whisper-medium.en', name: 'Whisper Medium (English)', description: 'Big.', size: 1500000000, installed: false },
];

let shell: FakeShell;
let prefs: Record<string, unknown>;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'setTimeout', 'clearTimeout'] });
  prefs = { ...DEFAULTS };
  shell = new FakeShell()
    .handle('PreferencesService.GetPreferences', () => prefs)
    // As the program does: what was saved is what the next read gives.
    .handle('PreferencesService.SavePreferences', (record) => {
      prefs = record as typeof prefs;
      return null;
    })
    .handle('PreferencesService.GetVersion', () => VERSION)
    .handle('LLMService.IsOllamaInstalled', () => true)
    .handle('LLMService.IsOllamaAvailable', () => true)
    .handle('LLMService.ListModels', () => [{ name: 'qwen2.5:3b-instruct-q4_K_M', size: 1929000000 }])
    .handle('ModelManager.ListAvailableModels', () => CATALOGUE)
    .handle('AudioService.ListInputDevices', () => [{ id: 'mic-1', name: 'Built-in Microphone', isInput: true }])
    .handle('AudioService.ListLoopbackDevices', () => [{ id: 'mon-1', name: 'Monitor of Speakers', isLoopback: true }])
    .handle('DiarizationService.ListVoiceProfiles', () => []);
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
  delete window.vesko;
});

async function open(section?: string) {
  const view = render(SettingsView);
  await settle();
  if (section) await go(section);
  return view;
}

async function go(section: string) {
  await fireEvent.click(screen.getByTestId(`settings-nav-${section}`));
  await settle();
}

const byTest = <T extends HTMLElement = HTMLElement>(id: string) => screen.getByTestId(id) as T;
const select = (id: string) => byTest<HTMLSelectElement>(id);
const options = (id: string) => Array.from(select(id).options).map((o) => o.textContent?.trim());
const chosen = (id: string) => {
  const s = select(id);
  return s.selectedIndex < 0 ? null : s.options[s.selectedIndex].textContent?.trim();
};
const saves = () => shell.callsOf('PreferencesService.SavePreferences').map(([r]) => r as Record<string, unknown>);

async function choose(id: string, label: string) {
  const s = select(id);
  const index = Array.from(s.options).findIndex((o) => o.textContent?.trim() === label);
  s.selectedIndex = index;
  await fireEvent.change(s);
}

describe('the frame', () => {
  it('shows only "Loading preferences..." until the preferences come, then General', async () => {
    const answer = deferred<unknown>();
    shell.handle('PreferencesService.GetPreferences', () => answer.promise);
    render(SettingsView);
    await settle();
    expect(byTest('settings-content').textContent?.trim()).toBe('Loading preferences...');
    answer.resolve(prefs);
    await settle();
    expect(screen.queryByTestId('settings-loading')).toBeNull();
    expect(byTest('settings-section-general')).toBeTruthy();
  });

  it('has eight sections in order, each under its own heading', async () => {
    await open();
    const labels = Array.from(screen.getAllByRole('button').filter((b) => b.dataset.testid?.startsWith('settings-nav-'))).map(
      (b) => b.textContent,
    );
    expect(labels).toEqual(['General', 'Audio', 'Recording', 'Speech-to-Text', 'AI / LLM', 'Speakers', 'Export', 'About']);
    const headings: Record<string, string> = {};
    for (const id of ['general', 'audio', 'recording', 'asr', 'llm', 'diarization', 'export', 'about']) {
      await go(id);
      headings[id] = within(byTest(`settings-section-${id}`)).getByRole('heading', { level: 2 }).textContent!;
      expect(byTest(`settings-nav-${id}`).classList.contains('active')).toBe(true);
    }
    expect(headings).toEqual({
      general: 'General',
      audio: 'Audio',
      recording: 'Recording',
      asr: 'Speech-to-Text',
      llm: 'AI / LLM',
      diarization: 'Speaker Detection',
      export: 'Export',
      about: 'About Vesko',
    });
  });

  it('loads the preferences, then the version, then the rest; subscribes while shown', async () => {
    const view = await open();
    const methods = shell.methods();
    expect(methods.slice(0, 2)).toEqual(['PreferencesService.GetPreferences', 'PreferencesService.GetVersion']);
    expect(new Set(methods.slice(2))).toEqual(
      new Set([
        'LLMService.IsOllamaInstalled',
        'LLMService.IsOllamaAvailable',
        'ModelManager.ListAvailableModels',
        'AudioService.ListInputDevices',
        'AudioService.ListLoopbackDevices',
        'LLMService.ListModels',
        'DiarizationService.ListVoiceProfiles',
        'HotkeyService.GetShortcutStatus',
      ]),
    );
    expect(shell.subscriptions()).toBe(6);
    view.unmount();
    expect(shell.subscriptions()).toBe(0);
  });

  it('About names the version, the runtime, the capture library and the shell', async () => {
    await open('about');
    const lines = Array.from(byTest('about').querySelectorAll('dt')).map((dt) => [dt.textContent, dt.nextElementSibling?.textContent]);
    expect(lines.slice(0, 4)).toEqual([
      ['Version:', VERSION],
      ['Runtime:', 'sherpa-onnx (ONNX Runtime)'],
      ['LLM:', 'Ollama'],
      ['Audio:', 'PulseAudio client library (libpulse)'],
    ]);
    expect(lines[4][0]).toBe('Framework:');
    expect(lines[4][1]).toMatch(/WebKitGTK.*Svelte/);
  });

  it('About says "dev" when the version cannot be read', async () => {
    shell.handle('PreferencesService.GetVersion', () => Promise.reject(runtimeError('x')));
    await open('about');
    expect(byTest('about-version').textContent).toBe('dev');
  });
});

describe('About: updates', () => {
  const OFFER = {
    version: '0.2.0',
    releaseDate: '2026-12-01',
    releaseNotes: 'Faster start.\nSigned updates.',
    size: 42000000,
    downloadURL: 'https://updates.example/vesko-0.2.0',
    checksum: 'sha256:ab',
  };

  it('nothing is asked before the user checks; no newer release says so', async () => {
    shell.handle('UpdaterService.CheckForUpdate', () => null);
    await open('about');
    expect(shell.methods().filter((m) => m.startsWith('UpdaterService'))).toEqual([]);
    await fireEvent.click(byTest('update-check'));
    await settle();
    expect(byTest('update-latest').textContent).toBe('You have the latest version.');
    expect(screen.queryByTestId('update-offer')).toBeNull();
  });

  it('while a check runs its button is disabled and reads "Checking..."', async () => {
    const answer = deferred<unknown>();
    shell.handle('UpdaterService.CheckForUpdate', () => answer.promise);
    await open('about');
    await fireEvent.click(byTest('update-check'));
    await settle();
    expect(byTest<HTMLButtonElement>('update-check').disabled).toBe(true);
    expect(byTest('update-check').textContent).toBe('Checking...');
    answer.resolve(null);
    await settle();
    expect(byTest<HTMLButtonElement>('update-check').disabled).toBe(false);
  });

  it('an offered release shows its version and notes; Update shows the progress and a failure with its text', async () => {
    const applied = deferred<unknown>();
    shell.handle('UpdaterService.CheckForUpdate', () => OFFER).handle('UpdaterService.DownloadAndApply', () => applied.promise);
    await open('about');
    await fireEvent.click(byTest('update-check'));
    await settle();
    expect(within(byTest('update-offer')).getByText('Vesko 0.2.0 is available')).toBeTruthy();
    expect(byTest('update-notes').textContent).toBe('Faster start.\nSigned updates.');

    await fireEvent.click(byTest('update-apply'));
    await settle();
    expect(shell.callsOf('UpdaterService.DownloadAndApply')).toEqual([[]]);
    expect(screen.queryByTestId('update-apply')).toBeNull();
    expect(byTest('update-progress').textContent).toContain('0%');
    shell.emit('updater:progress', { downloaded: 21000000, total: 42000000, percentage: 50, bytesPerSecond: 1e6 });
    expect(byTest('update-progress').textContent).toContain('50%');

    applied.reject(runtimeError('update signature verification failed: signature does not match'));
    await settle();
    expect(byTest('update-error').textContent).toBe(
      'Update failed: RuntimeError: update signature verification failed: signature does not match',
    );
    // The offer stays, to be tried again.
    expect(byTest('update-apply')).toBeTruthy();
  });

  it('refused during a recording: "Stop recording and update" stops it, then updates; success says the new version runs', async () => {
    let applies = 0;
    const stop = deferred<unknown>();
    shell
      .handle('UpdaterService.CheckForUpdate', () => OFFER)
      .handle('UpdaterService.DownloadAndApply', () =>
        ++applies === 1 ? Promise.reject(runtimeError('stop the recording before updating')) : null,
      )
      .handle('RecordingService.Stop', () => stop.promise);
    await open('about');
    await fireEvent.click(byTest('update-check'));
    await settle();
    await fireEvent.click(byTest('update-apply'));
    await settle();
    expect(byTest('update-error').textContent).toBe('Update failed: RuntimeError: stop the recording before updating');
    expect(shell.callsOf('RecordingService.Stop')).toEqual([]);

    await fireEvent.click(byTest('update-stop-and-apply'));
    await settle();
    expect(shell.callsOf('RecordingService.Stop')).toEqual([[]]);
    // The update waits for the stop (the recording is saved first).
    expect(shell.callsOf('UpdaterService.DownloadAndApply')).toEqual([[]]);
    stop.resolve(null);
    await settle();
    expect(shell.callsOf('UpdaterService.DownloadAndApply')).toEqual([[], []]);
    expect(screen.queryByTestId('update-error')).toBeNull();
    expect(byTest('update-restarting').textContent).toBe('Vesko 0.2.0 has started; this window closes.');
    expect(screen.queryByTestId('update-apply')).toBeNull();
  });

  it('a stop that fails is shown and no update is tried; another failure offers no stop', async () => {
    shell
      .handle('UpdaterService.CheckForUpdate', () => OFFER)
      .handle('UpdaterService.DownloadAndApply', () => Promise.reject(runtimeError('stop the recording before updating')))
      .handle('RecordingService.Stop', () => Promise.reject(runtimeError('failed to save session')));
    await open('about');
    await fireEvent.click(byTest('update-check'));
    await settle();
    await fireEvent.click(byTest('update-apply'));
    await settle();
    await fireEvent.click(byTest('update-stop-and-apply'));
    await settle();
    expect(byTest('update-error').textContent).toBe('Could not stop the recording: RuntimeError: failed to save session');
    expect(shell.callsOf('UpdaterService.DownloadAndApply')).toEqual([[]]);

    shell.handle('UpdaterService.DownloadAndApply', () =>
      Promise.reject(runtimeError('failed to apply update: the new version ended before confirming its start; the previous version was put back')),
    );
    await fireEvent.click(byTest('update-apply'));
    await settle();
    expect(byTest('update-error').textContent).toBe(
      'Update failed: RuntimeError: failed to apply update: the new version ended before confirming its start; the previous version was put back',
    );
    expect(screen.queryByTestId('update-stop-and-apply')).toBeNull();
    expect(byTest('update-apply')).toBeTruthy();
  });

  it('a failed check is shown with its text', async () => {
    shell.handle('UpdaterService.CheckForUpdate', () =>
      Promise.reject(runtimeError('failed to fetch update manifest: unexpected status: 503')),
    );
    await open('about');
    await fireEvent.click(byTest('update-check'));
    await settle();
    expect(byTest('update-error').textContent).toBe(
      'Could not check for updates: RuntimeError: failed to fetch update manifest: unexpected status: 503',
    );
    expect(byTest('update-check')).toBeTruthy();
  });
});

describe('saving', () => {
  it('ten slider moves within half a second are one save with the last value', async () => {
    await open('audio');
    const slider = byTest<HTMLInputElement>('pref-silenceThreshold');
    for (let i = 11; i <= 20; i++) {
      slider.value = String(i / 1000);
      await fireEvent.input(slider);
      await advance(40);
    }
    expect(byTest('silence-value').textContent).toBe('0.020');
    expect(saves()).toHaveLength(0);
    await advance(500);
    expect(saves()).toHaveLength(1);
    expect(saves()[0]).toEqual({ ...DEFAULTS, ...emptyRest(), silenceThreshold: 0.02 });
  });

  it('with unreadable preferences it shows the fallback values, and a change is saved onto the stored record', async () => {
    let reads = 0;
    shell.handle('PreferencesService.GetPreferences', () => (reads++ === 0 ? Promise.reject(runtimeError('boom')) : prefs));
    prefs.language = 'de';
    await open('asr');
    expect(chosen('pref-language')).toBe('Auto-detect');
    await go('general');
    await choose('pref-retentionDays', '30 days');
    await advance(500);
    expect(saves()).toEqual([{ ...DEFAULTS, ...emptyRest(), language: 'de', retentionDays: 30 }]);
  });

  it('a failed save is shown in the section with its text', async () => {
    shell.handle('PreferencesService.SavePreferences', () => Promise.reject(runtimeError('open preferences.json: read-only file system')));
    await open('asr');
    await choose('pref-language', 'German');
    await advance(500);
    expect(byTest('save-error').textContent).toBe('Failed to save settings: open preferences.json: read-only file system');
    expect(chosen('pref-language')).toBe('German');
  });

  it('a change made just before leaving the tab is not lost', async () => {
    const view = await open('general');
    await choose('pref-retentionDays', '1 year');
    view.unmount();
    await settle();
    expect(saves().map((r) => r.retentionDays)).toEqual([365]);
  });
});

// Keys the page fills when the back end leaves them out: empty values, and the back end's
// defaults for the summary keys.
function emptyRest() {
  return {
    contextLimit: 16384,
    summaryStyle: 'meeting',
    summaryInstructions: '',
    notesFolder: '',
    yourName: '',
    vocabulary: '',
    meetingOffersEnabled: true,
    ignoredMeetingApps: [],
    silenceStopMinutes: 0,
    cloudApiKey: '',
    cloudModel: '',
    titleSystemPrompt: '',
    titleUserPrompt: '',
    summarySystemPrompt: '',
    summaryUserPrompt: '',
    tagsSystemPrompt: '',
    tagsUserPrompt: '',
    combinedSystemPrompt: '',
    combinedUserPrompt: '',
  };
}

describe('General and Audio', () => {
  it('shows "Keep forever" for the default retention', async () => {
    await open();
    expect(options('pref-retentionDays')).toEqual(['Keep forever', '7 days', '30 days', '90 days', '1 year']);
    expect(chosen('pref-retentionDays')).toBe('Keep forever');
  });

  describe('shortcuts', () => {
    const field = (id: string) => byTest<HTMLButtonElement>(`shortcut-${id}`);
    const keys = (id: string, init: KeyboardEventInit) => fireEvent.keyDown(field(id), init);

    it('names each by what it does, captures a new combination from a key press and saves it', async () => {
      await open();
      expect(screen.getByRole('button', { name: 'Show or hide the window' }).textContent?.trim()).toBe('Ctrl+Shift+N');
      expect(screen.getByRole('button', { name: 'Start or stop recording' }).textContent?.trim()).toBe('Ctrl+Space');
      await fireEvent.click(field('toggle-recording'));
      expect(field('toggle-recording').textContent?.trim()).toBe('Press the keys…');
      await keys('toggle-recording', { key: 'Control', code: 'ControlLeft', ctrlKey: true });
      await keys('toggle-recording', { key: 'r', code: 'KeyR', ctrlKey: true, altKey: true });
      expect(field('toggle-recording').textContent?.trim()).toBe('Ctrl+Alt+R');
      await advance(500);
      expect(saves().at(-1)).toMatchObject({ pushToTalkShortcut: 'Ctrl+Alt+R', showAppShortcut: 'Ctrl+Shift+N' });
    });

    it('refuses an unusable or doubled combination in words, Escape keeps the old one, nothing is saved', async () => {
      await open();
      await fireEvent.click(field('toggle-recording'));
      await keys('toggle-recording', { key: 'A', code: 'KeyA', shiftKey: true });
      expect(byTest('shortcut-error-toggle-recording').textContent).toBe(
        'A alone would be taken from typing: add Ctrl, Alt or Super',
      );
      await keys('toggle-recording', { key: 'N', code: 'KeyN', ctrlKey: true, shiftKey: true });
      expect(byTest('shortcut-error-toggle-recording').textContent).toBe('Both shortcuts are Ctrl+Shift+N: give each its own');
      await keys('toggle-recording', { key: 'Escape', code: 'Escape' });
      expect(field('toggle-recording').textContent?.trim()).toBe('Ctrl+Space');
      expect(screen.queryByTestId('shortcut-error-toggle-recording')).toBeNull();
      await advance(500);
      expect(saves()).toEqual([]);
    });

    it('turns one off, saving it empty', async () => {
      await open();
      await fireEvent.click(byTest('shortcut-off-show-window'));
      expect(field('show-window').textContent?.trim()).toBe('Off');
      expect(screen.queryByTestId('shortcut-off-show-window')).toBeNull();
      await advance(500);
      expect(saves().at(-1)).toMatchObject({ showAppShortcut: '', pushToTalkShortcut: 'Ctrl+Space' });
    });

    it('says where the desktop binds none, with the command line, and what the desktop bound when it differs', async () => {
      shell.handle('HotkeyService.GetShortcutStatus', () => ({ method: 'none', detail: 'no session bus', shortcuts: [] }));
      await open();
      const none = byTest('shortcuts-unavailable');
      expect(none.textContent).toContain('This desktop lets no program set global shortcuts.');
      expect(Array.from(none.querySelectorAll('code')).map((c) => c.textContent)).toEqual([
        'vesko --toggle-recording',
        'vesko --show',
      ]);
      shell.emit('shortcuts:status', {
        method: 'portal',
        detail: '',
        shortcuts: [
          { id: 'show-window', bound: false, trigger: 'Ctrl+Shift+N', error: 'the desktop did not bind it' },
          { id: 'toggle-recording', bound: true, trigger: 'Ctrl+Alt+Space', error: '' },
        ],
      });
      await settle();
      expect(screen.queryByTestId('shortcuts-unavailable')).toBeNull();
      expect(byTest('shortcut-note-show-window').textContent).toBe('Not in force: the desktop did not bind it');
      expect(byTest('shortcut-note-toggle-recording').textContent).toBe('The desktop bound it as Ctrl+Alt+Space');
    });

    it('where the desktop bound none of them, shows the command line and why; once one is bound, no more', async () => {
      const unbound = (error: string) => ({ bound: false, trigger: '', error });
      shell.handle('HotkeyService.GetShortcutStatus', () => ({
        method: 'portal',
        detail: '',
        shortcuts: [
          { id: 'show-window', ...unbound('the request was cancelled on the desktop') },
          { id: 'toggle-recording', ...unbound('the request was cancelled on the desktop') },
        ],
      }));
      await open();
      expect(byTest('shortcuts-reason').textContent).toBe(
        'The desktop bound none of the shortcuts: the request was cancelled on the desktop.',
      );
      const block = byTest('shortcuts-unavailable');
      expect(Array.from(block.querySelectorAll('code')).map((c) => c.textContent)).toEqual([
        'vesko --toggle-recording',
        'vesko --show',
      ]);
      expect(screen.queryByTestId('shortcut-note-show-window')).toBeNull(); // said once, above
      expect(screen.queryByTestId('shortcuts-portal')).toBeNull();

      shell.emit('shortcuts:status', {
        method: 'portal',
        detail: '',
        shortcuts: [
          { id: 'show-window', ...unbound('the desktop did not bind it') },
          { id: 'toggle-recording', bound: true, trigger: 'Ctrl+Space', error: '' },
        ],
      });
      await settle();
      expect(screen.queryByTestId('shortcuts-unavailable')).toBeNull();
      expect(byTest('shortcut-note-show-window').textContent).toBe('Not in force: the desktop did not bind it');
      expect(byTest('shortcuts-portal')).toBeTruthy();

      // Both turned off: nothing was asked of the desktop, nothing to explain.
      shell.emit('shortcuts:status', { method: 'portal', detail: '', shortcuts: [] });
      await settle();
      expect(screen.queryByTestId('shortcuts-unavailable')).toBeNull();
    });
  });

  it('lists the devices after the defaults and saves a choice by its id', async () => {
    await open('audio');
    expect(options('pref-inputDeviceId')).toEqual(['Default Microphone', 'Built-in Microphone']);
    expect(options('pref-loopbackDeviceId')).toEqual(['Auto-detect', 'Monitor of Speakers']);
    expect(screen.queryByTestId('no-loopback-hint')).toBeNull();
    await choose('pref-inputDeviceId', 'Built-in Microphone');
    await advance(500);
    expect(saves()[0].inputDeviceId).toBe('mic-1');
  });

  it('without system-audio devices shows the hint; switched off, the select goes and the stored device stays', async () => {
    prefs.loopbackDeviceId = 'mon-gone';
    shell.handle('AudioService.ListLoopbackDevices', () => Promise.reject(runtimeError('no server')));
    await open('audio');
    expect(options('pref-loopbackDeviceId')).toEqual(['Auto-detect']);
    expect(byTest('no-loopback-hint').textContent?.replace(/\s+/g, ' ').trim()).toBe(
      'No system audio devices found. On Linux, PulseAudio/PipeWire is required. On Windows, WASAPI loopback is used.',
    );
    await fireEvent.click(byTest('pref-systemAudioEnabled'));
    await settle();
    expect(screen.queryByTestId('pref-loopbackDeviceId')).toBeNull();
    await advance(500);
    expect(saves()[0]).toMatchObject({ systemAudioEnabled: false, loopbackDeviceId: 'mon-gone' });
  });
});

describe('Speech-to-Text', () => {
  it('offers the installed models only, and the languages', async () => {
    await open('asr');
    expect(options('pref-asrModelId')).toEqual(['Whisper Tiny (English)']);
    expect(chosen('pref-asrModelId')).toBe('Whisper Tiny (English)');
    // The Record view's list: a language recorded in there can be chosen here too.
    expect(options('pref-language')).toEqual([
      'Auto-detect',
      'English',
      'German',
      'French',
      'Spanish',
      'Dutch',
      'Japanese',
      'Chinese',
      'Korean',
      'Portuguese',
      'Russian',
    ]);
    const rows = Array.from(byTest('speech-models').children).map((r) => ({
      id: (r as HTMLElement).dataset.model,
      size: r.querySelector('.model-size')?.textContent,
      installed: r.querySelector('[data-testid="model-installed"]') !== null,
      download: r.querySelector('[data-testid="model-download"]') !== null,
    }));
    expect(rows).toEqual([
      { id: 'whisper-tiny.en', size: '75 MB', installed: true, download: false },
      { id: 'whisper-small.en', size: '460 MB', installed: false, download: true },
      { id: 'whisper-medium.en', size: '1.5 GB', installed: false, download: true },
    ]);
  });

  it('with nothing installed the model select shows "No models installed" and cannot be changed', async () => {
    shell.handle('ModelManager.ListAvailableModels', () => CATALOGUE.map((m) => ({ ...m, installed: false })));
    await open('asr');
    const s = select('pref-asrModelId');
    expect(options('pref-asrModelId')).toEqual(['No models installed']);
    expect(chosen('pref-asrModelId')).toBe('No models installed');
    expect(s.disabled).toBe(true);
    expect(s.options[0].disabled).toBe(true);
  });

  it('a hand-written language shows no choice and is left alone', async () => {
    prefs.language = 'it';
    await open('asr');
    expect(chosen('pref-language')).toBeNull();
    await advance(2000);
    expect(saves()).toHaveLength(0);
    await choose('pref-language', 'English');
    await advance(500);
    expect(saves()[0].language).toBe('en');
  });

  it('a download shows its progress in its row, then the model is installed and can be chosen', async () => {
    const done = deferred<unknown>();
    let catalogue = CATALOGUE;
    shell.handle('ModelManager.DownloadModel', () => done.promise).handle('ModelManager.ListAvailableModels', () => catalogue);
    await open('asr');
    const row = () => byTest('model-row-whisper-small.en');
    await fireEvent.click(within(row()).getByTestId('model-download'));
    await settle();
    shell.emit('model:download-progress', { modelId: 'whisper-small.en', progress: 0.374, status: 'downloading' });
    expect(within(row()).getByTestId('model-progress').textContent).toContain('37%');
    // Other downloads wait for this one.
    expect((within(byTest('model-row-whisper-medium.en')).getByTestId('model-download') as HTMLButtonElement).disabled).toBe(true);
    catalogue = CATALOGUE.map((m) => (m.id === 'whisper-small.en' ? { ...m, installed: true } : m));
    done.resolve(null);
    await settle();
    expect(within(row()).getByTestId('model-installed').textContent).toBe('Installed');
    expect(options('pref-asrModelId')).toEqual(['Whisper Tiny (English)', 'Whisper Small (English)']);
    await choose('pref-asrModelId', 'Whisper Small (English)');
    await advance(500);
    expect(saves()[0].asrModelId).toBe('whisper-small.en');
  });

  it('a failed download is shown in its row with the error text', async () => {
    shell.handle('ModelManager.DownloadModel', () =>
      Promise.reject(runtimeError('download failed: HTTP 500 for http://127.0.0.1:1/k2-fsa/x.tar.bz2')),
    );
    await open('asr');
    await fireEvent.click(within(byTest('model-row-whisper-small.en')).getByTestId('model-download'));
    await settle();
    expect(within(byTest('model-row-whisper-small.en')).getByTestId('model-error').textContent).toBe(
      'Failed to download whisper-small.en: download failed: HTTP 500 for http://127.0.0.1:1/k2-fsa/x.tar.bz2',
    );
    expect(within(byTest('model-row-whisper-small.en')).getByTestId('model-download')).toBeTruthy();
  });
});

describe('Speech-to-Text: models beside Whisper and the vocabulary', () => {
  const KINDS = [
    { id: 'parakeet-tdt-0.6b-v2-int8', name: 'Parakeet TDT 0.6B v2 (English)', kind: 'transducer', languages: ['en'] },
    { id: 'moonshine-tiny-en-int8', name: 'Moonshine Tiny (English)', kind: 'moonshine', languages: ['en'] },
    { id: 'sense-voice-small-int8', name: 'SenseVoice Small', kind: 'sense-voice', languages: ['zh', 'en', 'ja', 'ko', 'yue'] },
    { id: 'zipformer-streaming-zh-en', name: 'Zipformer Streaming (Chinese+English)', kind: 'streaming', languages: ['zh', 'en'] },
  ].map((m) => ({ ...m, description: 'd', size: 1, installed: true }));

  it.each([
    { id: 'parakeet-tdt-0.6b-v2-int8', languages: ['English'], detects: false, unused: false },
    { id: 'moonshine-tiny-en-int8', languages: ['English'], detects: false, unused: true },
    {
      id: 'sense-voice-small-int8',
      languages: ['Auto-detect', 'Chinese', 'English', 'Japanese', 'Korean', 'Cantonese'],
      detects: true,
      unused: true,
    },
    { id: 'zipformer-streaming-zh-en', languages: ['Auto-detect', 'Chinese', 'English'], detects: true, unused: false },
  ])('$id: its languages, whether it detects one, whether it uses the vocabulary', async ({ id, languages, detects, unused }) => {
    shell.handle('ModelManager.ListAvailableModels', () => KINDS);
    prefs.asrModelId = id;
    await open('asr');
    expect(options('pref-language')).toEqual(languages);
    // The stored "auto" shows as the model's own choice.
    expect(chosen('pref-language')).toBe(languages[0]);
    const name = KINDS.find((m) => m.id === id)!.name;
    expect(screen.queryByTestId('language-detects')?.textContent ?? null).toBe(
      detects ? `${name} detects the language by itself.` : null,
    );
    expect(screen.queryByTestId('vocabulary-unused')?.textContent ?? null).toBe(
      unused ? `${name} does not use the vocabulary; the Parakeet and streaming Zipformer models do.` : null,
    );
    // Each row names the languages of its model.
    const row = within(byTest(`model-row-${id}`));
    expect(row.getByTestId('model-languages').textContent).toBe(languages.filter((l) => l !== 'Auto-detect').join(', '));
  });

  it('the vocabulary is saved as typed, one term per line', async () => {
    shell.handle('ModelManager.ListAvailableModels', () => KINDS);
    prefs.asrModelId = 'parakeet-tdt-0.6b-v2-int8';
    await open('asr');
    const box = byTest<HTMLTextAreaElement>('pref-vocabulary');
    expect(box.value).toBe('');
    box.value = 'Kubernetes\nJane Doe:2';
    await fireEvent.input(box);
    await advance(500);
    expect(saves().map((r) => r.vocabulary)).toEqual(['Kubernetes\nJane Doe:2']);
  });
});

describe('AI / LLM', () => {
  it.each([
    { name: 'no program and no server: the download offer', installed: false, available: false, banner: 'Ollama is not installed.' },
    { name: 'a server running that we did not install: no banner', installed: false, available: true, banner: null },
    { name: 'an installed program: no banner', installed: true, available: false, banner: null },
  ])('$name', async ({ installed, available, banner }) => {
    shell.handle('LLMService.IsOllamaInstalled', () => installed).handle('LLMService.IsOllamaAvailable', () => available);
    await open('llm');
    const b = screen.queryByTestId('llm-banner');
    if (banner === null) {
      expect(b).toBeNull();
    } else {
      expect(b?.textContent).toContain(banner);
      expect(within(b!).getByTestId('llm-download').textContent).toBe('Download Ollama');
      expect(b?.textContent).toContain('Required for AI features (title, summary, tags).');
    }
    expect(byTest('llm-status').textContent).toBe(available ? 'online' : 'offline');
    expect(screen.queryByTestId('llm-start') !== null).toBe(!available && (installed || available));
  });

  it('the server download shows its progress, "extracting..." and its failure', async () => {
    const done = deferred<unknown>();
    shell
      .handle('LLMService.IsOllamaInstalled', () => false)
      .handle('LLMService.IsOllamaAvailable', () => false)
      .handle('LLMService.DownloadOllama', () => done.promise);
    await open('llm');
    await fireEvent.click(byTest('llm-download'));
    await settle();
    shell.emit('ollama:download-progress', { modelId: 'ollama', progress: 0.5, status: 'downloading' });
    expect(byTest('llm-banner').textContent).toContain('Downloading Ollama...');
    expect(byTest('llm-download-progress').textContent).toContain('50%');
    shell.emit('ollama:download-progress', { modelId: 'ollama', progress: 1, status: 'extracting' });
    expect(byTest('llm-banner').textContent).toContain('extracting...');
    done.reject(runtimeError('download interrupted: connection reset by peer'));
    await settle();
    expect(byTest('llm-error').textContent).toBe('Failed to download Ollama: download interrupted: connection reset by peer');
    expect(byTest('llm-banner').textContent).toContain('Ollama is not installed.');
  });

  it('an offline server started with Start turns online through "llm:ready", without Refresh', async () => {
    shell
      .handle('LLMService.IsOllamaAvailable', () => false)
      .handle('LLMService.ListModels', () => Promise.reject(runtimeError('failed to connect to ollama')))
      .handle('LLMService.StartOllama', () => null);
    await open('llm');
    expect(byTest('llm-status').textContent).toBe('offline');
    // No server models: the model is typed, with the placeholder.
    expect(byTest<HTMLInputElement>('pref-ollamaModel').placeholder).toBe('qwen2.5:3b-instruct-q4_K_M');
    await fireEvent.click(byTest('llm-start'));
    await settle();
    expect(byTest('llm-status').textContent).toBe('starting...');
    shell.handle('LLMService.ListModels', () => [{ name: 'qwen2.5:3b-instruct-q4_K_M', size: 1929000000 }]);
    shell.emit('llm:ready', null);
    await settle();
    expect(byTest('llm-status').textContent).toBe('online');
    expect(byTest('llm-status').classList.contains('good')).toBe(true);
    expect(screen.queryByTestId('llm-start')).toBeNull();
    expect(byTest('pref-ollamaModel').tagName).toBe('SELECT');
    expect(Array.from(byTest('llm-models').querySelectorAll('li')).map((l) => l.textContent?.replace(/\s+/g, ' ').trim())).toEqual([
      'qwen2.5:3b-instruct-q4_K_M 1.9 GB',
    ]);
  });

  it('a model the server lacks offers Pull only while online; the pull shows progress and its failure', async () => {
    prefs.ollamaModel = 'llama3.2:1b';
    shell.handle('LLMService.IsOllamaAvailable', () => false);
    await open('llm');
    // Not offered, so not chosen.
    expect(chosen('pref-ollamaModel')).toBeNull();
    expect(screen.queryByTestId('llm-pull')).toBeNull();

    shell.handle('LLMService.IsOllamaAvailable', () => true);
    await fireEvent.click(byTest('llm-refresh'));
    await settle();
    const pulled = deferred<unknown>();
    shell.handle('LLMService.PullModel', () => pulled.promise);
    await fireEvent.click(byTest('llm-pull'));
    await settle();
    expect(shell.callsOf('LLMService.PullModel')).toEqual([['llama3.2:1b']]);
    shell.emit('llm:pull-progress', { modelId: 'llama3.2:1b', progress: 0.25, status: 'pulling 1a2b' });
    expect(byTest('llm-pull-progress').textContent).toContain('25%');
    pulled.reject(runtimeError('pull model manifest: file does not exist'));
    await settle();
    expect(byTest('llm-error').textContent).toBe('Failed to pull llama3.2:1b: pull model manifest: file does not exist');
    expect(byTest('llm-pull')).toBeTruthy();
  });

  it('saves the URL as typed, the detail level and the auto-generate checkboxes', async () => {
    await open('llm');
    const url = byTest<HTMLInputElement>('pref-ollamaUrl');
    url.value = 'http://127.0.0.1:11500';
    await fireEvent.input(url);
    await choose('pref-summaryDetailLevel', 'Detailed');
    await fireEvent.click(byTest('pref-autoGenerateSummary'));
    await advance(500);
    expect(saves()).toHaveLength(1);
    expect(saves()[0]).toMatchObject({
      ollamaUrl: 'http://127.0.0.1:11500',
      summaryDetailLevel: 'detailed',
      autoGenerateTitle: true,
      autoGenerateSummary: false,
      autoGenerateTags: true,
    });
  });
});

describe('AI / LLM: summaries', () => {
  const labelOf = (id: string) => document.querySelector(`label[for="${id}"]`)?.textContent;

  it.each([
    {
      name: 'a record without the keys shows the defaults',
      stored: {},
      shown: { context: '16384 tokens', style: 'Meeting notes', instructions: '' },
    },
    {
      name: 'stored values are shown',
      stored: { contextLimit: 4096, summaryStyle: 'lecture', summaryInstructions: 'Keep it short.' },
      shown: { context: '4096 tokens', style: 'Lecture', instructions: 'Keep it short.' },
    },
  ])('$name; each control saves its key as typed, once for a burst', async ({ stored, shown }) => {
    Object.assign(prefs, stored);
    await open('llm');
    expect([labelOf('pref-contextLimit'), labelOf('pref-summaryStyle'), labelOf('pref-summaryInstructions')]).toEqual([
      'Context limit',
      'Summary style',
      'Summary instructions',
    ]);
    expect(options('pref-contextLimit')).toEqual(['4096 tokens', '8192 tokens', '16384 tokens', '32768 tokens', '65536 tokens']);
    expect(byTest('context-limit-hint').textContent?.trim()).toMatch(/larger context needs more memory/);
    expect(options('pref-summaryStyle')).toEqual(['Meeting notes', 'Lecture', 'Interview']);
    const instructions = byTest<HTMLTextAreaElement>('pref-summaryInstructions');
    expect(instructions.tagName).toBe('TEXTAREA');
    expect({ context: chosen('pref-contextLimit'), style: chosen('pref-summaryStyle'), instructions: instructions.value }).toEqual(shown);
    await advance(2000);
    expect(saves()).toHaveLength(0);

    await choose('pref-contextLimit', '65536 tokens');
    await choose('pref-summaryStyle', 'Interview');
    instructions.value = 'List action items.\nName the owners ';
    await fireEvent.input(instructions);
    await advance(499);
    expect(saves()).toHaveLength(0);
    await advance(1);
    expect(saves()).toEqual([
      {
        ...DEFAULTS,
        ...emptyRest(),
        ...stored,
        contextLimit: 65536,
        summaryStyle: 'interview',
        summaryInstructions: 'List action items.\nName the owners ',
      },
    ]);
  });

  it('a limit the list lacks selects nothing and is saved as stored until one is picked', async () => {
    prefs.contextLimit = 12000;
    await open('llm');
    expect(chosen('pref-contextLimit')).toBeNull();
    await choose('pref-summaryStyle', 'Lecture');
    await advance(500);
    expect(saves()[0]).toMatchObject({ contextLimit: 12000, summaryStyle: 'lecture' });
    await choose('pref-contextLimit', '8192 tokens');
    await advance(500);
    expect(saves()[1].contextLimit).toBe(8192);
  });

  it('with unreadable preferences the fallback shows the defaults, and only the touched key goes onto the stored record', async () => {
    let reads = 0;
    Object.assign(prefs, { contextLimit: 32768, summaryStyle: 'lecture', summaryInstructions: 'Stored.' });
    shell.handle('PreferencesService.GetPreferences', () => (reads++ === 0 ? Promise.reject(runtimeError('boom')) : prefs));
    await open('llm');
    expect(chosen('pref-contextLimit')).toBe('16384 tokens');
    expect(chosen('pref-summaryStyle')).toBe('Meeting notes');
    await choose('pref-summaryStyle', 'Interview');
    await advance(500);
    expect(saves()).toHaveLength(1);
    expect(saves()[0]).toMatchObject({ contextLimit: 32768, summaryStyle: 'interview', summaryInstructions: 'Stored.' });
  });
});

describe('AI / LLM: notes folder', () => {
  const box = () => byTest<HTMLInputElement>('pref-notesOn');
  const field = () => screen.queryByTestId('pref-notesFolder') as HTMLInputElement | null;
  const fieldLabel = () => document.querySelector('label[for="pref-notesFolder"]')?.textContent ?? null;

  it.each([
    { name: 'no folder stored', stored: {}, checked: false, shown: null, label: null },
    { name: 'a folder stored', stored: { notesFolder: '/srv/notes' }, checked: true, shown: '/srv/notes', label: 'Notes folder' },
  ])('loads with $name', async ({ stored, checked, shown, label }) => {
    Object.assign(prefs, stored);
    await open('llm');
    expect(box().closest('label')?.textContent?.trim()).toBe('Also save each session as Markdown in a folder');
    expect(box().checked).toBe(checked);
    expect(field()?.value ?? null).toBe(shown);
    expect(fieldLabel()).toBe(label);
    await advance(2000);
    expect(saves()).toHaveLength(0);
  });

  it('ticking fills in the usual folder, typing changes it, unticking saves "" and hides the field', async () => {
    await open('llm');
    await fireEvent.click(box());
    expect(field()?.value).toBe('~/Documents/Vesko notes');
    await advance(500);
    expect(saves()).toEqual([{ ...DEFAULTS, ...emptyRest(), notesFolder: '~/Documents/Vesko notes' }]);

    field()!.value = '';
    await fireEvent.input(field()!);
    expect(box().checked).toBe(true);
    field()!.value = '~/Notes';
    await fireEvent.input(field()!);
    await advance(500);
    expect(saves()[1].notesFolder).toBe('~/Notes');

    await fireEvent.click(box());
    expect(field()).toBeNull();
    await advance(500);
    expect(saves()).toHaveLength(3);
    expect(saves()[2]).toEqual({ ...DEFAULTS, ...emptyRest(), notesFolder: '' });
  });
});

describe('Speakers', () => {
  it('the default of 10 speakers shows no choice until one is picked, which is saved as a number', async () => {
    await open('diarization');
    expect(options('pref-maxSpeakers')).toEqual(['Auto-detect', '2', '3', '4', '5', '8']);
    expect(chosen('pref-maxSpeakers')).toBeNull();
    await choose('pref-maxSpeakers', '3');
    await advance(500);
    expect(saves()[0].maxSpeakers).toBe(3);
  });

  it('"Your name" shows what is stored, "You" when empty, and saves as typed', async () => {
    await open('diarization');
    const name = byTest<HTMLInputElement>('pref-yourName');
    expect(document.querySelector('label[for="pref-yourName"]')?.textContent).toBe('Your name');
    expect([name.value, name.placeholder]).toEqual(['', 'You']);
    name.value = 'Ada';
    await fireEvent.input(name);
    await advance(500);
    expect(saves()).toEqual([{ ...DEFAULTS, ...emptyRest(), yourName: 'Ada' }]);
  });

  it('with no profiles says so; a new profile needs a name', async () => {
    await open('diarization');
    expect(byTest('profiles-empty').textContent).toContain('No voice profiles yet.');
    expect(byTest('profiles-empty').textContent).toContain('Create a profile to enable automatic speaker identification.');
    await fireEvent.click(byTest('profile-new'));
    await settle();
    expect(screen.queryByTestId('profile-new')).toBeNull();
    expect(screen.queryByTestId('profiles-empty')).toBeNull();
    expect(byTest<HTMLInputElement>('profile-name').placeholder).toBe('Speaker name (e.g. John)');
    await fireEvent.click(byTest('profile-record'));
    await settle();
    expect(byTest('profile-error').textContent).toBe('Please enter a name for the speaker.');
  });

  it('Stop & Save is disabled for the first second; at 1.2 s with 10000 samples it says so and stops the capture', async () => {
    shell
      .handle('AudioService.StartRecording', () => null)
      .handle('AudioService.StopRecording', () => null)
      .handle('AudioService.GetRecordingState', () => ({ isRecording: true, audioLevel: 0.3 }))
      .handle('AudioService.GetAllSamples', () => new Array(10000).fill(0));
    await open('diarization');
    await fireEvent.click(byTest('profile-new'));
    await settle();
    const name = byTest<HTMLInputElement>('profile-name');
    name.value = 'Ann';
    await fireEvent.input(name);
    await fireEvent.click(byTest('profile-record'));
    await settle();
    expect(name.disabled).toBe(true);
    await advance(500);
    expect(byTest('profile-seconds').textContent).toBe('0.5s');
    expect(byTest('profile-level').style.width).toBe('30%');
    expect(byTest<HTMLButtonElement>('profile-stop').disabled).toBe(true);
    await advance(500);
    expect(byTest<HTMLButtonElement>('profile-stop').disabled).toBe(false);
    await advance(200);
    expect(byTest('profile-seconds').textContent).toBe('1.2s');
    await fireEvent.click(byTest('profile-stop'));
    await settle();
    expect(byTest('profile-error').textContent).toBe('Not enough audio captured. Please try again with a longer recording.');
    expect(shell.callsOf('AudioService.StopRecording')).toHaveLength(1);
    expect(shell.callsOf('DiarizationService.CreateVoiceProfile')).toHaveLength(0);
    expect(byTest('profile-record')).toBeTruthy();
  });

  it('leaving the tab while a sample is recorded closes the microphone', async () => {
    shell.handle('AudioService.StartRecording', () => null).handle('AudioService.StopRecording', () => null).handle('AudioService.GetRecordingState', () => ({}));
    const view = await open('diarization');
    await fireEvent.click(byTest('profile-new'));
    await settle();
    const name = byTest<HTMLInputElement>('profile-name');
    name.value = 'Ann';
    await fireEvent.input(name);
    await fireEvent.click(byTest('profile-record'));
    await settle();
    view.unmount();
    await settle();
    expect(shell.callsOf('AudioService.StopRecording')).toHaveLength(1);
    const reads = shell.callsOf('AudioService.GetRecordingState').length;
    await advance(1000);
    expect(shell.callsOf('AudioService.GetRecordingState')).toHaveLength(reads);
  });

  it('lists profiles with their date; Delete asks with the name in double quotes', async () => {
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(true);
    let list: unknown[] = [{ id: '20250301-140509', name: 'Ann', embedding: [0.5], createdAt: '2025-03-01T14:05:09.123456+01:00' }, null];
    shell.handle('DiarizationService.ListVoiceProfiles', () => list).handle('DiarizationService.DeleteVoiceProfile', () => {
      list = [];
      return null;
    });
    await open('diarization');
    const row = byTest('profile-row');
    expect(row.querySelector('.profile-name')?.textContent).toBe('Ann');
    expect(row.querySelector('.profile-date')?.textContent).toBe(new Date('2025-03-01T14:05:09.123+01:00').toLocaleDateString(undefined, { month: 'short', day: 'numeric', year: 'numeric' }));
    await fireEvent.click(within(row).getByTestId('profile-delete'));
    await settle();
    expect(confirm).toHaveBeenCalledWith('Delete voice profile "Ann"?');
    expect(shell.callsOf('DiarizationService.DeleteVoiceProfile')).toEqual([['20250301-140509']]);
    expect(byTest('profiles-empty')).toBeTruthy();
  });
});

describe('Recording: meetings and the silence stop', () => {
  const offerBox = () => byTest<HTMLInputElement>('pref-meetingOffersEnabled');
  const minutes = () => byTest<HTMLInputElement>('pref-silenceStopMinutes');
  const ignoredNames = () => screen.queryAllByTestId('ignored-app').map((li) => li.querySelector('.name')?.textContent);

  it.each([
    { name: 'a record without the keys: the offer on, nothing ignored, never stopped', stored: {}, offer: true, names: [], shown: '0' },
    {
      name: 'stored values are shown',
      stored: { meetingOffersEnabled: false, ignoredMeetingApps: ['Firefox', 'ZOOM VoiceEngine'], silenceStopMinutes: 10 },
      offer: false,
      names: ['Firefox', 'ZOOM VoiceEngine'],
      shown: '10',
    },
  ])('$name', async ({ stored, offer, names, shown }) => {
    prefs = { ...DEFAULTS, ...stored };
    await open('recording');
    expect(offerBox().checked).toBe(offer);
    expect(offerBox().closest('label')?.textContent?.trim()).toBe('Offer to record when another program uses the microphone');
    expect(ignoredNames()).toEqual(names);
    expect(screen.queryByTestId('ignored-none') !== null).toBe(names.length === 0);
    expect(document.querySelector('label[for="pref-silenceStopMinutes"]')?.textContent).toBe('Stop after N minutes of silence');
    expect(minutes().value).toBe(shown);
  });

  it('each control saves its key: the box, a name removed, the minutes kept whole and within range', async () => {
    prefs = { ...DEFAULTS, ...emptyRest(), ignoredMeetingApps: ['Firefox', 'Zoom'] };
    await open('recording');
    await fireEvent.click(offerBox());
    await advance(500);
    expect(saves().map((r) => r.meetingOffersEnabled)).toEqual([false]);

    await fireEvent.click(screen.getByRole('button', { name: 'Remove Firefox' }));
    await advance(500);
    expect(ignoredNames()).toEqual(['Zoom']);
    expect(saves()[1].ignoredMeetingApps).toEqual(['Zoom']);

    const typed: [string, number][] = [
      ['15', 15],
      ['2.7', 2],
      ['-3', 0],
      ['', 0],
      ['99999', 1440],
    ];
    for (const [text, kept] of typed) {
      minutes().value = text;
      await fireEvent.input(minutes());
      await advance(500);
      expect(saves().at(-1)?.silenceStopMinutes, text).toBe(kept);
    }
    // The rest of the record goes back as it was read.
    expect(saves().at(-1)).toEqual({ ...DEFAULTS, ...emptyRest(), meetingOffersEnabled: false, ignoredMeetingApps: ['Zoom'], silenceStopMinutes: 1440 });
  });
});
