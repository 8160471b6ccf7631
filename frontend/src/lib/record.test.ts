import { describe, expect, it } from 'vitest';
import {
  anyPart,
  colouredGroups,
  downloadingText,
  failureMessage,
  generationParts,
  isSpeechModelDownload,
  formatDuration,
  levelWidth,
  mergeGenerated,
  statusKind,
  transcriptText,
  wantsGeneration,
  type StatusInputs,
} from './record';
import { SpeakerPalette } from './speakers';
import { toPreferences, toSession, type Session, type TranscriptSegment } from './types';

const seg = (text: string, speakerId = ''): TranscriptSegment => ({ text, startTime: 0, endTime: 1, speakerId });

describe('formatDuration', () => {
  it.each([
    [0, '00:00'],
    [0.99, '00:00'],
    [9.5, '00:09'],
    [59.999, '00:59'],
    [60, '01:00'],
    [65.9, '01:05'],
    [599, '09:59'],
    [3599.9, '59:59'],
    [3600, '60:00'],
    [6000, '100:00'],
    [-3, '00:00'],
    [Number.NaN, '00:00'],
    [Number.POSITIVE_INFINITY, '00:00'],
  ])('%s s shows %s', (seconds, want) => {
    expect(formatDuration(seconds)).toBe(want);
  });
});

describe('generation threshold', () => {
  it.each([
    { name: '20 characters are not enough', text: 'a'.repeat(20), want: false },
    { name: '21 characters are', text: 'a'.repeat(21), want: true },
    { name: 'surrounding white space does not count', text: `  \n${'a'.repeat(20)}\t `, want: false },
    { name: 'inner spaces count', text: ' hello world hello world ', want: true },
    { name: 'empty', text: '', want: false },
    // 20 characters that take 40 UTF-16 units.
    { name: 'characters, not code units', text: '😀'.repeat(20), want: false },
    { name: '21 wide characters', text: '😀'.repeat(21), want: true },
  ])('$name', ({ text, want }) => {
    expect(wantsGeneration(text)).toBe(want);
  });

  it('joins segment texts with single spaces', () => {
    expect(transcriptText([seg('Hello there.'), seg('How are you?'), seg('Fine')])).toBe('Hello there. How are you? Fine');
    expect(transcriptText([])).toBe('');
  });

  it('a stop of two 10-character segments is exactly over the line', () => {
    // "0123456789 0123456789" is 21 characters with the joining space.
    expect(wantsGeneration(transcriptText([seg('0123456789'), seg('0123456789')]))).toBe(true);
    expect(wantsGeneration(transcriptText([seg('0123456789'), seg('012345678')]))).toBe(false);
  });
});

describe('mergeGenerated', () => {
  const base: Session = {
    ...toSession({ id: '20250301-140509', createdAt: '2025-03-01T14:05:09+01:00' })!,
    title: 'Old title',
    summary: 'Old summary',
    tags: ['old'],
    segments: [seg('hi', 'speaker-0')],
    speakers: [{ id: 'speaker-0', label: 'Speaker 1' }],
  };

  it.each([
    {
      name: 'all generated fields replace the old ones',
      gen: { title: 'New', summary: 'Sum', tags: ['a', 'b'] },
      want: { title: 'New', summary: 'Sum', tags: ['a', 'b'] },
    },
    {
      name: 'empty title and summary are kept, empty tag list clears tags',
      gen: { title: '', summary: '', tags: [] },
      want: { title: 'Old title', summary: 'Old summary', tags: [] },
    },
    {
      name: 'only the title is empty',
      gen: { title: '', summary: 'Sum', tags: ['x'] },
      want: { title: 'Old title', summary: 'Sum', tags: ['x'] },
    },
    {
      name: 'only the summary is empty',
      gen: { title: 'T', summary: '', tags: ['x'] },
      want: { title: 'T', summary: 'Old summary', tags: ['x'] },
    },
  ])('$name', ({ gen, want }) => {
    const merged = mergeGenerated(base, gen);
    expect(merged).toEqual({ ...base, ...want });
  });

  it('leaves the input records untouched', () => {
    const gen = { title: 'T', summary: 'S', tags: ['x'] };
    const merged = mergeGenerated(base, gen);
    merged.tags.push('y');
    expect(gen.tags).toEqual(['x']);
    expect(base.tags).toEqual(['old']);
    expect(base.title).toBe('Old title');
  });
});

