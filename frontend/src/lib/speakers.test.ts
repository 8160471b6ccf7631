import { describe, expect, it } from 'vitest';
import { SPEAKER_PALETTE, SpeakerPalette, speakerGroups } from './speakers';

describe('SpeakerPalette', () => {
  const cases: { name: string; keys: (string | undefined | null)[]; want: string[] }[] = [
    { name: 'first non-empty key gets the first colour', keys: ['speaker-0'], want: ['#8b5cf6'] },
    {
      name: 'colours follow the palette in order of first sight',
      keys: ['b', 'a', 'c'],
      want: ['#8b5cf6', '#06b6d4', '#f59e0b'],
    },
    {
      name: 'ninth distinct key wraps to the first colour',
      keys: ['k1', 'k2', 'k3', 'k4', 'k5', 'k6', 'k7', 'k8', 'k9', 'k10'],
      want: [...SPEAKER_PALETTE, '#8b5cf6', '#06b6d4'],
    },
    {
      name: 'a known key keeps its colour',
      keys: ['x', 'y', 'x', 'y', 'x'],
      want: ['#8b5cf6', '#06b6d4', '#8b5cf6', '#06b6d4', '#8b5cf6'],
    },
    {
      name: 'empty and missing keys are violet and take no place',
      keys: ['', 'x', '', undefined, null, 'y'],
      want: ['#8b5cf6', '#8b5cf6', '#8b5cf6', '#8b5cf6', '#8b5cf6', '#06b6d4'],
    },
    {
      name: 'empty key first does not shift later keys',
      keys: ['', 'x', 'y'],
      want: ['#8b5cf6', '#8b5cf6', '#06b6d4'],
    },
  ];

  it.each(cases)('$name', ({ keys, want }) => {
    const palette = new SpeakerPalette();
    expect(keys.map((k) => palette.colorOf(k))).toEqual(want);
  });

  it('reset hands colours out afresh', () => {
    const palette = new SpeakerPalette();
    expect(['a', 'b'].map((k) => palette.colorOf(k))).toEqual(['#8b5cf6', '#06b6d4']);
    palette.reset();
    expect(palette.size).toBe(0);
    expect(['b', 'a'].map((k) => palette.colorOf(k))).toEqual(['#8b5cf6', '#06b6d4']);
  });

  it('tables of different palettes are independent', () => {
    const p1 = new SpeakerPalette();
    const p2 = new SpeakerPalette();
    p1.colorOf('a');
    expect(p2.colorOf('b')).toBe('#8b5cf6');
    expect(p1.colorOf('b')).toBe('#06b6d4');
  });
});

describe('speakerGroups', () => {
  type Seg = { text: string; speakerId?: string | null };
  const s = (text: string, speakerId?: string | null): Seg =>
    speakerId === undefined ? { text } : { text, speakerId };

  const cases: { name: string; segments: Seg[] | null; want: [string, string[]][] }[] = [
    { name: 'empty list gives no groups', segments: [], want: [] },
    { name: 'null list gives no groups', segments: null, want: [] },
    { name: 'single segment', segments: [s('a', 'speaker-0')], want: [['speaker-0', ['a']]] },
    {
      name: 'consecutive equal speakers merge',
      segments: [s('a', 'A'), s('b', 'A'), s('c', 'B'), s('d', 'B'), s('e', 'B')],
      want: [
        ['A', ['a', 'b']],
        ['B', ['c', 'd', 'e']],
      ],
    },
    {
      name: 'a returning speaker starts a new group',
      segments: [s('a', 'A'), s('b', 'B'), s('c', 'A')],
      want: [
        ['A', ['a']],
        ['B', ['b']],
        ['A', ['c']],
      ],
    },
    {
      name: 'missing, null and empty speakerId are the same key',
      segments: [s('a'), s('b', ''), s('c', null), s('d', 'A'), s('e')],
      want: [
        ['', ['a', 'b', 'c']],
        ['A', ['d']],
        ['', ['e']],
      ],
    },
  ];

  it.each(cases)('$name', ({ segments, want }) => {
    const got = speakerGroups(segments).map((g) => [g.speakerId, g.segments.map((x) => x.text)]);
    expect(got).toEqual(want);
  });

  it('keeps the segment objects themselves', () => {
    const segs = [s('a', 'A'), s('b', 'A')];
    const [group] = speakerGroups(segs);
    expect(group.segments[0]).toBe(segs[0]);
    expect(group.segments[1]).toBe(segs[1]);
  });
});
