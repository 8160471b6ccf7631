// The drawn window of a long list: which rows overlap the viewport, at the edges too.
import { describe, expect, it } from 'vitest';
import { rowOffsets, visibleRows } from './rows';

describe('rowOffsets', () => {
  it('stacks the rows and ends with the whole height', () => {
    expect(rowOffsets([10, 20, 5], (h) => h)).toEqual([0, 10, 30, 35]);
    expect(rowOffsets([], () => 1)).toEqual([0]);
  });
});

describe('visibleRows', () => {
  // Ten rows of 60 px: row i spans [60i, 60i + 60).
  const offsets = rowOffsets(new Array(10).fill(60), (h) => h);

  it.each([
    { name: 'the top of the list', scrollTop: 0, viewport: 100, overscan: 0, want: [0, 2] },
    { name: 'a viewport ending exactly at a row edge', scrollTop: 0, viewport: 120, overscan: 0, want: [0, 2] },
    { name: 'scrolled to a row edge', scrollTop: 60, viewport: 60, overscan: 0, want: [1, 2] },
    { name: 'scrolled into a row', scrollTop: 70, viewport: 60, overscan: 0, want: [1, 3] },
    { name: 'overscan adds rows on both sides', scrollTop: 300, viewport: 60, overscan: 60, want: [4, 7] },
    { name: 'the bottom of the list', scrollTop: 560, viewport: 200, overscan: 100, want: [7, 10] },
    { name: 'scrolled past the end (a shorter new list)', scrollTop: 5000, viewport: 100, overscan: 0, want: [9, 10] },
    { name: 'no height yet still draws a row', scrollTop: 0, viewport: 0, overscan: 0, want: [0, 1] },
  ])('$name', ({ scrollTop, viewport, overscan, want }) => {
    const r = visibleRows(offsets, scrollTop, viewport, overscan);
    expect([r.start, r.end]).toEqual(want);
  });

  it('an empty list draws nothing', () => {
    expect(visibleRows([0], 0, 500, 100)).toEqual({ start: 0, end: 0 });
  });

  it('ten thousand rows draw only what is near the viewport', () => {
    const many = rowOffsets(new Array(10000).fill(64), (h) => h);
    const r = visibleRows(many, 64 * 5000, 640, 320);
    expect(r).toEqual({ start: 4995, end: 5015 });
  });
});
