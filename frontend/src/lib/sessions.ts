// Logic of the sessions view that does not need the DOM or the shell.

import { SpeakerDirectory } from './speakers';
import { toSessionSummaries, type Session, type SessionSummary, type Speaker } from './types';

export type ExportFormat = 'markdown' | 'text' | 'json' | 'srt' | 'vtt';

export const EXPORT_FORMATS: readonly { value: ExportFormat; label: string }[] = [
  { value: 'markdown', label: 'Markdown' },
  { value: 'text', label: 'Plain Text' },
  { value: 'json', label: 'JSON' },
  { value: 'srt', label: 'Subtitles (SRT)' },
  { value: 'vtt', label: 'Subtitles (WebVTT)' },
];

/** An "import:progress" event: the file, the share of the import done, the step. */
export interface ImportProgress {
  path: string;
  progress: number;
  status: string;
  error: string;
}

export function toImportProgress(data: unknown): ImportProgress | null {
  if (!data || typeof data !== 'object') return null;
  const d = data as Record<string, unknown>;
  if (typeof d.path !== 'string' || typeof d.status !== 'string') return null;
  const progress = typeof d.progress === 'number' && Number.isFinite(d.progress) ? d.progress : 0;
  return { path: d.path, progress, status: d.status, error: typeof d.error === 'string' ? d.error : '' };
}

const IMPORT_STEPS: Record<string, string> = {
  decoding: 'Reading audio',
  transcribing: 'Transcribing',
  diarizing: 'Detecting speakers',
};

/** The line the sidebar shows while an import runs: "Transcribing meeting.mp3... 10%". */
export function importStatusText(p: ImportProgress): string {
  const step = IMPORT_STEPS[p.status] ?? 'Importing';
  const name = p.path.slice(p.path.lastIndexOf('/') + 1);
  const percent = Math.round(Math.min(1, Math.max(0, p.progress)) * 100);
  return `${step} ${name}... ${percent}%`;
}

export const NO_AUDIO_TEXT = 'No saved audio for this session. Enable "Save audio recordings" in Settings > Speakers.';

export function exportedText(format: ExportFormat): string {
  return `Session exported as ${format} and copied to clipboard.`;
}

/** How the speakers list names a speaker: its label, or its identifier while it has none. */
export function speakerKey(s: Speaker): string {
  return s.label !== '' ? s.label : s.id;
}

// What diarization hands out before anyone names the speaker: speaker-0, Speaker 1, ...
const GENERIC_KEY = /^(?:speaker-[0-9]+|speaker [0-9]+)$/i;

/** Whether a speaker key is still a number rather than a name, so it can be saved as a profile. */
export function isGenericKey(key: string): boolean {
  return GENERIC_KEY.test(key);
}

/** What the profile name box starts with: the label, unless that is empty or a numbered "Speaker ". */
export function defaultProfileName(s: Speaker): string {
  return s.label === '' || s.label.startsWith('Speaker ') ? '' : s.label;
}

// RFC 3339 as the back end writes it; any number of fraction digits, "Z" or an offset.
const RFC3339 = /^(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2}):(\d{2})(?:\.(\d+))?(?:([Zz])|([+-])(\d{2}):(\d{2}))$/;

/** The instant of an RFC 3339 time, or null. Parsed by hand: engines differ on nine fraction digits. */
export function parseTime(text: string | null | undefined): Date | null {
  const m = text ? RFC3339.exec(text) : null;
  if (!m) return null;
  const [, y, mo, d, h, mi, s, frac = '', zulu, sign, oh, om] = m;
  const ms = Math.floor(Number(`0.${frac || '0'}`) * 1000);
  const date = new Date(Date.UTC(2000, Number(mo) - 1, Number(d), Number(h), Number(mi), Number(s), ms));
  // Date.UTC reads years below 100 as 19xx.
  date.setUTCFullYear(Number(y));
  if (!zulu) {
    const offsetMin = (Number(oh) * 60 + Number(om)) * (sign === '-' ? -1 : 1);
    date.setTime(date.getTime() - offsetMin * 60000);
  }
  return Number.isNaN(date.getTime()) ? null : date;
}

const dateFormats = new Map<string, Intl.DateTimeFormat>();

