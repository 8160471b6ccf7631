// Logic of the recording view that does not need the DOM or the shell.

import type { SpeakerPalette } from './speakers';
import { speakerGroups } from './speakers';
import type { CombinedGeneration, Preferences, Session, TranscriptSegment } from './types';

export const LANGUAGES: readonly { value: string; label: string }[] = [
  { value: 'auto', label: 'Auto-detect' },
  { value: 'en', label: 'English' },
  { value: 'de', label: 'German' },
  { value: 'fr', label: 'French' },
  { value: 'es', label: 'Spanish' },
  { value: 'nl', label: 'Dutch' },
  { value: 'ja', label: 'Japanese' },
  { value: 'zh', label: 'Chinese' },
  { value: 'ko', label: 'Korean' },
  { value: 'pt', label: 'Portuguese' },
  { value: 'ru', label: 'Russian' },
];

export const POLL_INTERVAL_MS = 500;

/** Transcripts this short (after trimming) carry too little for a useful title or summary. */
export const MIN_GENERATION_CHARS = 20;

function pad2(n: number): string {
  return String(n).padStart(2, '0');
}

/** MM:SS of whole minutes and whole remaining seconds; 65.9 s is "01:05". */
export function formatDuration(seconds: number): string {
  const whole = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
  return `${pad2(Math.floor(whole / 60))}:${pad2(whole % 60)}`;
}

/** The live text of an "asr:partial" payload; anything but a text clears it. */
export function partialText(data: unknown): string {
  if (typeof data !== 'object' || data === null) return '';
  const text = (data as { text?: unknown }).text;
  return typeof text === 'string' ? text.trim() : '';
}

/** The text sent for generation: segment texts joined by single spaces. */
export function transcriptText(segments: readonly TranscriptSegment[]): string {
  return segments.map((s) => s.text).join(' ');
}

/** Whether a stopped recording's text is long enough to ask the language model about. */
export function wantsGeneration(text: string): boolean {
  // Characters, not UTF-16 units, so a short CJK or emoji transcript is not over-counted.
  return Array.from(text.trim()).length > MIN_GENERATION_CHARS;
}

/** Which generated fields a stop applies (the "Auto-generate" preferences). */
export interface GenerationParts {
  title: boolean;
  summary: boolean;
  tags: boolean;
}

export const ALL_PARTS: Readonly<GenerationParts> = { title: true, summary: true, tags: true };

/** The parts the preferences ask for; unreadable preferences ask for all of them. */
export function generationParts(prefs: Preferences | null): GenerationParts {
  if (!prefs) return { ...ALL_PARTS };
  return { title: prefs.autoGenerateTitle, summary: prefs.autoGenerateSummary, tags: prefs.autoGenerateTags };
}

export function anyPart(parts: GenerationParts): boolean {
  return parts.title || parts.summary || parts.tags;
}

/**
 * Applies a generation to a session: an empty title or summary keeps what the session
 * has, the tags are always replaced (an empty list clears them). A part that is not
 * wanted keeps what the session has.
 */
export function mergeGenerated(
  session: Session,
  generated: CombinedGeneration,
  parts: GenerationParts = ALL_PARTS,
): Session {
  return {
    ...session,
    title: parts.title && generated.title !== '' ? generated.title : session.title,
    summary: parts.summary && generated.summary !== '' ? generated.summary : session.summary,
    tags: parts.tags ? [...generated.tags] : [...session.tags],
  };
}

// Progress events of these come from a start or a diarization, not from a speech model.
const AUXILIARY_DOWNLOADS = new Set(['vad', 'segmentation', 'embedding']);

/** Whether a "model:download-progress" event is about a speech model. */
export function isSpeechModelDownload(modelId: string): boolean {
  return modelId !== '' && !AUXILIARY_DOWNLOADS.has(modelId);
}

/** "Downloading speech model... 37%" */
export function downloadingText(progress: number): string {
  const p = Number.isFinite(progress) ? Math.min(1, Math.max(0, progress)) : 0;
  return `Downloading speech model... ${Math.round(p * 100)}%`;
}

export type StatusKind = 'error' | 'recording' | 'downloading' | 'diarizing' | 'generating' | 'ready';

export interface StatusInputs {
  errorMessage: string;
  isRecording: boolean;
  /** The speech model that recording needs is being downloaded. */
  isDownloadingModel?: boolean;
  isDiarizing: boolean;
  isProcessingLLM: boolean;
}

/** What the status area shows; exactly one thing, the first that applies. */
export function statusKind(s: StatusInputs): StatusKind {
  if (s.errorMessage !== '') return 'error';
  if (s.isRecording) return 'recording';
  if (s.isDownloadingModel) return 'downloading';
  if (s.isDiarizing) return 'diarizing';
  if (s.isProcessingLLM) return 'generating';
  return 'ready';
}

export const STATUS_TEXT = {
  diarizing: 'Identifying speakers...',
  generating: 'Generating summary...',
  ready: 'Ready to record',
} as const;

/** Width of the level bar in percent: never below 2 so the bar stays visible, never past the track. */
export function levelWidth(level: number): number {
  const percent = Number.isFinite(level) ? level * 100 : 0;
  return Math.min(100, Math.max(percent, 2));
}

/** The message of a failed call, or its text when it carries none. */
export function failureMessage(e: unknown): string {
  if (e && typeof e === 'object') {
    const message = (e as { message?: unknown }).message;
    if (typeof message === 'string' && message !== '') return message;
  }
  return String(e);
}

export interface ColouredGroup {
  speakerId: string;
  colour: string;
  segments: TranscriptSegment[];
}

/**
 * Speaker groups with their colours. Walks all groups in order on every call so the
 * palette hands out colours by first appearance in the transcript.
 */
export function colouredGroups(segments: readonly TranscriptSegment[], palette: SpeakerPalette): ColouredGroup[] {
  return speakerGroups(segments).map((g) => ({
    speakerId: g.speakerId,
    colour: palette.colorOf(g.speakerId),
    segments: g.segments,
  }));
}
