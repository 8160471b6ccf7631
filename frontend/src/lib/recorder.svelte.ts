// State of the Record view. The back end's RecordingService owns the recording from its
// start to the end of its after-stop work (save, speakers, title, summary and tags), and
// it may be started or stopped from elsewhere (the global shortcut, the tray); this view
// shows what it does, whoever asked, and its button asks it to start or stop.

import { call, on } from './bridge';
import { SpeechModelWait } from './model-wait.svelte';
import { SpeechChoice } from './speech-choice.svelte';
import {
  POLL_INTERVAL_MS,
  failureMessage,
  generationPartOf,
  joinTranscript,
  partialText,
  statusKind,
  type StatusKind,
} from './record';
import {
  sessionIdOf,
  toGenerationComplete,
  toRecordingStatus,
  toSegment,
  toSegments,
  toSession,
  toSoundWarning,
  warningKindOf,
  type GeneratedFields,
  type GenerationProgress,
  type Session,
  type SoundWarning,
  type Speaker,
  type TranscriptSegment,
} from './types';

const TAG = '[RecordView]';

// One poll per recording. A tick still in flight when its poll is stopped must not write
// its late answer over what the stop set, and ticks never pile up behind a slow back end.
interface Poll {
  timer: ReturnType<typeof setInterval>;
  active: boolean;
  inFlight: boolean;
}

export class Recorder {
  isRecording = $state(false);
  /** A start or stop of this view's button is under way. */
  isBusy = $state(false);
  // Replaced, never mutated, so every change redraws the transcript.
  transcript = $state.raw<TranscriptSegment[]>([]);
  /** What is being said right now, until its segment comes ("asr:partial"). */
  partial = $state('');
  audioLevel = $state(0);
  duration = $state(0);
  language = $state('auto');
  isDiarizing = $state(false);
  isGenerating = $state(false);
  /** The latest part of a long transcript's generation; null when the latest event is not one. */
  generationPart = $state.raw<GenerationProgress | null>(null);
  /** The stopped recording's session, as the result card shows it. */
  lastSession = $state.raw<Session | null>(null);
  errorMessage = $state('');
  /** Why the back end stopped the last recording by itself (its program let go, silence); "" otherwise. */
  stopReason = $state('');
  /** Sound the running recording misses, one warning of each kind at most, oldest first. */
  warnings = $state.raw<SoundWarning[]>([]);
  /** A move of system audio to another output is under way. */
  isMoving = $state(false);
  /** Why the last move failed; "" when it did not. */
  moveError = $state('');
  readonly model = new SpeechModelWait((message) => (this.errorMessage = message));
  /** The preferred model's languages, and its download on a first run. */
  readonly speech = new SpeechChoice();

  // The recording shown running, and the session whose after-stop work the view follows.
  private recordingId: string | null = null;
  private shownId: string | null = null;
  // The last recording whose stop this view has taken in hand, so a second word of the
  // same stop (the event after the button's answer, or the other way round) changes nothing.
  private stoppedId: string | null = null;
  private stopsHeard = 0;
  // The shown session's generated fields, and a count of their arrivals: a session read
  // before the latest arrival carries older fields.
  private generated: GeneratedFields | null = null;
  private generatedVersion = 0;
  private poll: Poll | null = null;
  private discarded = false;
  private unsubscribe: (() => void)[] = [];

  get waitingForModel(): boolean {
    return this.model.active && !this.isRecording;
  }

  get status(): StatusKind {
    return statusKind({
      errorMessage: this.errorMessage,
      isRecording: this.isRecording,
      isDownloadingModel: this.waitingForModel,
      isDiarizing: this.isDiarizing,
      isProcessingLLM: this.isGenerating,
    });
  }

  get speakers(): Speaker[] {
    return this.lastSession?.speakers ?? [];
  }

  get showResult(): boolean {
    return this.lastSession !== null && !this.isRecording;
  }

  /** Subscribes first, then asks, so nothing said between the two is missed. */
  mount(): void {
    this.unsubscribe = [
      on('recording:started', (d) => this.onStarted(d)),
      on('recording:stopped', (d) => this.onStopped(d)),
      on('asr:segment', (d) => this.onSegment(d)),
      on('asr:partial', (d) => {
        if (this.isRecording) this.partial = partialText(d);
      }),
      on('diarization:start', (d) => this.ifShown(d, () => (this.isDiarizing = true))),
      on('diarization:complete', (d) => this.ifShown(d, (id) => this.onDiarized(id))),
      on('diarization:error', (d) => this.ifShown(d, () => (this.isDiarizing = false))),
      on('generation:started', (d) => this.ifShown(d, () => this.setGenerating(true, null))),
      on('generation:progress', (d) => this.ifShown(d, () => this.setGenerating(true, generationPartOf(d)))),
      on('generation:complete', (d) => this.onGenerated(d)),
      on('generation:error', (d) => this.ifShown(d, (id) => this.onGenerationError(id, d))),
      on('model:download-progress', (d) => void this.model.onProgress(d)),
      on('audio:warning', (d) => this.onWarning(d)),
      on('audio:warning-cleared', (d) => this.dropWarning(warningKindOf(d))),
    ];
    void this.showBackEndState();
    void this.loadSpeechModel();
  }

