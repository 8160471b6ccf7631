// Corrections to the shown session's transcript: a line's words edited in place, and a
// line moved to another speaker or to a new one. Each change is saved by the store,
// under its lock, and the pane shows the session as saved.
import { call } from './bridge';

function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

export interface EditTarget {
  readonly sessionId: string | null;
  reload(id: string): Promise<void>;
}

export class SegmentEditor {
  /** The line whose words are being edited. */
  editing = $state<number | null>(null);
  draft = $state('');
  /** The line a new speaker is being named for. */
  naming = $state<number | null>(null);
  speakerName = $state('');
  error = $state('');
  saving = $state(false);

  constructor(private readonly target: EditTarget) {}

  edit(index: number, text: string): void {
    this.naming = null;
    this.editing = index;
    this.draft = text;
    this.error = '';
  }

  cancel(): void {
    this.editing = null;
    this.naming = null;
    this.error = '';
  }

  async saveText(): Promise<void> {
    const id = this.target.sessionId;
    const index = this.editing;
    if (id === null || index === null || this.saving) return;
    await this.run(id, async () => {
      await call('SessionService', 'UpdateSegmentText', id, index, this.draft);
      this.editing = null;
    });
  }

  async setSpeaker(index: number, speakerId: string): Promise<void> {
    const id = this.target.sessionId;
    if (id === null) return;
    await this.run(id, () => call('SessionService', 'SetSegmentSpeaker', id, index, speakerId));
  }

  nameNewSpeaker(index: number): void {
    this.editing = null;
    this.naming = index;
    this.speakerName = '';
    this.error = '';
  }

  async saveNewSpeaker(): Promise<void> {
    const id = this.target.sessionId;
    const index = this.naming;
    if (id === null || index === null || this.saving) return;
    // One call: a speaker made and the line not moved would stay behind with no line.
    await this.run(id, async () => {
      await call<string>('SessionService', 'SetSegmentNewSpeaker', id, index, this.speakerName);
      this.naming = null;
    });
  }

  private async run(id: string, change: () => Promise<unknown>): Promise<void> {
    this.saving = true;
    this.error = '';
    try {
      await change();
    } catch (e) {
      this.error = errorText(e);
    } finally {
      this.saving = false;
    }
    try {
      await this.target.reload(id);
    } catch (e) {
      this.error ||= `Failed to read the session again: ${errorText(e)}`;
    }
  }
}
