import { describe, expect, it } from 'vitest';
import { OWN_COLOUR, SPEAKER_PALETTE, SpeakerDirectory, SpeakerPalette, speakerGroups, transcriptGroups } from './speakers';
import type { Speaker, TranscriptSegment } from './types';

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

describe('transcriptGroups', () => {
  const seg = (text: string, speakerId = ''): TranscriptSegment => ({ text, startTime: 0, endTime: 1, speakerId });
  const violet = '#8b5cf6';
  const cyan = '#06b6d4';
  const amber = '#f59e0b';
  const shown = (segments: TranscriptSegment[], speakers: Speaker[] = []) =>
    transcriptGroups(segments, speakers).map((g) => [g.key, g.label, g.colour, g.segments.map((s) => s.text)]);

  it('groups by the segments\' key and titles each group with the label of the speaker with that id', () => {
    const speakers = [
      { id: 'speaker-0', label: 'Alice' },
      { id: 'speaker-1', label: 'Speaker 2' },
    ];
    const segments = [seg('a', 'speaker-1'), seg('b', 'speaker-1'), seg('c', 'speaker-0'), seg('d', 'speaker-1')];
    expect(shown(segments, speakers)).toEqual([
      ['speaker-1', 'Speaker 2', cyan, ['a', 'b']],
      ['speaker-0', 'Alice', violet, ['c']],
      ['speaker-1', 'Speaker 2', cyan, ['d']],
    ]);
  });

  it.each([
    { name: 'a key no speaker has is its own title', speakers: [{ id: 'speaker-0', label: 'Alice' }], key: 'speaker-7', label: 'speaker-7' },
    { name: 'a speaker without a label is titled with its id', speakers: [{ id: 'speaker-0', label: '' }], key: 'speaker-0', label: 'speaker-0' },
    // A label is not an id: a segment keyed "Alice" is not Bob's although Bob is labelled so.
    { name: 'a key equal to another speaker\'s label is not looked up by label', speakers: [{ id: 'speaker-0', label: 'Bob' }, { id: 'Bob', label: 'Robert' }], key: 'Bob', label: 'Robert' },
    { name: 'no speakers list at all', speakers: [], key: 'speaker-0', label: 'speaker-0' },
  ])('$name', ({ speakers, key, label }) => {
    expect(new SpeakerDirectory(speakers).labelOf(key)).toBe(label);
  });

  it('the user\'s lines have their own colour and label, apart from the call\'s speakers', () => {
    const mine = (text: string, speakerId = ''): TranscriptSegment => ({ ...seg(text, speakerId), source: 'microphone' });
    const far = (text: string, speakerId = ''): TranscriptSegment => ({ ...seg(text, speakerId), source: 'system' });
    const own = (segments: TranscriptSegment[], speakers: Speaker[] = []) =>
      transcriptGroups(segments, speakers).map((g) => [g.key, g.label, g.colour, g.own]);
    // After speaker detection: the label from "Your name"; the others keep the palette from its start.
    const speakers = [
      { id: 'speaker-me', label: 'Ada' },
      { id: 'speaker-0', label: 'Speaker 1' },
    ];
    expect(own([mine('a', 'speaker-me'), far('b', 'speaker-0')], speakers)).toEqual([
      ['speaker-me', 'Ada', OWN_COLOUR, true],
      ['speaker-0', 'Speaker 1', violet, false],
    ]);
    // Before detection a microphone line is nobody's yet: several people may share the microphone.
    expect(own([mine('a'), far('b')])).toEqual([['', '', violet, false]]);
    // Several voices in the room were numbered like anyone else.
    expect(own([mine('a', 'speaker-2')])).toEqual([['speaker-2', 'speaker-2', violet, false]]);
  });

  it('colours the speakers list first, in its order, then unknown keys by first appearance', () => {
    const speakers = [
      { id: 'speaker-1', label: 'Bob' },
      { id: 'speaker-0', label: 'Alice' },
    ];
    const segments = [seg('a', 'speaker-0'), seg('b', 'guest'), seg('c', 'speaker-1'), seg('d')];
    expect(shown(segments, speakers).map(([key, , colour]) => [key, colour])).toEqual([
      ['speaker-0', cyan],
      ['guest', amber],
      ['speaker-1', violet],
      ['', violet],
    ]);
  });

  it('a segment that still carries a label (written before ids were kept) takes that speaker\'s colour', () => {
    const speakers = [
      { id: 'speaker-0', label: 'Alice' },
      { id: 'speaker-1', label: 'Bob' },
    ];
    expect(shown([seg('a', 'Bob'), seg('b', 'Alice')], speakers)).toEqual([
      ['Bob', 'Bob', cyan, ['a']],
      ['Alice', 'Alice', violet, ['b']],
    ]);
  });

  it('colours depend on the transcript alone, not on what was drawn before', () => {
    expect(shown([seg('a', 'A'), seg('b', 'B')]).map((g) => g[2])).toEqual([violet, cyan]);
    expect(shown([seg('b', 'B'), seg('a', 'A')]).map((g) => g[2])).toEqual([violet, cyan]);
    expect(shown([])).toEqual([]);
  });
});