  // The language list follows the model; a missing model is fetched (a first run).
  private async loadSpeechModel(): Promise<void> {
    await this.speech.load();
    if (this.discarded) return;
    this.language = this.speech.language(this.language);
    await this.speech.download();
  }

  /** The recording itself goes on in the back end. */
  destroy(): void {
    this.discarded = true;
    for (const off of this.unsubscribe) off();
    this.unsubscribe = [];
    this.stopPoll();
    this.model.destroy();
    this.speech.destroy();
  }

  toggle(): void {
    if (this.isBusy || this.waitingForModel) return;
    if (this.isRecording) void this.stop();
    else void this.start();
  }

  /** Moves the recording's system audio to the output where the sound plays; the recording goes on. */
  async moveSystemAudio(output: string): Promise<void> {
    if (this.isMoving) return;
    this.isMoving = true;
    this.moveError = '';
    try {
      await call('AudioService', 'MoveSystemAudio', output);
      console.log(`${TAG} System audio moved to ${output}`);
    } catch (e) {
      this.moveError = `Failed to record ${output}: ${failureMessage(e)}`;
      console.error(`${TAG} Failed to move system audio to ${output}:`, e);
    } finally {
      this.isMoving = false;
    }
  }

  private onWarning(data: unknown): void {
    const warning = toSoundWarning(data);
    if (!warning || !this.isRecording) return;
    this.warnings = [...this.warnings.filter((w) => w.kind !== warning.kind), warning];
    if (warning.kind === 'system-audio-elsewhere') this.moveError = '';
  }

  private dropWarning(kind: string): void {
    this.warnings = this.warnings.filter((w) => w.kind !== kind);
    if (kind === 'system-audio-elsewhere') this.moveError = '';
  }

  private async start(): Promise<void> {
    this.isBusy = true;
    this.errorMessage = '';
    const stopsBefore = this.stopsHeard;
    try {
      console.log(`${TAG} Starting recording (language=${this.language})`);
      const reply = await call<unknown>('RecordingService', 'Start', this.language);
      const id = typeof reply === 'string' ? reply : '';
      // Stopped from elsewhere before this answer came: nothing to show running.
      const stoppedMeanwhile = this.stopsHeard !== stopsBefore && id === this.stoppedId;
      if (!stoppedMeanwhile) this.enterRecording(id);
      console.log(`${TAG} Recording started, session: ${id}`);
    } catch (e) {
      this.errorMessage = `Failed to start recording: ${failureMessage(e)}`;
      console.error(`${TAG} Failed to start recording:`, e);
    } finally {
      this.isBusy = false;
    }
  }

  private async stop(): Promise<void> {
    this.isBusy = true;
    this.errorMessage = '';
    this.stoppedId = this.recordingId;
    this.leaveRecording();
    const issued = this.generatedVersion;
    try {
      console.log(`${TAG} Stopping recording`);
      const session = toSession(await call('RecordingService', 'Stop'));
      // A recording started meanwhile (the shortcut) owns the view now.
      if (session && !this.isRecording) {
        this.shownId = this.stoppedId = session.id;
        this.adopt(session, issued);
        console.log(`${TAG} Recording stopped, session: ${session.id}, segments: ${session.segments.length}`);
      }
    } catch (e) {
      this.errorMessage = `Failed to stop recording: ${failureMessage(e)}`;
      console.error(`${TAG} Failed to stop recording:`, e);
    } finally {
      this.isBusy = false;
    }
  }

  // A recording keeps running when the user leaves the tab or starts it by the shortcut;
  // a view built meanwhile shows it with what was said so far.
  private async showBackEndState(): Promise<void> {
    try {
      const state = toRecordingStatus(await call('RecordingService', 'GetState'));
      // A click or an event in the meantime decided the state already.
      if (!state?.recording || this.discarded || this.isBusy || this.isRecording) return;
      if (state.sessionId === this.stoppedId) return;
      this.enterRecording(state.sessionId);
      this.duration = state.duration;
      this.audioLevel = state.audioLevel;
      console.log(`${TAG} Showing the recording already running: ${state.sessionId}`);
      await this.catchUp(state.sessionId);
    } catch (e) {
      console.warn(`${TAG} Could not ask whether a recording runs:`, e);
    }
  }

  private async catchUp(id: string): Promise<void> {
    try {
      const head = toSegments(await call('RecordingService', 'GetTranscript'));
      if (this.discarded || this.recordingId !== id) return;
      this.transcript = joinTranscript(head, this.transcript);
    } catch (e) {
      console.warn(`${TAG} Could not read the transcript so far:`, e);
    }
  }

  private enterRecording(id: string): void {
    if (this.isRecording && this.recordingId === id) return;
    this.recordingId = this.shownId = id;
    this.isRecording = true;
    this.duration = 0;
    this.audioLevel = 0;
    this.transcript = [];
    this.partial = '';
    this.warnings = [];
    this.moveError = '';
    this.stopReason = '';
    this.lastSession = null;
    this.isDiarizing = false;
    this.setGenerating(false, null);
    this.generated = null;
    this.startPoll();
  }

