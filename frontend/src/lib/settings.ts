// Logic of the settings view that does not need the DOM or the shell: its sections and
// option lists, the record used when the preferences cannot be read, the delayed save,
// size and number formats, and the rules of a voice-profile sample.

import { SUMMARY_DEFAULTS, type Preferences } from './types';

export type SectionId = 'general' | 'audio' | 'recording' | 'asr' | 'llm' | 'diarization' | 'export' | 'about';

export const SECTIONS: readonly { id: SectionId; label: string; heading: string }[] = [
  { id: 'general', label: 'General', heading: 'General' },
  { id: 'audio', label: 'Audio', heading: 'Audio' },
  { id: 'recording', label: 'Recording', heading: 'Recording' },
  { id: 'asr', label: 'Speech-to-Text', heading: 'Speech-to-Text' },
  { id: 'llm', label: 'AI / LLM', heading: 'AI / LLM' },
  { id: 'diarization', label: 'Speakers', heading: 'Speaker Detection' },
  { id: 'export', label: 'Export', heading: 'Export' },
  { id: 'about', label: 'About', heading: 'About Vesko' },
];

export interface Option<T> {
  value: T;
  label: string;
}

export const RETENTION_OPTIONS: readonly Option<number>[] = [
  { value: 0, label: 'Keep forever' },
  { value: 7, label: '7 days' },
  { value: 30, label: '30 days' },
  { value: 90, label: '90 days' },
  { value: 365, label: '1 year' },
];

export const DETAIL_OPTIONS: readonly Option<string>[] = [
  { value: 'basic', label: 'Basic' },
  { value: 'detailed', label: 'Detailed' },
];

export const CONTEXT_LIMIT_OPTIONS: readonly Option<number>[] = [4096, 8192, 16384, 32768, 65536].map((tokens) => ({
  value: tokens,
  label: `${tokens} tokens`,
}));

export const SUMMARY_STYLE_OPTIONS: readonly Option<string>[] = [
  { value: 'meeting', label: 'Meeting notes' },
  { value: 'lecture', label: 'Lecture' },
  { value: 'interview', label: 'Interview' },
];

/** The most minutes of silence the back end keeps ("silenceStopMinutes"). */
export const MAX_SILENCE_STOP_MINUTES = 1440;

/** The minutes typed into the silence stop, whole and within 0 to the most; anything else is 0 (never). */
export function silenceStopMinutes(typed: string): number {
  const n = Math.floor(Number(typed));
  if (!Number.isFinite(n) || n <= 0) return 0;
  return Math.min(n, MAX_SILENCE_STOP_MINUTES);
}

/** Filled in when the user asks for a note of each session. */
export const DEFAULT_NOTES_FOLDER = '~/Documents/Vesko notes';

export const MAX_SPEAKER_OPTIONS: readonly Option<number>[] = [
  { value: 0, label: 'Auto-detect' },
  { value: 2, label: '2' },
  { value: 3, label: '3' },
  { value: 4, label: '4' },
  { value: 5, label: '5' },
  { value: 8, label: '8' },
];

/** The edited record: complete when loaded, only the fallback keys when loading failed. */
export type EditedPreferences = Partial<Preferences>;

const FALLBACK: EditedPreferences = {
  asrModelId: 'whisper-small.en',
  language: 'auto',
  ollamaUrl: 'http://localhost:11434',
  ollamaModel: 'qwen2.5:3b-instruct-q4_K_M',
  diarizationEnabled: true,
  autoGenerateTitle: true,
  autoGenerateSummary: true,
  autoGenerateTags: true,
  summaryDetailLevel: 'basic',
  silenceThreshold: 0.008,
  retentionDays: 0,
  ...SUMMARY_DEFAULTS,
  notesFolder: '',
};

/** A fresh copy of the record used when the preferences cannot be read. */
export function fallbackPreferences(): EditedPreferences {
  return { ...FALLBACK };
}

/** Index of value among options, or -1: a stored value the list lacks selects nothing. */
export function optionIndex<T>(options: readonly Option<T>[], value: T | undefined): number {
  return options.findIndex((o) => o.value === value);
}

