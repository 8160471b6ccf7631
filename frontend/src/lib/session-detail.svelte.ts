// The detail pane of the Sessions view: the session shown and its actions (export to the
// clipboard or a file, speaker detection, regeneration, deletion, a speaker saved as a
// voice profile). Each failure is shown in the pane, for the session it was made for.

import { call, errorText } from './bridge';
import { copyToClipboard } from './clipboard';
import type { SessionList } from './session-list.svelte';
import {
  NO_AUDIO_TEXT,
  ReplyOrder,
  firstHit,
  defaultProfileName,
  exportedText,
  sessionFromSummary,
  type ExportFormat,
  type SpeakerRow,
} from './sessions';
import { Playback } from './playback.svelte';
import { generationPartOf } from './record';
import { SegmentEditor } from './segment-edits.svelte';
import { toSession, type GenerationProgress, type Session, type SessionSummary, type Speaker } from './types';

const TAG = '[SessionsView]';

export class SessionDetail {
  selected = $state.raw<Session | null>(null);
  /** Highlighted at once on a click; the pane follows when the session has arrived. */
  selectedId = $state<string | null>(null);
  exportFormat = $state<ExportFormat>('markdown');
  exporting = $state(false);
  savingExport = $state(false);
  /** Where "Save as..." last wrote the shown session's export. */
  savedPath = $state('');
  detecting = $state(false);
  detectionError = $state('');
  regenerating = $state(false);
  deleting = $state(false);
  /** Failures of export, regeneration and deletion, and a session that could not be read. */
  actionError = $state('');
  readonly naming = new SpeakerNaming(this);

  // Kept for every session, so one selected while its long generation runs shows it at once.
  private parts = $state.raw<Record<string, GenerationProgress>>({});
  private readonly order = new ReplyOrder();
  private discarded = false;
  // A change announced while the pane's read of that session is under way may be missing
  // from the answer; the session is then read once more.
  private reading: string | null = null;
  private changedWhileReading = false;

  /** The shown session's sound, and corrections to its transcript. */
  readonly playback = new Playback();
  readonly edits: SegmentEditor;
  /** The line a search hit led to (-1: none). */
  marked = $state(-1);

  constructor(private readonly list: SessionList) {
    const detail = this;
    this.edits = new SegmentEditor({
      get sessionId() {
        return detail.selected?.id ?? null;
      },
      reload: (id) => detail.reload(id),
    });
  }

  /** Shows a session; with the query it was found by, the segment it hit is marked and the sound set there. */
  async select(item: SessionSummary, hitQuery = ''): Promise<void> {
    const ticket = this.order.issue();
    this.selectedId = item.id;
    let session: Session | null = null;
    let failure: unknown = null;
    try {
      session = await this.readSelected(item.id);
    } catch (e) {
      failure = e;
      console.error(`${TAG} Failed to load session ${item.id}:`, e);
    }
    // Only the latest click decides what the pane shows.
    if (this.discarded || !this.order.isLatest(ticket)) return;
    this.show(session ?? sessionFromSummary(item));
    if (hitQuery !== '') this.markHit(item, hitQuery);
    if (failure) this.actionError = `Failed to load session: ${errorText(failure)}`;
    else this.readAgainIfChanged(item.id);
  }

  /** Selects a session known by its id only (a new import). */
  async selectById(id: string): Promise<void> {
    const ticket = this.order.issue();
    this.selectedId = id;
    const session = await this.readSelected(id);
    if (this.discarded || !this.order.isLatest(ticket)) return;
    this.show(session);
    this.readAgainIfChanged(id);
  }

  /** The back end changed a session; the pane reads it again if it shows it. */
  async changed(id: string): Promise<void> {
    if (id !== '' && id === this.reading) this.changedWhileReading = true;
    else if (this.isShown(id)) await this.reload(id);
  }

