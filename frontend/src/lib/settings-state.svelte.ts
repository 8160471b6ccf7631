// State of the settings view, one class per concern. The view builds one of each when it
// is built and destroys them when it is discarded; each talks to its services through
// the bridge and keeps its own timers.

import { call, errorText } from './bridge';
import { failureMessage } from './record';
import {
  DEFAULT_NOTES_FOLDER,
  Debouncer,
  PROFILE_TEXT,
  SAMPLE_TICK_MS,
  enoughSamples,
  fallbackPreferences,
  sampleLongEnough,
  type EditedPreferences,
} from './settings';
import {
  toASRModels,
  toAudioDevices,
  toDownloadProgress,
  toLLMModels,
  toPreferences,
  toRecordingState,
  toVoiceProfile,
  toVoiceProfiles,
  type ASRModel,
  type AudioDevice,
  type LLMModel,
  type Preferences,
  type VoiceProfile,
} from './types';

const TAG = '[SettingsView]';

/** Delay after a finished download or pull before its progress display goes away. */
export const DONE_DISPLAY_MS = 500;

export type Confirm = (question: string) => boolean;
const askUser: Confirm = (question) => window.confirm(question);

/** The edited preferences and their delayed saving. */
export class PreferencesEditor {
  prefs = $state<EditedPreferences | null>(null);
  saveError = $state('');
  /** The notes box: ticked at load when a folder is set, and kept while its field is cleared. */
  notesOn = $state(false);
  private readonly saver = new Debouncer(() => this.save());
  // Set while the view shows the fallback record.
  private fallback = false;
  // The keys the user changed since the last save: only they go onto the stored record,
  // which the program may have changed meanwhile (a program added to the ignore list).
  private readonly changed = new Set<keyof Preferences>();
  // Saves go out one after another, each with the record as it is when its turn comes,
  // so a slow save can never land after a newer one.
  private saving: Promise<void> = Promise.resolve();

  async load(): Promise<void> {
    let loaded: Preferences | null = null;
    try {
      loaded = toPreferences(await call('PreferencesService', 'GetPreferences'));
    } catch (e) {
      console.error(`${TAG} Failed to load preferences, using the fallback:`, e);
    }
    this.prefs = loaded ?? fallbackPreferences();
    this.fallback = loaded === null;
    this.notesOn = (this.prefs.notesFolder ?? '') !== '';
  }

  /** Ticked: the usual folder; unticked: "" (no notes). */
  setNotesOn(on: boolean): void {
    this.notesOn = on;
    this.set('notesFolder', on ? DEFAULT_NOTES_FOLDER : '');
  }

  /** A control changed: the field first, then the save timer starts again. */
  set<K extends keyof Preferences>(key: K, value: Preferences[K]): void {
    if (!this.prefs) return;
    this.prefs[key] = value;
    this.changed.add(key);
    this.saver.trigger();
  }

  private save(): Promise<void> {
    this.saving = this.saving.then(() => this.saveNow());
    return this.saving;
  }

  private async saveNow(): Promise<void> {
    if (!(await this.adoptStored())) return;
    const record = $state.snapshot(this.prefs);
    if (!record) return;
    try {
      await call('PreferencesService', 'SavePreferences', record);
      this.saveError = '';
    } catch (e) {
      this.saveError = `Failed to save settings: ${failureMessage(e)}`;
      console.error(`${TAG} Failed to save preferences:`, e);
    }
  }

  /**
   * The fallback record holds a few keys only; saved as it is, it would turn every other
   * stored setting empty, zero or false. So the stored record is read again and the
   * user's changes go onto it; when it still cannot be read, nothing is written.
   */
  private async adoptStored(): Promise<boolean> {
    let stored: Preferences | null;
    try {
      stored = toPreferences(await call('PreferencesService', 'GetPreferences'));
      if (!stored) throw new Error('no preferences came back');
    } catch (e) {
      // The record shown was read from the file: saved whole, it loses only what the
      // program changed since.
      if (!this.fallback) return true;
      this.saveError = `Failed to save settings: could not read the stored preferences: ${failureMessage(e)}`;
      console.error(`${TAG} Not saving over preferences that could not be read:`, e);
      return false;
    }
    const edited = $state.snapshot(this.prefs) ?? {};
    const merged: Record<string, unknown> = { ...stored };
    for (const key of this.changed) merged[key] = edited[key];
    this.prefs = merged as EditedPreferences;
    this.fallback = false;
    this.changed.clear();
    return true;
  }

