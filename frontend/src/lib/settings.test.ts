// The settings view's pure rules: size and number formats, the delayed save's timing,
// option look-ups for stored values the lists lack, the fallback record, and the length
// rules of a voice-profile sample.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { LANGUAGES } from './languages';
import {
  Debouncer,
  MAX_SPEAKER_OPTIONS,
  RETENTION_OPTIONS,
  SAVE_DELAY_MS,
  enoughSamples,
  fallbackPreferences,
  formatProfileDate,
  formatSampleTime,
  formatSize,
  formatThreshold,
  optionIndex,
  percent,
  sampleLongEnough,
  vocabularyUnusedText,
} from './settings';

describe('formatSize', () => {
  it.each([
    [1_500_000_000, '1.5 GB'],
    [1_000_000_000, '1.0 GB'],
    [999_999_999, '1000 MB'],
    [460_000_000, '460 MB'],
    [75_000_000, '75 MB'],
    [1_000_000, '1 MB'],
    [999_999, '1000 KB'],
    [75_000, '75 KB'],
    [1026, '1 KB'],
    [0, '0 KB'],
  ])('%s bytes is %s', (bytes, want) => {
    expect(formatSize(bytes)).toBe(want);
  });
});

describe('number displays', () => {
  it.each([
    [undefined, '0.008'],
    [0.008, '0.008'],
    [0, '0.000'],
    [0.05, '0.050'],
    [0.02, '0.020'],
    [Number.NaN, '0.008'],
  ])('silence threshold %s shows %s', (value, want) => {
    expect(formatThreshold(value)).toBe(want);
  });

  it.each([
    [0, 0],
    [0.374, 37],
    [0.375, 38],
    [1, 100],
    [Number.NaN, 0],
  ])('progress %s is %s%%', (fraction, want) => {
    expect(percent(fraction)).toBe(want);
  });
});

describe('Debouncer', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it('ten triggers within half a second run the action once, 500 ms after the last', () => {
    const action = vi.fn();
    const d = new Debouncer(action);
    for (let i = 0; i < 10; i++) {
      d.trigger();
      vi.advanceTimersByTime(50);
    }
    expect(action).not.toHaveBeenCalled();
    vi.advanceTimersByTime(SAVE_DELAY_MS - 51);
    expect(action).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(action).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(5000);
    expect(action).toHaveBeenCalledTimes(1);
  });

  it('flush runs a pending action at once and only then; cancel drops it', () => {
    const action = vi.fn();
    const d = new Debouncer(action);
    d.flush();
    expect(action).not.toHaveBeenCalled();
    d.trigger();
    expect(d.pending).toBe(true);
    d.flush();
    expect(action).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(1000);
    expect(action).toHaveBeenCalledTimes(1);
    d.trigger();
    d.cancel();
    vi.advanceTimersByTime(1000);
    expect(action).toHaveBeenCalledTimes(1);
    expect(d.pending).toBe(false);
  });
});

describe('option look-up', () => {
  it.each([
    { name: 'retention 0 is "Keep forever"', options: RETENTION_OPTIONS, value: 0, want: 0 },
    { name: 'retention 365 is "1 year"', options: RETENTION_OPTIONS, value: 365, want: 4 },
    { name: 'the default of 10 speakers is not offered', options: MAX_SPEAKER_OPTIONS, value: 10, want: -1 },
    { name: 'a hand-written language is not offered', options: LANGUAGES, value: 'it', want: -1 },
    { name: 'Korean is offered, after Chinese', options: LANGUAGES, value: 'ko', want: 8 },
    { name: 'a missing key selects nothing', options: LANGUAGES, value: undefined, want: -1 },
    { name: 'numbers are not texts', options: MAX_SPEAKER_OPTIONS, value: '2' as unknown as number, want: -1 },
  ])('$name', ({ options, value, want }) => {
    expect(optionIndex<unknown>(options, value)).toBe(want);
  });
});

describe('fallbackPreferences', () => {
  it('holds exactly the keys and values used when the preferences cannot be read', () => {
    expect(fallbackPreferences()).toEqual({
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
      contextLimit: 16384,
      summaryStyle: 'meeting',
      summaryInstructions: '',
      notesFolder: '',
    });
  });

  it('is a fresh record each time', () => {
    const edited = fallbackPreferences();
    edited.language = 'de';
    expect(fallbackPreferences().language).toBe('auto');
  });
});

describe('voice-profile samples', () => {
  it.each([
    [0, false, '0.0s'],
    [5, false, '0.5s'],
    [9, false, '0.9s'],
    // Counted as ten additions of 0.1 this would be 0.9999999999999999 and still too short.
    [10, true, '1.0s'],
    [12, true, '1.2s'],
    [123, true, '12.3s'],
  ])('%s ticks: long enough %s, shown as %s', (ticks, enough, shown) => {
    expect(sampleLongEnough(ticks)).toBe(enough);
    expect(formatSampleTime(ticks)).toBe(shown);
  });

  it.each([
    ['no answer', null, false],
    ['an empty list', [], false],
    ['10000 samples', new Array(10000).fill(0), false],
    ['15999 samples', new Array(15999).fill(0), false],
    ['one second', new Array(16000).fill(0), true],
  ])('%s: enough audio %s', (_name, samples, want) => {
    expect(enoughSamples(samples)).toBe(want);
  });

  it('dates a profile by its creation day, microseconds and all', () => {
    expect(formatProfileDate('2025-03-01T14:05:09.123456+01:00', 'en-US')).toBe('Mar 1, 2025');
    expect(formatProfileDate(null)).toBe('');
    expect(formatProfileDate('not a time')).toBe('');
  });
});

describe('vocabularyUnusedText', () => {
  it.each([
    { kind: 'transducer', text: '' },
    { kind: 'streaming', text: '' },
    { kind: 'whisper', text: 'M does not use the vocabulary; the Parakeet and streaming Zipformer models do.' },
    { kind: 'moonshine', text: 'M does not use the vocabulary; the Parakeet and streaming Zipformer models do.' },
    { kind: 'sense-voice', text: 'M does not use the vocabulary; the Parakeet and streaming Zipformer models do.' },
  ])('$kind', ({ kind, text }) => {
    expect(vocabularyUnusedText({ name: 'M', kind })).toBe(text);
  });
  it('says nothing before the model is known', () => {
    expect(vocabularyUnusedText(undefined)).toBe('');
  });
});