  /** Reads the shown session again; applies it only if it is still the one shown. */
  async reload(id: string): Promise<void> {
    const fresh = toSession(await call<unknown>('SessionService', 'GetSession', id));
    if (fresh && this.isShown(id)) this.show(fresh);
  }

  /** The shown session's generation part, while a "generation:progress" is its latest generation event. */
  get generationPart(): GenerationProgress | null {
    const id = this.selected?.id;
    return id === undefined ? null : (this.parts[id] ?? null);
  }

  onGenerationProgress(data: unknown): void {
    const p = generationPartOf(data);
    if (p) this.parts = { ...this.parts, [p.sessionId]: p };
  }

  /** A generation of the session started or ended: no part of it is under way. */
  generationMoved(id: string): void {
    if (!(id in this.parts)) return;
    const { [id]: _, ...rest } = this.parts;
    this.parts = rest;
  }

  isShown(id: string): boolean {
    return !this.discarded && this.selected?.id === id;
  }

  async exportToClipboard(): Promise<void> {
    const s = this.selected;
    if (!s) return;
    const format = this.exportFormat;
    this.exporting = true;
    this.actionError = '';
    try {
      const text = await call<unknown>('SessionService', 'ExportSession', s.id, format);
      await copyToClipboard(typeof text === 'string' ? text : '');
      console.log(`${TAG} Exported ${s.id} as ${format}`);
      window.alert(exportedText(format));
    } catch (e) {
      console.error(`${TAG} Export of ${s.id} failed:`, e);
      if (this.isShown(s.id)) this.actionError = `Export failed: ${errorText(e)}`;
    } finally {
      this.exporting = false;
    }
  }

  async exportToFile(): Promise<void> {
    const s = this.selected;
    if (!s || this.savingExport) return;
    const format = this.exportFormat;
    this.savingExport = true;
    this.actionError = '';
    this.savedPath = '';
    try {
      const path = await call<unknown>('SessionService', 'ExportSessionToFile', s.id, format);
      if (typeof path !== 'string') return; // the user cancelled
      console.log(`${TAG} Saved ${s.id} as ${format} to ${path}`);
      if (this.isShown(s.id)) this.savedPath = path;
    } catch (e) {
      console.error(`${TAG} Saving the export of ${s.id} failed:`, e);
      if (this.isShown(s.id)) this.actionError = `Save failed: ${errorText(e)}`;
    } finally {
      this.savingExport = false;
    }
  }

  async detectSpeakers(): Promise<void> {
    const s = this.selected;
    if (!s || this.detecting) return;
    if (s.audioPath === '') {
      this.detectionError = NO_AUDIO_TEXT;
      return;
    }
    this.detecting = true;
    this.detectionError = '';
    try {
      await call('DiarizationService', 'DiarizeExistingSession', s.id);
      await this.reload(s.id);
      void this.list.load();
      console.log(`${TAG} Detected speakers of ${s.id}`);
    } catch (e) {
      console.error(`${TAG} Speaker detection of ${s.id} failed:`, e);
      if (this.isShown(s.id)) this.detectionError = `Diarization failed: ${errorText(e)}`;
    } finally {
      this.detecting = false;
    }
  }

  /** Title, summary and tags written anew by the back end, which stores them itself. */
  async regenerate(): Promise<void> {
    const s = this.selected;
    if (!s || s.segments.length === 0) return;
    this.regenerating = true;
    this.actionError = '';
    try {
      const updated = toSession(await call<unknown>('RecordingService', 'Regenerate', s.id));
      if (updated && this.isShown(s.id)) this.show(updated);
      void this.list.refresh();
      console.log(`${TAG} Regenerated title, summary and tags of ${s.id}`);
    } catch (e) {
      console.error(`${TAG} Regeneration of ${s.id} failed:`, e);
      if (this.isShown(s.id)) this.actionError = `Regeneration failed: ${errorText(e)}`;
    } finally {
      this.regenerating = false;
      // Its events may have been missed; the answer is the last word either way.
      this.generationMoved(s.id);
    }
  }