  /** A change made just before the view goes away is still saved, not dropped. */
  destroy(): Promise<void> {
    this.saver.flush();
    return this.saving;
  }
}

/** Input and system-audio devices. */
export class Devices {
  inputs = $state.raw<AudioDevice[]>([]);
  loopbacks = $state.raw<AudioDevice[]>([]);

  async load(): Promise<void> {
    try {
      this.inputs = toAudioDevices(await call('AudioService', 'ListInputDevices'));
    } catch (e) {
      console.warn(`${TAG} Failed to list input devices:`, e);
    }
    try {
      this.loopbacks = toAudioDevices(await call('AudioService', 'ListLoopbackDevices'));
    } catch (e) {
      console.warn(`${TAG} Failed to list system audio devices:`, e);
    }
  }
}

/** The speech-model catalogue, the download started here and what failed. */
export class SpeechModels {
  models = $state.raw<ASRModel[]>([]);
  /** The model whose download this view started, shown with its progress. */
  downloading = $state<string | null>(null);
  progress = $state(0);
  /** Failure text per model identifier, shown in that model's row. */
  errors = $state<Record<string, string>>({});

  constructor(private readonly confirm: Confirm = askUser) {}

  get installed(): ASRModel[] {
    return this.models.filter((m) => m.installed);
  }

  async load(): Promise<void> {
    try {
      this.models = toASRModels(await call('ModelManager', 'ListAvailableModels'));
    } catch (e) {
      console.error(`${TAG} Failed to list speech models:`, e);
    }
  }

  onProgress(data: unknown): void {
    this.progress = toDownloadProgress(data)?.progress ?? 0;
  }

  async download(id: string): Promise<void> {
    // One download from here at a time: its row is the one that shows the progress.
    if (this.downloading !== null) return;
    this.downloading = id;
    this.progress = 0;
    delete this.errors[id];
    try {
      await call('ModelManager', 'DownloadModel', id);
      console.log(`${TAG} Model downloaded: ${id}`);
    } catch (e) {
      this.errors[id] = `Failed to download ${id}: ${failureMessage(e)}`;
      console.error(`${TAG} Failed to download model ${id}:`, e);
    }
    // Reloaded first, so the row goes from its progress straight to "Installed".
    try {
      await this.load();
    } finally {
      this.downloading = null;
      this.progress = 0;
    }
  }

  async remove(id: string): Promise<void> {
    if (!this.confirm(`Delete model ${id}?`)) return;
    delete this.errors[id];
    try {
      await call('ModelManager', 'DeleteModel', id);
      console.log(`${TAG} Model deleted: ${id}`);
    } catch (e) {
      this.errors[id] = `Failed to remove ${id}: ${failureMessage(e)}`;
      console.error(`${TAG} Failed to delete model ${id}:`, e);
    }
    await this.load();
  }
}

export type ServerStatus = 'checking...' | 'online' | 'offline' | 'starting...';

/** The local LLM server: installed or not, running or not, its models and pulls. */
export class LlmServer {
  status = $state<ServerStatus>('checking...');
  installed = $state(true);
  downloading = $state(false);
  downloadProgress = $state(0);
  downloadStatus = $state('');
  models = $state.raw<LLMModel[]>([]);
  pullingModel = $state('');
  pullProgress = $state(0);
  pullStatus = $state('');
  /** What the last failed action of this section said; cleared when an action is tried again. */
  error = $state('');
  private readonly timers = new Set<ReturnType<typeof setTimeout>>();

  async checkInstalled(): Promise<void> {
    try {
      let installed = (await call('LLMService', 'IsOllamaInstalled')) === true;
      // A server that runs counts as installed, wherever it came from.
      if (!installed) installed = (await call('LLMService', 'IsOllamaAvailable')) === true;
      this.installed = installed;
    } catch (e) {
      console.warn(`${TAG} Could not check whether Ollama is installed:`, e);
      this.installed = false;
    }
  }

  async checkStatus(): Promise<void> {
    try {
      this.status = (await call('LLMService', 'IsOllamaAvailable')) === true ? 'online' : 'offline';
    } catch (e) {
      console.warn(`${TAG} Could not check the Ollama status:`, e);
      this.status = 'offline';
    }
  }

