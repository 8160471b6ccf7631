// A download of the preferred speech model, as the Record view follows it: recording
// waits until the model is installed, and a failed download says why.

import { call } from './bridge';
import { failureMessage, isSpeechModelDownload } from './record';
import { toDownloadProgress, toPreferences } from './types';

const TAG = '[RecordView]';

export class SpeechModelWait {
  /** The speech model recording needs, while it is being downloaded. */
  download = $state<{ id: string; progress: number } | null>(null);

  // The preferred model is asked once, at the first download event this view sees.
  private preferred: Promise<string | null> | null = null;
  private followed: string | null = null;
  private discarded = false;

  constructor(private readonly onFailure: (message: string) => void) {}

  get active(): boolean {
    return this.download !== null;
  }

  async onProgress(data: unknown): Promise<void> {
    const p = toDownloadProgress(data);
    if (!p || !isSpeechModelDownload(p.modelId)) return;
    const preferred = await this.preferredModelId();
    // Another model downloaded from the settings does not hold up recording.
    if (this.discarded || (preferred !== null && p.modelId !== preferred)) return;
    if (p.status === 'complete') {
      if (this.download?.id === p.modelId) this.download = null;
      return;
    }
    this.download = { id: p.modelId, progress: p.progress };
    if (this.followed !== p.modelId) void this.follow(p.modelId);
  }

  destroy(): void {
    this.discarded = true;
  }

  private preferredModelId(): Promise<string | null> {
    this.preferred ??= call('PreferencesService', 'GetPreferences').then(
      (p) => toPreferences(p)?.asrModelId || null,
      (e) => {
        console.warn(`${TAG} Could not read the preferred speech model:`, e);
        return null;
      },
    );
    return this.preferred;
  }

  // Progress events never say that a download failed. Asking for the same download joins
  // the running one and shares its outcome, so a failure reaches this view as an error.
  private async follow(id: string): Promise<void> {
    this.followed = id;
    try {
      // Already over: its "complete" event is on its way, and asking now would download it again.
      if ((await call('ModelManager', 'IsModelInstalled', id)) === true) return;
      console.log(`${TAG} Waiting for the download of ${id}`);
      await call('ModelManager', 'DownloadModel', id);
      console.log(`${TAG} Speech model installed: ${id}`);
    } catch (e) {
      console.error(`${TAG} Download of ${id} failed:`, e);
      if (!this.discarded && this.download?.id === id) this.onFailure(`Failed to download speech model: ${failureMessage(e)}`);
    } finally {
      this.followed = null;
      if (this.download?.id === id) this.download = null;
    }
  }
}
