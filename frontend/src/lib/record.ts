// Logic of the recording view that does not need the DOM or the shell.

import { toGenerationProgress, type GenerationProgress, type TranscriptSegment } from './types';

export const POLL_INTERVAL_MS = 500;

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

/** A "generation:progress" payload, or null when it names no session or no part that can be shown. */
export function generationPartOf(data: unknown): GenerationProgress | null {
  const p = toGenerationProgress(data);
  if (!p || p.sessionId === '' || !Number.isInteger(p.part) || !Number.isInteger(p.parts)) return null;
  return p.part >= 1 && p.part <= p.parts ? p : null;
}

/** "Summarizing part 3 of 7..." while a long transcript goes part by part, else "Generating summary...". */
export function generationText(p: GenerationProgress | null): string {
  return p ? `Summarizing part ${p.part} of ${p.parts}...` : STATUS_TEXT.generating;
}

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

function segmentKey(s: TranscriptSegment): string {
  return `${s.startTime}|${s.endTime}|${s.speakerId}|${s.text}`;
}

/**
 * A running recording's transcript as read once (`head`) followed by the segment events
 * that came while the read was under way (`live`), each segment once: the read may or
 * may not hold the segments whose events overtook its answer.
 */
export function joinTranscript(head: readonly TranscriptSegment[], live: readonly TranscriptSegment[]): TranscriptSegment[] {
  const known = new Set(head.map(segmentKey));
  return [...head, ...live.filter((s) => !known.has(segmentKey(s)))];
}