  async remove(): Promise<void> {
    const s = this.selected;
    if (!s) return;
    if (!window.confirm('Delete this session permanently?')) return;
    this.deleting = true;
    this.actionError = '';
    try {
      await call('SessionService', 'DeleteSession', s.id);
      if (this.isShown(s.id)) {
        this.selected = null;
        this.selectedId = null;
      }
      await this.list.refresh();
      console.log(`${TAG} Deleted session ${s.id}`);
    } catch (e) {
      console.error(`${TAG} Deleting ${s.id} failed:`, e);
      if (this.isShown(s.id)) this.actionError = `Delete failed: ${errorText(e)}`;
    } finally {
      this.deleting = false;
    }
  }

  destroy(): void {
    this.discarded = true;
  }

  private async readSelected(id: string): Promise<Session | null> {
    this.reading = id;
    this.changedWhileReading = false;
    try {
      return toSession(await call<unknown>('SessionService', 'GetSession', id));
    } finally {
      if (this.reading === id) this.reading = null;
    }
  }

  private readAgainIfChanged(id: string): void {
    if (!this.changedWhileReading) return;
    this.changedWhileReading = false;
    this.reload(id).catch((e) => console.error(`${TAG} Failed to reload session ${id}:`, e));
  }

  private show(s: Session | null): void {
    if (s && s.id !== this.selected?.id) {
      // Errors, forms and the position belong to the session they were made for.
      this.detectionError = '';
      this.actionError = '';
      this.savedPath = '';
      this.naming.close();
      this.edits.cancel();
      this.playback.open(s.audioPath !== '' ? s.id : null, s.duration);
      this.marked = -1;
    }
    this.selected = s;
  }

  /** The segment the search hit, as the back end found it; a list line without its index is searched here. */
  private markHit(item: SessionSummary, query: string): void {
    const segments = this.selected?.segments ?? [];
    const sent = item.hitSegment;
    this.marked = sent !== undefined ? (sent < segments.length ? sent : -1) : firstHit(segments, query);
    if (this.marked >= 0) void this.playback.seek(segments[this.marked].startTime);
  }
}

/** "Save as Profile": a numbered speaker becomes a voice profile and takes its name. */
export class SpeakerNaming {
  /** The id of the speaker being named, or null while the form is closed. */
  speakerId = $state<string | null>(null);
  name = $state('');
  saving = $state(false);
  error = $state('');

  constructor(private readonly detail: SessionDetail) {}

  open(row: SpeakerRow): void {
    this.speakerId = row.speaker.id;
    this.name = defaultProfileName(row.speaker);
    this.error = '';
  }

  close(): void {
    this.speakerId = null;
    this.name = '';
    this.error = '';
  }

  isOpenFor(speaker: Speaker): boolean {
    return this.speakerId !== null && this.speakerId === speaker.id;
  }

  async save(): Promise<void> {
    const s = this.detail.selected;
    const id = this.speakerId;
    if (!s || id === null) return;
    const name = this.name.trim();
    if (name === '') {
      this.error = 'Please enter a name.';
      return;
    }
    this.saving = true;
    this.error = '';
    try {
      const profile = await call<unknown>('DiarizationService', 'CreateVoiceProfileFromSession', s.id, id, name);
      if (profile === null || profile === undefined) return;
      await call('DiarizationService', 'RenameSpeaker', s.id, id, name);
      await this.detail.reload(s.id);
      this.speakerId = null;
      this.name = '';
      console.log(`${TAG} Saved speaker ${id} of ${s.id} as profile ${name}`);
    } catch (e) {
      console.error(`${TAG} Saving speaker ${id} of ${s.id} as a profile failed:`, e);
      this.error = `Failed: ${errorText(e)}`;
    } finally {
      this.saving = false;
    }
  }
}
