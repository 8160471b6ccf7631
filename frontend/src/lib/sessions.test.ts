// The sessions view's rules without the DOM: which speaker keys are generic, what the
// profile name starts as, dates and durations, hit marking in snippets, the order of
// overlapping answers, list item heights and the pane's speaker colours.
import { describe, expect, it } from 'vitest';
import {
  ReplyOrder,
  defaultProfileName,
  formatDuration,
  formatSessionDate,
  isGenericKey,
  listItemHeight,
  missingSpan,
  parseTime,
  snippetParts,
  speakerKey,
  speakerRows,
  summaryOf,
  toSessionPage,
  withPage,
} from './sessions';
import { transcriptGroups } from './speakers';
import { toSession, type SessionSummary } from './types';

describe('speaker keys', () => {
  it.each([
    ['speaker-0', true],
    ['speaker-12', true],
    ['Speaker 1', true],
    ['SPEAKER 3', true],
    ['Speaker-2', true],
    ['speaker 7', true],
    ['Speaker', false],
    ['Speaker ', false],
    ['speaker-', false],
    ['Speaker 1a', false],
    [' Speaker 1', false],
    ['Speaker 1 ', false],
    ['Speaker  1', false],
    ['Speaker_1', false],
    ['Speaker ١', false], // digits are ASCII digits
    ['Alice', false],
    ['', false],
  ])('%j is generic: %s', (key, want) => {
    expect(isGenericKey(key)).toBe(want);
  });

  it('a speaker is known by its label, or its identifier while unlabelled', () => {
    expect(speakerKey({ id: 'speaker-0', label: 'Speaker 1' })).toBe('Speaker 1');
    expect(speakerKey({ id: 'speaker-0', label: '' })).toBe('speaker-0');
    expect(speakerKey({ id: 'speaker-1', label: 'Alice' })).toBe('Alice');
  });

  it.each([
    { label: 'Speaker 2', want: '' },
    { label: '', want: '' },
    { label: 'Speaker x', want: '' },
    // Only the exact "Speaker " prefix is a placeholder.
    { label: 'speaker 2', want: 'speaker 2' },
    { label: 'Speakers Corner', want: 'Speakers Corner' },
    { label: 'Alice', want: 'Alice' },
  ])('the profile name of label $label starts as "$want"', ({ label, want }) => {
    expect(defaultProfileName({ id: 'speaker-1', label })).toBe(want);
  });
});

describe('formats', () => {
  it.each([
    [0, '0:00'],
    [0.9, '0:00'],
    [9.99, '0:09'],
    [59, '0:59'],
    [65.9, '1:05'],
    [600, '10:00'],
    [3725, '62:05'],
    [-1, '0:00'],
    [Number.NaN, '0:00'],
    [undefined, '0:00'],
    [null, '0:00'],
  ])('duration %s shows %s', (seconds, want) => {
    expect(formatDuration(seconds)).toBe(want);
  });

  it.each([
    ['2025-03-01T14:05:09+01:00', Date.UTC(2025, 2, 1, 13, 5, 9)],
    ['2025-03-01T14:05:09.123456789+01:00', Date.UTC(2025, 2, 1, 13, 5, 9, 123)],
    ['2025-03-01T13:05:09.5Z', Date.UTC(2025, 2, 1, 13, 5, 9, 500)],
    ['2024-12-31T23:30:00-02:30', Date.UTC(2025, 0, 1, 2, 0, 0)],
  ])('%s is read as its instant', (text, want) => {
    expect(parseTime(text)?.getTime()).toBe(want);
  });

  it('a year below 100 stays that year', () => {
    expect(parseTime('0042-01-01T00:00:00Z')?.getUTCFullYear()).toBe(42);
  });

  it.each(['', 'yesterday', '2025-03-01', '2025-03-01T14:05:09', '2025-03-01T14:05:09+0100'])('%j is no time', (text) => {
    expect(parseTime(text)).toBeNull();
  });

  it('dates show in the locale with abbreviated month, day, year and two-digit hour and minute', () => {
    const at = '2025-03-01T14:05:09.123+01:00';
    expect(formatSessionDate(at, 'en-US', 'Europe/Berlin')).toBe('Mar 1, 2025, 02:05 PM');
    expect(formatSessionDate(at, 'en-GB', 'Europe/Berlin')).toBe('1 Mar 2025, 14:05');
    // The instant is shown in the user's zone, not the zone it was written in.
    expect(formatSessionDate(at, 'en-GB', 'America/New_York')).toBe('1 Mar 2025, 08:05');
    expect(formatSessionDate(null, 'en-GB')).toBe('');
    expect(formatSessionDate('garbage', 'en-GB')).toBe('');
  });
});

describe('snippetParts', () => {
  it.each([
    { name: 'marks the first hit ignoring case', snippet: 'the Budget review and the budget', query: 'BUDGET', want: ['the ', 'Budget', ' review and the budget'] },
    { name: 'a hit at the start', snippet: 'Deadline moved', query: 'dead', want: ['', 'Dead', 'line moved'] },
    { name: 'a hit at the end', snippet: 'we met in Zürich', query: 'zürich', want: ['we met in ', 'Zürich', ''] },
    { name: 'upper-case umlauts', snippet: 'ÄRGER im Büro', query: 'ärger', want: ['', 'ÄRGER', ' im Büro'] },
    // "İ" lowers to two UTF-16 units; the mark must still cover whole letters of the snippet.
    { name: 'a letter whose lower case is longer', snippet: 'aİstanbul x', query: 'i̇stanbul', want: ['a', 'İstanbul', ' x'] },
    { name: 'astral letters before the hit', snippet: '😀😀 hello', query: 'hello', want: ['😀😀 ', 'hello', ''] },
  ])('$name', ({ snippet, query, want }) => {
    const p = snippetParts(snippet, query);
    expect(p && [p.before, p.hit, p.after]).toEqual(want);
  });

  it.each([
    ['no hit', 'nothing here', 'zebra'],
    ['empty query', 'text', ''],
    ['empty snippet', '', 'x'],
  ])('%s gives no parts', (_n, snippet, query) => {
    expect(snippetParts(snippet, query)).toBeNull();
  });
});

