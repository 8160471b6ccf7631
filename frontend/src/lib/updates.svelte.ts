// "Check for updates" in Settings > About: asks the updater for a newer release, shows
// its version and notes, and follows the download of an update the user started. A
// successful update starts the new program and quits this one, so the page at most
// hears that it is restarting; a failure comes back as the call's rejection and is
// shown as it is. The updater refuses while a recording runs; the user may then stop
// the recording and update in one step.

import { call, errorText } from './bridge';

export interface UpdateOffer {
  version: string;
  releaseDate: string;
  releaseNotes: string;
  size: number;
}

export type UpdatePhase = 'idle' | 'checking' | 'latest' | 'available' | 'updating' | 'restarting';

/** The updater's refusal while a recording runs (UpdaterService kStopRecordingFirst). */
export const STOP_RECORDING_FIRST = 'stop the recording before updating';

function toOffer(v: unknown): UpdateOffer | null {
  if (!v || typeof v !== 'object') return null;
  const o = v as Record<string, unknown>;
  if (typeof o.version !== 'string' || o.version === '') return null;
  return {
    version: o.version,
    releaseDate: typeof o.releaseDate === 'string' ? o.releaseDate : '',
    releaseNotes: typeof o.releaseNotes === 'string' ? o.releaseNotes : '',
    size: typeof o.size === 'number' ? o.size : 0,
  };
}

export class Updates {
  phase = $state<UpdatePhase>('idle');
  offer = $state<UpdateOffer | null>(null);
  /** Percentage of the download, 0 to 100. */
  percent = $state(0);
  error = $state('');
  /** The last update was refused because a recording runs. */
  recordingInTheWay = $state(false);

  async check(): Promise<void> {
    if (this.phase === 'checking' || this.phase === 'updating' || this.phase === 'restarting') return;
    this.phase = 'checking';
    this.error = '';
    try {
      this.offer = toOffer(await call('UpdaterService', 'CheckForUpdate'));
      this.phase = this.offer ? 'available' : 'latest';
    } catch (e) {
      this.error = `Could not check for updates: ${errorText(e)}`;
      this.phase = this.offer ? 'available' : 'idle';
    }
  }

  async update(): Promise<void> {
    if (!this.offer || this.phase === 'updating' || this.phase === 'restarting') return;
    this.phase = 'updating';
    this.percent = 0;
    this.error = '';
    this.recordingInTheWay = false;
    try {
      await call('UpdaterService', 'DownloadAndApply');
      // The new version runs and this one is quitting.
      this.phase = 'restarting';
      return;
    } catch (e) {
      const text = errorText(e);
      this.recordingInTheWay = text.includes(STOP_RECORDING_FIRST);
      this.error = `Update failed: ${text}`;
    }
    // Still running: the update did not happen, and may be tried again.
    this.phase = 'available';
  }

  /** Stops the running recording (it is saved as after any stop), then updates. */
  async stopRecordingAndUpdate(): Promise<void> {
    if (!this.offer || this.phase === 'updating' || this.phase === 'restarting') return;
    this.error = '';
    try {
      await call('RecordingService', 'Stop');
    } catch (e) {
      this.error = `Could not stop the recording: ${errorText(e)}`;
      return;
    }
    await this.update();
  }

  onProgress(data: unknown): void {
    if (this.phase !== 'updating' || !data || typeof data !== 'object') return;
    const p = (data as Record<string, unknown>).percentage;
    if (typeof p === 'number' && Number.isFinite(p)) this.percent = Math.min(100, Math.max(0, p));
  }
}