function dateFormat(locale?: string, timeZone?: string): Intl.DateTimeFormat {
  const key = `${locale ?? ''}|${timeZone ?? ''}`;
  let f = dateFormats.get(key);
  if (!f) {
    f = new Intl.DateTimeFormat(locale, {
      month: 'short',
      day: 'numeric',
      year: 'numeric',
      hour: '2-digit',
      minute: '2-digit',
      timeZone,
    });
    dateFormats.set(key, f);
  }
  return f;
}

/** A session's date in the user's locale: abbreviated month, day, year, two-digit hour and minute. */
export function formatSessionDate(createdAt: string | null, locale?: string, timeZone?: string): string {
  const date = parseTime(createdAt);
  return date ? dateFormat(locale, timeZone).format(date) : '';
}

/** Whole minutes, ":", whole seconds with a leading zero: 65.9 s is "1:05", nothing is "0:00". */
export function formatDuration(seconds: number | null | undefined): string {
  const whole = typeof seconds === 'number' && Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
}

export function speakerCountText(n: number): string {
  return n === 1 ? '1 speaker' : `${n} speakers`;
}

/** A time in the recording: "1:05", and "1:50:00" past the hour. */
export function formatPosition(seconds: number): string {
  const whole = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
  const h = Math.floor(whole / 3600);
  const m = Math.floor((whole % 3600) / 60);
  const s = String(whole % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${s}` : `${m}:${s}`;
}

/** The segment being heard at `t`: the last one started by then, while it lasts; -1 for none. */
export function segmentAt(segments: readonly { startTime: number; endTime: number }[], t: number): number {
  let found = -1;
  for (let i = 0; i < segments.length; i++) {
    if (segments[i].startTime > t) break;
    if (t < segments[i].endTime) found = i;
  }
  return found;
}

/** The first segment whose text holds the query (as the search matched it), -1 for none. */
export function firstHit(segments: readonly { text: string }[], query: string): number {
  const q = query.trim().toLocaleLowerCase();
  if (q === '') return -1;
  return segments.findIndex((s) => s.text.toLocaleLowerCase().includes(q));
}

/** The list line of a whole session, for when the list comes from ListSessions. */
export function summaryOf(s: Session): SessionSummary {
  return {
    id: s.id,
    title: s.title,
    createdAt: s.createdAt,
    duration: s.duration,
    tags: s.tags,
    speakerCount: s.speakers.length,
    segmentCount: s.segments.length,
    snippet: '',
  };
}

/** What the detail pane shows until the whole session arrives, or when it cannot be read. */
export function sessionFromSummary(s: SessionSummary): Session {
  return {
    id: s.id,
    title: s.title,
    summary: '',
    tags: [...s.tags],
    language: '',
    createdAt: s.createdAt,
    updatedAt: null,
    duration: s.duration,
    audioPath: '',
    videoPath: '',
    segments: [],
    speakers: [],
  };
}

export interface SnippetParts {
  before: string;
  hit: string;
  after: string;
}

/**
 * Cuts a snippet around the first case-insensitive occurrence of the query, for
 * marking it; null when the query does not occur (the back end folds case a little
 * differently in rare scripts). Letters whose lower case is longer than themselves
 * (İ) are mapped back to the snippet's own characters.
 */
export function snippetParts(snippet: string, query: string): SnippetParts | null {
  const q = query.toLowerCase();
  if (q === '' || snippet === '') return null;
  let lowered = '';
  const origin: number[] = []; // for each UTF-16 unit of `lowered`, where its letter starts in `snippet`
  for (let i = 0; i < snippet.length; ) {
    const cp = snippet.codePointAt(i)!;
    const ch = String.fromCodePoint(cp);
    const low = ch.toLowerCase();
    for (let k = 0; k < low.length; k++) origin.push(i);
    lowered += low;
    i += ch.length;
  }
  const at = lowered.indexOf(q);
  if (at < 0) return null;
  const start = origin[at];
  const lastStart = origin[at + q.length - 1];
  const end = lastStart + String.fromCodePoint(snippet.codePointAt(lastStart)!).length;
  return { before: snippet.slice(0, start), hit: snippet.slice(start, end), after: snippet.slice(end) };
}

/**
 * Orders the answers of calls that overlap. An answer is applied unless one of a newer
 * call was applied already (`accept`); `isLatest` is for answers only the newest call
 * may apply.
 */
export class ReplyOrder {
  private issued = 0;
  private applied = 0;

  issue(): number {
    return ++this.issued;
  }

  accept(ticket: number): boolean {
    if (ticket <= this.applied) return false;
    this.applied = ticket;
    return true;
  }

  isLatest(ticket: number): boolean {
    return ticket === this.issued;
  }
}

export interface SpeakerRow {
  speaker: Speaker;
  /** How the list names the speaker (speakerKey). */
  key: string;
  colour: string;
  generic: boolean;
}

/** The speakers section of a session, coloured as its transcript is. */
export function speakerRows(session: Session): SpeakerRow[] {
  const who = new SpeakerDirectory(session.speakers, session.segments);
  return session.speakers.map((speaker) => {
    const key = speakerKey(speaker);
    return { speaker, key, colour: who.colourOfSpeaker(speaker), generic: isGenericKey(key) };
  });
}

// Heights of a list item in pixels, gap included. The list's CSS sets each item to its
// height, so the drawn window of the list (rows.ts) never needs to measure.
export const ITEM = {
  gap: 4,
  base: 60, // borders 2, padding 20, title line 18, meta line 4 + 16
  tags: 24, // the row of tag chips: 6 + 18
  snippet: 36, // two lines of matched text: 4 + 2 x 16
} as const;

export function listItemHeight(s: SessionSummary): number {
  return ITEM.base + (s.tags.length > 0 ? ITEM.tags : 0) + (s.snippet !== '' ? ITEM.snippet : 0) + ITEM.gap;
}

/** A row not fetched yet is drawn as tall as most: with tags, and a snippet under a query. */
export function pendingItemHeight(query: string): number {
  return ITEM.base + ITEM.tags + (query !== '' ? ITEM.snippet : 0) + ITEM.gap;
}

/** The list's source: a page at a time, or the whole list for comparing in benchmarks. */
export type ListMethod = 'ListSessionPage' | 'ListSessionSummaries' | 'ListSessions';

// Read when the view is built. Set only by the window benchmark, which times the ways.
export function listMethod(): ListMethod {
  const chosen = (globalThis as { veskoSessionsListMethod?: unknown }).veskoSessionsListMethod;
  return chosen === 'ListSessions' || chosen === 'ListSessionSummaries' ? chosen : 'ListSessionPage';
}

/** Lines fetched per call: a few screenfuls. */
export const PAGE_SIZE = 100;

/** A ListSessionPage answer: how many match, and the lines from `offset` on. */
export interface SessionPage {
  total: number;
  offset: number;
  items: SessionSummary[];
}

export function toSessionPage(v: unknown): SessionPage {
  const r = v && typeof v === 'object' ? (v as Record<string, unknown>) : {};
  const count = (x: unknown) => (typeof x === 'number' && Number.isInteger(x) && x >= 0 ? x : 0);
  return { total: count(r.total), offset: count(r.offset), items: toSessionSummaries(r.items) };
}

/**
 * The span of lines to fetch so that rows start .. end - 1 are all there: whole pages,
 * from the first page holding a missing row to the last; null when none is missing.
 */
export function missingSpan(
  rows: readonly unknown[],
  start: number,
  end: number,
  pageSize = PAGE_SIZE,
): { offset: number; limit: number } | null {
  let first = -1;
  let last = -1;
  for (let i = Math.max(0, start); i < Math.min(end, rows.length); i++) {
    if (rows[i] != null) continue;
    if (first < 0) first = i;
    last = i;
  }
  if (first < 0) return null;
  const offset = Math.floor(first / pageSize) * pageSize;
  return { offset, limit: (Math.floor(last / pageSize) + 1) * pageSize - offset };
}

/** The rows with a page's lines put in place; a new array when anything changed. */
export function withPage<T>(rows: readonly (T | null)[], offset: number, items: readonly T[]): (T | null)[] {
  const out = rows.slice();
  for (let i = 0; i < items.length && offset + i < out.length; i++) out[offset + i] = items[i];
  return out;
}