describe('ReplyOrder', () => {
  it('an answer that arrives after a newer one was applied is dropped', () => {
    const order = new ReplyOrder();
    const [b, bu, bud] = [order.issue(), order.issue(), order.issue()];
    // "bu" answers first, then "bud", then the slow "b".
    expect(order.accept(bu)).toBe(true);
    expect(order.accept(bud)).toBe(true);
    expect(order.accept(b)).toBe(false);
  });

  it('an older answer arriving first is shown until the newer one comes', () => {
    const order = new ReplyOrder();
    const [first, second] = [order.issue(), order.issue()];
    expect(order.accept(first)).toBe(true);
    expect(order.accept(second)).toBe(true);
    expect(order.isLatest(second)).toBe(true);
    expect(order.isLatest(first)).toBe(false);
  });
});

describe('list items', () => {
  const item = (over: Partial<SessionSummary>): SessionSummary => ({
    id: 'x',
    title: '',
    createdAt: null,
    duration: 0,
    tags: [],
    speakerCount: 0,
    segmentCount: 0,
    snippet: '',
    ...over,
  });

  it('grow by the tag row and the snippet only when they are there', () => {
    const plain = listItemHeight(item({}));
    const tagged = listItemHeight(item({ tags: ['a'] }));
    const hit = listItemHeight(item({ snippet: 'x' }));
    const both = listItemHeight(item({ tags: ['a'], snippet: 'x' }));
    expect(tagged).toBeGreaterThan(plain);
    expect(hit).toBeGreaterThan(plain);
    expect(both - plain).toBe(tagged - plain + (hit - plain));
  });

  it('a whole session lists with its counts and no snippet', () => {
    const s = toSession({
      id: 'a',
      title: 'T',
      createdAt: '2025-03-01T14:05:09+01:00',
      duration: 3,
      segments: [{ text: 'x' }, { text: 'y' }],
      speakers: [{ id: 'speaker-0', label: 'Speaker 1' }],
    })!;
    expect(summaryOf(s)).toEqual({
      id: 'a',
      title: 'T',
      createdAt: '2025-03-01T14:05:09+01:00',
      duration: 3,
      tags: [],
      speakerCount: 1,
      segmentCount: 2,
      snippet: '',
    });
  });
});

describe('speakerRows', () => {
  it('name each speaker by its label, coloured as its segments, whether they carry its id or its label', () => {
    const s = toSession({
      speakers: [
        { id: 'speaker-0', label: 'Speaker 1' },
        { id: 'speaker-1', label: 'Alice' },
      ],
      segments: [
        { text: 'a', speakerId: 'speaker-0' },
        { text: 'b', speakerId: 'Alice' },
        { text: 'c', speakerId: 'Bob' },
        { text: 'd' },
      ],
    })!;
    const rows = speakerRows(s);
    expect(rows.map((r) => [r.speaker.id, r.key, r.colour, r.generic])).toEqual([
      ['speaker-0', 'Speaker 1', '#8b5cf6', true],
      ['speaker-1', 'Alice', '#06b6d4', false],
    ]);
    // The dot and the transcript agree.
    expect(transcriptGroups(s.segments, s.speakers).map((g) => [g.key, g.colour])).toEqual([
      ['speaker-0', '#8b5cf6'],
      ['Alice', '#06b6d4'],
      ['Bob', '#f59e0b'],
      ['', '#8b5cf6'],
    ]);
  });

  it('a session whose speakers are all named offers no profile', () => {
    const s = toSession({ speakers: [{ id: 'speaker-0', label: 'Alice' }, { id: 'speaker-1', label: 'Bob' }] })!;
    expect(speakerRows(s).some((r) => r.generic)).toBe(false);
  });
});

describe('pages of the list', () => {
  const rows = (filled: number[], n = 500) => Array.from({ length: n }, (_, i) => (filled.includes(i) ? i : null));

  it('asks for whole pages from the first missing row in view to the last', () => {
    const some = rows([0, 1, 2, 150, 399]);
    const cases: [string, number, number, ReturnType<typeof missingSpan>][] = [
      ['all there', 0, 3, null],
      ['one page', 0, 10, { offset: 0, limit: 100 }],
      ['from a later page', 150, 160, { offset: 100, limit: 100 }],
      ['across pages', 95, 205, { offset: 0, limit: 300 }],
      ['filled rows at the ends do not widen it', 150, 399, { offset: 100, limit: 300 }],
      ['clipped to the rows there are', 480, 900, { offset: 400, limit: 100 }],
      ['nothing past the end', 600, 700, null],
    ];
    for (const [what, start, end, span] of cases) expect(missingSpan(some, start, end), what).toEqual(span);
  });

  it('puts a page in place, never past the end', () => {
    expect(withPage([null, null, null], 1, ['a', 'b', 'c'])).toEqual([null, 'a', 'b']);
  });

  it('reads an answer, whatever it lacks', () => {
    expect(toSessionPage({ total: 3, offset: 2, items: [{ id: 'x' }] })).toMatchObject({ total: 3, offset: 2, items: [{ id: 'x', snippet: '' }] });
    expect(toSessionPage(null)).toEqual({ total: 0, offset: 0, items: [] });
    expect(toSessionPage({ total: -1, offset: 1.5, items: 'no' })).toEqual({ total: 0, offset: 0, items: [] });
  });
});