  private leaveRecording(): void {
    this.isRecording = false;
    this.recordingId = null;
    this.partial = '';
    this.warnings = [];
    this.moveError = '';
    this.stopPoll();
  }

  private onStarted(data: unknown): void {
    const id = sessionIdOf(data);
    if (id === '' || (this.isRecording && this.recordingId === id)) return;
    console.log(`${TAG} Recording started elsewhere, session: ${id}`);
    this.enterRecording(id);
  }

  private onStopped(data: unknown): void {
    const id = sessionIdOf(data);
    if (id === '' || id === this.stoppedId) return;
    // News of an older recording while a newer one runs.
    if (this.isRecording && this.recordingId !== id) return;
    console.log(`${TAG} Recording stopped elsewhere, session: ${id}`);
    this.stopsHeard++;
    this.stoppedId = this.shownId = id;
    this.leaveRecording();
    // The back end stopped it itself (a full disk): why is said, what was kept is shown.
    const why = (data as { error?: unknown }).error;
    if (typeof why === 'string' && why !== '') this.errorMessage = why;
    const reason = (data as { reason?: unknown }).reason;
    if (typeof reason === 'string') this.stopReason = reason;
    void this.showStopped(id);
  }

  private async showStopped(id: string): Promise<void> {
    const issued = this.generatedVersion;
    try {
      const session = toSession(await call('SessionService', 'GetSession', id));
      if (session && this.isShown(id)) this.adopt(session, issued);
    } catch (e) {
      console.error(`${TAG} Failed to load the stopped session ${id}:`, e);
    }
  }

  private onSegment(data: unknown): void {
    const segment = toSegment(data);
    if (!segment || !this.isRecording) return;
    this.transcript = [...this.transcript, segment];
    this.partial = '';
  }

  private async onDiarized(id: string): Promise<void> {
    this.isDiarizing = false;
    const issued = this.generatedVersion;
    try {
      const session = toSession(await call('SessionService', 'GetSession', id));
      // Dropped when a new recording replaced the session this reload was for.
      if (session && this.isShown(id)) {
        this.adopt(session, issued);
        console.log(`${TAG} Reloaded session ${id} after speaker identification`);
      }
    } catch (e) {
      console.error(`${TAG} Failed to reload session ${id} after speaker identification:`, e);
    }
  }

  private onGenerated(data: unknown): void {
    const g = toGenerationComplete(data);
    if (!g || !this.isShown(g.sessionId)) return;
    this.setGenerating(false, null);
    this.generated = { title: g.title, summary: g.summary, tags: g.tags };
    this.generatedVersion++;
    if (this.lastSession) this.lastSession = { ...this.lastSession, ...this.generated };
    console.log(`${TAG} Generated title, summary and tags for ${g.sessionId}`);
  }

  private onGenerationError(id: string, data: unknown): void {
    this.setGenerating(false, null);
    const error = data && typeof data === 'object' ? (data as { error?: unknown }).error : undefined;
    console.error(`${TAG} Generation failed for ${id}:`, error);
  }

  private setGenerating(on: boolean, part: GenerationProgress | null): void {
    this.isGenerating = on;
    this.generationPart = part;
  }

  /** Shows a session read from the back end, keeping fields generated after the read began. */
  private adopt(session: Session, issued: number): void {
    const fresh = this.generated && issued !== this.generatedVersion ? { ...session, ...this.generated } : session;
    this.lastSession = fresh;
    this.transcript = fresh.segments;
  }

  private isShown(id: string): boolean {
    return id !== '' && id === this.shownId && !this.isRecording && !this.discarded;
  }

  private ifShown(data: unknown, act: (id: string) => void): void {
    const id = sessionIdOf(data);
    if (id !== '' && id === this.shownId && !this.discarded) act(id);
  }

  private startPoll(): void {
    this.stopPoll();
    // A view discarded while a start was under way must not leave a timer behind.
    if (this.discarded) return;
    const p: Poll = { timer: setInterval(() => void this.pollTick(p), POLL_INTERVAL_MS), active: true, inFlight: false };
    this.poll = p;
  }

  private stopPoll(): void {
    if (!this.poll) return;
    clearInterval(this.poll.timer);
    this.poll.active = false;
    this.poll = null;
  }

  private async pollTick(p: Poll): Promise<void> {
    if (p.inFlight) return;
    p.inFlight = true;
    try {
      const state = toRecordingStatus(await call('RecordingService', 'GetState'));
      if (!p.active || !state) return;
      // Ended without word yet; "recording:stopped" brings the session.
      if (!state.recording) {
        this.leaveRecording();
        return;
      }
      this.audioLevel = state.audioLevel;
      this.duration = state.duration;
    } catch (e) {
      if (p.active) console.warn(`${TAG} Poll failed:`, e);
    } finally {
      p.inFlight = false;
    }
  }
}
