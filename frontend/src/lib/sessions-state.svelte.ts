// State of the Sessions view: the list, the detail pane and an import, and the back
// end's news that changes a session (its speakers found, its title, summary and tags
// written, after a recording, an import or a regeneration).

import { call, errorText, on } from './bridge';
import { SessionDetail } from './session-detail.svelte';
import { SessionList } from './session-list.svelte';
import { toImportProgress, type ImportProgress } from './sessions';
import { sessionIdOf } from './types';

const TAG = '[SessionsView]';

/** "Import audio...": a file chosen, transcribed into a new session, which is then shown. */
export class AudioImport {
  /** The file being imported. */
  path = $state<string | null>(null);
  /** The newest progress event about it. */
  progress = $state.raw<ImportProgress | null>(null);
  error = $state('');

  private discarded = false;

  constructor(
    private readonly list: SessionList,
    private readonly detail: SessionDetail,
  ) {}

  get running(): boolean {
    return this.path !== null;
  }

  // Title, summary and tags follow from the back end by its own rules; their events
  // update the session shown.
  async run(): Promise<void> {
    if (this.running) return;
    this.error = '';
    let path: unknown;
    try {
      path = await call<unknown>('ImportService', 'ChooseAudioFile');
    } catch (e) {
      console.error(`${TAG} The file chooser failed:`, e);
      this.error = `Import failed: ${errorText(e)}`;
      return;
    }
    if (typeof path !== 'string' || path === '') return;
    this.path = path;
    this.progress = null;
    try {
      console.log(`${TAG} Importing ${path}`);
      const id = await call<unknown>('ImportService', 'ImportAudioFile', path, 'auto');
      if (typeof id !== 'string') throw new Error('the import returned no session');
      console.log(`${TAG} Imported ${path} as ${id}`);
      if (this.discarded) return;
      await this.list.refresh();
      await this.detail.selectById(id);
    } catch (e) {
      console.error(`${TAG} Import of ${path} failed:`, e);
      if (!this.discarded) this.error = `Import failed: ${errorText(e)}`;
    } finally {
      this.path = null;
      this.progress = null;
    }
  }

  onProgress(data: unknown): void {
    const p = toImportProgress(data);
    if (p && p.path === this.path) this.progress = p;
  }

  destroy(): void {
    this.discarded = true;
  }
}

export class SessionsPage {
  readonly list = new SessionList();
  readonly detail = new SessionDetail(this.list);
  readonly importer = new AudioImport(this.list, this.detail);
  private unsubscribe: (() => void)[] = [];

  mount(): void {
    this.unsubscribe = [
      // The list shows speaker counts, titles and tags, so it is asked again for any session.
      on('diarization:complete', (d) => void this.reloadShown(sessionIdOf(d), 'speaker identification').then(() => this.list.load())),
      on('generation:started', (d) => this.detail.generationMoved(sessionIdOf(d))),
      on('generation:progress', (d) => this.detail.onGenerationProgress(d)),
      on('generation:error', (d) => this.detail.generationMoved(sessionIdOf(d))),
      on('generation:complete', (d) => {
        this.detail.generationMoved(sessionIdOf(d));
        void this.reloadShown(sessionIdOf(d), 'generation').then(() => this.list.refresh());
      }),
      on('import:progress', (d) => this.importer.onProgress(d)),
    ];
    void this.list.load();
    void this.list.loadTags();
  }

  destroy(): void {
    for (const off of this.unsubscribe) off();
    this.unsubscribe = [];
    this.list.destroy();
    this.detail.destroy();
    this.importer.destroy();
  }

  private async reloadShown(id: string, what: string): Promise<void> {
    try {
      await this.detail.changed(id);
    } catch (e) {
      console.error(`${TAG} Failed to reload session ${id} after ${what}:`, e);
    }
  }
}