  async loadModels(): Promise<void> {
    try {
      this.models = toLLMModels(await call('LLMService', 'ListModels'));
    } catch (e) {
      console.warn(`${TAG} Could not list the Ollama models:`, e);
    }
  }

  hasModel(name: string): boolean {
    return this.models.some((m) => m.name === name);
  }

  async downloadServer(): Promise<void> {
    this.downloading = true;
    this.downloadProgress = 0;
    this.downloadStatus = 'starting...';
    this.error = '';
    try {
      await call('LLMService', 'DownloadOllama');
      this.installed = true;
      await this.start();
    } catch (e) {
      this.error = `Failed to download Ollama: ${failureMessage(e)}`;
      console.error(`${TAG} Failed to download Ollama:`, e);
    } finally {
      this.downloading = false;
      this.downloadProgress = 0;
      this.downloadStatus = '';
    }
  }

  async start(): Promise<void> {
    this.error = '';
    try {
      await call('LLMService', 'StartOllama');
      // "llm:ready" may have come first; it is the one that knows.
      if (this.status !== 'online') this.status = 'starting...';
    } catch (e) {
      this.error = `Failed to start Ollama: ${failureMessage(e)}`;
      console.error(`${TAG} Failed to start Ollama:`, e);
    }
  }

  async pull(name: string): Promise<void> {
    this.pullingModel = name;
    this.pullProgress = 0;
    this.pullStatus = 'starting...';
    this.error = '';
    try {
      await call('LLMService', 'PullModel', name);
      await this.loadModels();
    } catch (e) {
      this.error = `Failed to pull ${name}: ${failureMessage(e)}`;
      console.error(`${TAG} Failed to pull ${name}:`, e);
    } finally {
      this.pullingModel = '';
      this.pullProgress = 0;
      this.pullStatus = '';
    }
  }

  onDownloadProgress(data: unknown): void {
    const p = toDownloadProgress(data);
    this.downloading = true;
    this.downloadProgress = p?.progress ?? 0;
    this.downloadStatus = p?.status ?? '';
    if (this.downloadStatus === 'complete') {
      this.later(() => {
        this.downloading = false;
        this.downloadProgress = 0;
        this.downloadStatus = '';
        this.installed = true;
      });
    }
  }

  onReady(): void {
    this.status = 'online';
    this.installed = true;
    void this.loadModels();
  }

  onPullProgress(data: unknown): void {
    const p = toDownloadProgress(data);
    this.pullProgress = p?.progress ?? 0;
    this.pullStatus = p?.status ?? '';
    this.pullingModel = p?.modelId ?? '';
    if (this.pullStatus === 'success' || this.pullProgress >= 1) {
      this.later(() => {
        this.pullingModel = '';
        this.pullProgress = 0;
        this.pullStatus = '';
        void this.loadModels();
      });
    }
  }

  private later(fn: () => void): void {
    const timer = setTimeout(() => {
      this.timers.delete(timer);
      fn();
    }, DONE_DISPLAY_MS);
    this.timers.add(timer);
  }

  destroy(): void {
    for (const t of this.timers) clearTimeout(t);
    this.timers.clear();
  }
}

/** Enrolled voices and the form that records a sample for a new one. */
export class VoiceProfiles {
  profiles = $state.raw<VoiceProfile[]>([]);
  formOpen = $state(false);
  name = $state('');
  sampling = $state(false);
  /** Length of the sample in 100 ms ticks. */
  ticks = $state(0);
  level = $state(0);
  creating = $state(false);
  formError = $state('');
  /** A failed deletion, shown above the list. */
  listError = $state('');

  private clock: ReturnType<typeof setInterval> | null = null;
  private meter: ReturnType<typeof setInterval> | null = null;
  private meterBusy = false;
  // The capture this form opened and has not closed yet; only that one is stopped.
  private captureOpen = false;
  // Bumped by Cancel and by the view's end, so a start that answers late knows it is unwanted.
  private attempt = 0;

  constructor(private readonly confirm: Confirm = askUser) {}

  async load(): Promise<void> {
    try {
      this.profiles = toVoiceProfiles(await call('DiarizationService', 'ListVoiceProfiles'));
    } catch (e) {
      console.error(`${TAG} Failed to list voice profiles:`, e);
    }
  }