describe('mergeGenerated with the auto-generate parts', () => {
  const base: Session = { ...toSession({ id: 'S' })!, title: 'Old', summary: 'Old sum', tags: ['old'] };
  const gen = { title: 'T', summary: 'S', tags: ['x'] };
  it.each([
    { parts: { title: true, summary: true, tags: true }, want: { title: 'T', summary: 'S', tags: ['x'] } },
    { parts: { title: true, summary: false, tags: false }, want: { title: 'T', summary: 'Old sum', tags: ['old'] } },
    { parts: { title: false, summary: true, tags: false }, want: { title: 'Old', summary: 'S', tags: ['old'] } },
    { parts: { title: false, summary: false, tags: true }, want: { title: 'Old', summary: 'Old sum', tags: ['x'] } },
  ])('$parts', ({ parts, want }) => {
    expect(mergeGenerated(base, gen, parts)).toEqual({ ...base, ...want });
  });

  it('the preferences decide the parts; unreadable ones ask for all', () => {
    const prefs = toPreferences({ autoGenerateTitle: true, autoGenerateSummary: false })!;
    expect(generationParts(prefs)).toEqual({ title: true, summary: false, tags: false });
    expect(anyPart(generationParts(prefs))).toBe(true);
    expect(anyPart(generationParts(toPreferences({})))).toBe(false);
    expect(generationParts(null)).toEqual({ title: true, summary: true, tags: true });
  });
});

describe('speech model downloads', () => {
  it.each([
    ['whisper-small.en', true],
    ['zipformer-streaming-en', true],
    ['vad', false],
    ['segmentation', false],
    ['embedding', false],
    ['', false],
  ])('%s is a speech model: %s', (id, want) => {
    expect(isSpeechModelDownload(id)).toBe(want);
  });

  it.each([
    [0, 'Downloading speech model... 0%'],
    [0.374, 'Downloading speech model... 37%'],
    [1, 'Downloading speech model... 100%'],
    [1.2, 'Downloading speech model... 100%'],
    [Number.NaN, 'Downloading speech model... 0%'],
  ])('progress %s reads %s', (p, want) => {
    expect(downloadingText(p)).toBe(want);
  });
});

describe('statusKind', () => {
  const none: StatusInputs = { errorMessage: '', isRecording: false, isDiarizing: false, isProcessingLLM: false };
  it.each([
    { name: 'nothing going on', s: none, want: 'ready' },
    { name: 'error wins over everything', s: { errorMessage: 'x', isRecording: true, isDiarizing: true, isProcessingLLM: true }, want: 'error' },
    { name: 'recording wins over diarizing and generating', s: { ...none, isRecording: true, isDiarizing: true, isProcessingLLM: true }, want: 'recording' },
    { name: 'diarizing wins over generating', s: { ...none, isDiarizing: true, isProcessingLLM: true }, want: 'diarizing' },
    { name: 'generating alone', s: { ...none, isProcessingLLM: true }, want: 'generating' },
    { name: 'recording wins over a model download', s: { ...none, isRecording: true, isDownloadingModel: true }, want: 'recording' },
    { name: 'a model download wins over diarizing', s: { ...none, isDownloadingModel: true, isDiarizing: true }, want: 'downloading' },
  ])('$name', ({ s, want }) => {
    expect(statusKind(s)).toBe(want);
  });
});

describe('levelWidth', () => {
  it.each([
    [0, 2],
    [0.01, 2],
    [0.02, 2],
    [0.5, 50],
    [1, 100],
    [1.7, 100],
    [Number.NaN, 2],
  ])('level %s gives %s%%', (level, want) => {
    expect(levelWidth(level)).toBeCloseTo(want);
  });
});

describe('failureMessage', () => {
  const runtime = (m: string) => Object.assign(new Error(m), { name: 'RuntimeError' });
  it.each([
    ['an error', runtime('failed to load ASR model: missing'), 'failed to load ASR model: missing'],
    ['an object with a message', { message: 'already transcribing' }, 'already transcribing'],
    ['a bare text', 'boom', 'boom'],
    ['an error without message', runtime(''), 'RuntimeError'],
    ['nothing', undefined, 'undefined'],
  ])('%s', (_name, e, want) => {
    expect(failureMessage(e)).toBe(want);
  });
});

describe('colouredGroups', () => {
  it('groups consecutive speakers and colours them by first appearance', () => {
    const palette = new SpeakerPalette();
    const segments = [seg('a', 'speaker-1'), seg('b', 'speaker-1'), seg('c', 'speaker-0'), seg('d', ''), seg('e', 'speaker-1')];
    expect(colouredGroups(segments, palette).map((g) => [g.speakerId, g.colour, g.segments.map((s) => s.text)])).toEqual([
      ['speaker-1', '#8b5cf6', ['a', 'b']],
      ['speaker-0', '#06b6d4', ['c']],
      ['', '#8b5cf6', ['d']],
      ['speaker-1', '#8b5cf6', ['e']],
    ]);
  });

  it('keeps colours across redraws and hands them out afresh after a reset', () => {
    const palette = new SpeakerPalette();
    colouredGroups([seg('a', 'A'), seg('b', 'B')], palette);
    // A later, diarized transcript where B speaks first keeps the table until reset.
    const later = [seg('b', 'B'), seg('a', 'A')];
    expect(colouredGroups(later, palette).map((g) => g.colour)).toEqual(['#06b6d4', '#8b5cf6']);
    palette.reset();
    expect(colouredGroups(later, palette).map((g) => g.colour)).toEqual(['#8b5cf6', '#06b6d4']);
  });

  it('an empty transcript has no groups', () => {
    expect(colouredGroups([], new SpeakerPalette())).toEqual([]);
  });
});