export const SAVE_DELAY_MS = 500;

/**
 * Runs its action once, delay ms after the last trigger: a burst of changes becomes one
 * save of the final state.
 */
export class Debouncer {
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly action: () => void,
    private readonly delayMs = SAVE_DELAY_MS,
  ) {}

  trigger(): void {
    this.cancel();
    this.timer = setTimeout(() => {
      this.timer = null;
      this.action();
    }, this.delayMs);
  }

  get pending(): boolean {
    return this.timer !== null;
  }

  /** Runs a pending action now; nothing when none is pending. */
  flush(): void {
    if (!this.pending) return;
    this.cancel();
    this.action();
  }

  cancel(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }
}

/** Model sizes: "1.5 GB", "460 MB", "75 KB" (decimal units). */
export function formatSize(bytes: number): string {
  if (bytes >= 1e9) return `${(bytes / 1e9).toFixed(1)} GB`;
  if (bytes >= 1e6) return `${(bytes / 1e6).toFixed(0)} MB`;
  return `${(bytes / 1e3).toFixed(0)} KB`;
}

/** The silence slider's value with three decimals; a record without the key shows the default. */
export function formatThreshold(value: number | undefined): string {
  return (typeof value === 'number' && Number.isFinite(value) ? value : 0.008).toFixed(3);
}

/** A progress fraction as the whole percentage shown beside a bar. */
export function percent(fraction: number): number {
  return Math.round((Number.isFinite(fraction) ? fraction : 0) * 100);
}

/** Bar width in percent, kept inside the track. */
export function barWidth(fraction: number): number {
  return Math.min(100, Math.max(0, Number.isFinite(fraction) ? fraction * 100 : 0));
}

// Voice-profile samples. Time is counted in 100 ms ticks, not by adding 0.1: ten
// additions of 0.1 give 0.9999999999999999, which would keep "Stop & Save" disabled a
// tick too long.
export const SAMPLE_TICK_MS = 100;
export const SAMPLE_RATE = 16000;
const MIN_SAMPLE_TICKS = 10;

export const PROFILE_TEXT = {
  nameMissing: 'Please enter a name for the speaker.',
  tooShort: 'Please record at least 1 second of audio.',
  notEnoughAudio: 'Not enough audio captured. Please try again with a longer recording.',
  noProfile: 'Failed to create voice profile. Try recording a longer sample.',
  startFailed: 'Failed to start recording: ',
  createFailed: 'Failed to create profile: ',
} as const;

/** "1.2s": the sample's length as the form shows it. */
export function formatSampleTime(ticks: number): string {
  return `${(ticks / 10).toFixed(1)}s`;
}

export function sampleLongEnough(ticks: number): boolean {
  return ticks >= MIN_SAMPLE_TICKS;
}

/** Whether the captured samples hold at least one second at the capture rate. */
export function enoughSamples(samples: readonly unknown[] | null | undefined): boolean {
  return Array.isArray(samples) && samples.length >= SAMPLE_RATE;
}

/** "Mar 1, 2025" in the user's locale; empty when the time is missing or unreadable. */
export function formatProfileDate(createdAt: string | null, locale?: string): string {
  if (!createdAt) return '';
  // The back end writes microseconds; not every engine parses more than milliseconds.
  const d = new Date(createdAt.replace(/(\.\d{3})\d+/, '$1'));
  if (Number.isNaN(d.getTime())) return '';
  return d.toLocaleDateString(locale, { month: 'short', day: 'numeric', year: 'numeric' });
}

/** The model kinds whose decoding takes the vocabulary (as hotwords). */
const VOCABULARY_KINDS = new Set(['transducer', 'streaming']);

/** Why the vocabulary does nothing for the chosen model; "" when it is used (or no model is known). */
export function vocabularyUnusedText(model: { name: string; kind: string } | undefined): string {
  if (!model || VOCABULARY_KINDS.has(model.kind)) return '';
  return `${model.name} does not use the vocabulary; the Parakeet and streaming Zipformer models do.`;
}
