// The Record view's part of the speech model: which languages the preferred model offers,
// and the first run's download of it, which says why it failed and can be tried again.

import { call } from './bridge';
import { languageChoice, offeredLanguage, type LanguageChoice } from './languages';
import { failureMessage } from './record';
import { toASRModels, toPreferences, type ASRModel } from './types';

const TAG = '[RecordView]';

// Why the automatic download of a model failed, kept past the view that tried it: coming
// back to the Record view shows the failure again rather than trying once more behind the
// user's back (the panel would vanish and come back); Retry tries again.
const failedDownloads = new Map<string, string>();

/** Forgets the failures above, for a test that starts afresh. */
export function forgetFailedDownloads(): void {
  failedDownloads.clear();
}

export class SpeechChoice {
  /** The preferred model's catalogue entry; undefined until known (or not in the catalogue). */
  model = $state.raw<ASRModel | undefined>(undefined);
  /** Why the preferred model could not be downloaded; "" while nothing failed. */
  downloadError = $state('');
  isDownloading = $state(false);

  private discarded = false;

  get languages(): LanguageChoice {
    return languageChoice(this.model);
  }

  /** The language to record in: the chosen one when this model offers it, else its first. */
  language(current: string): string {
    return this.model ? offeredLanguage(this.languages, current) : current;
  }

  /** Reads the preferred model and its catalogue entry. */
  async load(): Promise<void> {
    try {
      const [prefs, models] = await Promise.all([
        call('PreferencesService', 'GetPreferences'),
        call('ModelManager', 'ListAvailableModels'),
      ]);
      const id = toPreferences(prefs)?.asrModelId ?? '';
      if (this.discarded) return;
      this.model = toASRModels(models).find((m) => m.id === id);
    } catch (e) {
      console.warn(`${TAG} Could not read the speech model:`, e);
    }
  }

  /**
   * Downloads the preferred model unless it is installed; joins a download already running.
   * A model whose download failed before is not tried again unless `retry` says so.
   */
  async download(retry = false): Promise<void> {
    const model = this.model;
    if (!model || model.installed || this.isDownloading) return;
    const failed = failedDownloads.get(model.id);
    if (failed !== undefined && !retry) {
      this.downloadError = failed;
      return;
    }
    failedDownloads.delete(model.id);
    this.isDownloading = true;
    this.downloadError = '';
    try {
      await call('ModelManager', 'DownloadModel', model.id);
      if (this.discarded) return;
      this.model = { ...model, installed: true };
      console.log(`${TAG} Speech model installed: ${model.id}`);
    } catch (e) {
      console.error(`${TAG} Download of ${model.id} failed:`, e);
      const message = `Could not download the speech model: ${failureMessage(e)}`;
      failedDownloads.set(model.id, message);
      if (!this.discarded) this.downloadError = message;
    } finally {
      this.isDownloading = false;
    }
  }

  destroy(): void {
    this.discarded = true;
  }
}