  openForm(): void {
    this.formOpen = true;
    this.name = '';
    this.formError = '';
  }

  async recordSample(): Promise<void> {
    if (this.sampling || this.creating) return;
    if (this.name.trim() === '') {
      this.formError = PROFILE_TEXT.nameMissing;
      return;
    }
    this.formError = '';
    this.sampling = true;
    this.ticks = 0;
    this.level = 0;
    const attempt = ++this.attempt;
    try {
      await call('AudioService', 'StartRecording');
    } catch (e) {
      if (attempt !== this.attempt) return;
      this.formError = PROFILE_TEXT.startFailed + errorText(e);
      this.sampling = false;
      return;
    }
    this.captureOpen = true;
    if (attempt !== this.attempt) {
      await this.closeCapture();
      return;
    }
    this.clock = setInterval(() => this.ticks++, SAMPLE_TICK_MS);
    this.meter = setInterval(() => void this.readLevel(), SAMPLE_TICK_MS);
  }

  private async readLevel(): Promise<void> {
    if (this.meterBusy) return;
    this.meterBusy = true;
    try {
      const state = toRecordingState(await call('AudioService', 'GetRecordingState'));
      if (state && this.meter !== null) this.level = state.audioLevel;
    } catch {
      // A missed reading is replaced by the next one.
    } finally {
      this.meterBusy = false;
    }
  }

  private stopTimers(): void {
    if (this.clock !== null) clearInterval(this.clock);
    if (this.meter !== null) clearInterval(this.meter);
    this.clock = null;
    this.meter = null;
  }

  private async closeCapture(): Promise<void> {
    if (!this.captureOpen) return;
    this.captureOpen = false;
    try {
      await call('AudioService', 'StopRecording');
    } catch (e) {
      console.error(`${TAG} Failed to stop the sample recording:`, e);
    }
  }

  async stopAndSave(): Promise<void> {
    if (!this.sampling || this.creating) return;
    this.stopTimers();
    if (!sampleLongEnough(this.ticks)) {
      this.formError = PROFILE_TEXT.tooShort;
      this.sampling = false;
      this.attempt++;
      await this.closeCapture();
      return;
    }
    this.creating = true;
    this.formError = '';
    const name = this.name.trim();
    try {
      let samples: unknown;
      try {
        samples = await call('AudioService', 'GetAllSamples');
      } finally {
        // The microphone is closed whatever the reading gave.
        await this.closeCapture();
      }
      if (!Array.isArray(samples) || !enoughSamples(samples)) {
        this.formError = PROFILE_TEXT.notEnoughAudio;
        return;
      }
      const profile = toVoiceProfile(await call('DiarizationService', 'CreateVoiceProfile', name, samples));
      if (profile) {
        console.log(`${TAG} Voice profile created: ${profile.name} (${profile.id})`);
        await this.load();
        this.formOpen = false;
        this.name = '';
      } else {
        this.formError = PROFILE_TEXT.noProfile;
      }
    } catch (e) {
      this.formError = PROFILE_TEXT.createFailed + errorText(e);
      console.error(`${TAG} Failed to create voice profile:`, e);
    } finally {
      this.creating = false;
      this.sampling = false;
    }
  }

  /** Closes the form; a sample being recorded is discarded and its capture ended. */
  cancel(): void {
    if (this.creating) return;
    this.endSample();
    this.formOpen = false;
    this.name = '';
    this.formError = '';
  }

  private endSample(): void {
    this.stopTimers();
    this.attempt++;
    this.sampling = false;
    void this.closeCapture();
  }

  async remove(profile: VoiceProfile): Promise<void> {
    if (!this.confirm(`Delete voice profile "${profile.name}"?`)) return;
    this.listError = '';
    try {
      await call('DiarizationService', 'DeleteVoiceProfile', profile.id);
      console.log(`${TAG} Voice profile deleted: ${profile.id}`);
    } catch (e) {
      this.listError = `Failed to delete ${profile.name}: ${failureMessage(e)}`;
      console.error(`${TAG} Failed to delete voice profile ${profile.id}:`, e);
    }
    await this.load();
  }

  /** The view goes away: no timer keeps running and the microphone is not left open. */
  destroy(): void {
    this.endSample();
  }
}
