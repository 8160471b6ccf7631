import { describe, expect, it } from 'vitest';
import {
  downloadingText,
  failureMessage,
  generationPartOf,
  generationText,
  isSpeechModelDownload,
  formatDuration,
  joinTranscript,
  levelWidth,
  statusKind,
  type StatusInputs,
} from './record';
import type { TranscriptSegment } from './types';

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

describe('generation progress', () => {
  it.each([
    { name: 'a middle part', data: { sessionId: 'S1', part: 3, parts: 7 }, want: 'Summarizing part 3 of 7...' },
    { name: 'the first part', data: { sessionId: 'S1', part: 1, parts: 2 }, want: 'Summarizing part 1 of 2...' },
    { name: 'the last part', data: { sessionId: 'S1', part: 7, parts: 7 }, want: 'Summarizing part 7 of 7...' },
    { name: 'a part counted from 0', data: { sessionId: 'S1', part: 0, parts: 7 }, want: 'Generating summary...' },
    { name: 'a part past the last', data: { sessionId: 'S1', part: 8, parts: 7 }, want: 'Generating summary...' },
    { name: 'a fractional part', data: { sessionId: 'S1', part: 1.5, parts: 7 }, want: 'Generating summary...' },
    { name: 'no counts', data: { sessionId: 'S1' }, want: 'Generating summary...' },
    { name: 'counts as texts', data: { sessionId: 'S1', part: '3', parts: '7' }, want: 'Generating summary...' },
    { name: 'no session', data: { part: 3, parts: 7 }, want: 'Generating summary...' },
    { name: 'no payload', data: null, want: 'Generating summary...' },
  ])('$name reads "$want"', ({ data, want }) => {
    expect(generationText(generationPartOf(data))).toBe(want);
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

describe('joinTranscript', () => {
  const at = (start: number, text: string, speakerId = ''): TranscriptSegment => ({ text, startTime: start, endTime: start + 1, speakerId });
  const texts = (segments: TranscriptSegment[]) => segments.map((s) => s.text);

  it.each([
    { name: 'events after the read follow it', head: [at(0, 'a'), at(1, 'b')], live: [at(2, 'c')], want: ['a', 'b', 'c'] },
    { name: 'events the read holds already are not doubled', head: [at(0, 'a'), at(1, 'b')], live: [at(1, 'b'), at(2, 'c')], want: ['a', 'b', 'c'] },
    { name: 'an empty read keeps the events', head: [], live: [at(0, 'a')], want: ['a'] },
    { name: 'no events leave the read', head: [at(0, 'a')], live: [], want: ['a'] },
    // The same words said twice are two segments.
    { name: 'equal texts at other times both stay', head: [at(0, 'yes')], live: [at(5, 'yes')], want: ['yes', 'yes'] },
  ])('$name', ({ head, live, want }) => {
    expect(texts(joinTranscript(head, live))).toEqual(want);
  });
});
