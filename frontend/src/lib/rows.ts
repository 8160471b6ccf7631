// A long list drawn a window at a time: only the rows near the visible part are in the
// DOM, so a list of ten thousand costs what a list of twenty does. Rows have heights
// known in advance (the list's CSS holds each row to its height).

/** Tops of the rows, and the whole height as the last entry. */
export function rowOffsets<T>(items: readonly T[], height: (item: T) => number): number[] {
  const offsets = new Array<number>(items.length + 1);
  let y = 0;
  for (let i = 0; i < items.length; i++) {
    offsets[i] = y;
    y += height(items[i]);
  }
  offsets[items.length] = y;
  return offsets;
}

/** First index whose offset is above y (offsets ascending). */
function firstAbove(offsets: readonly number[], y: number): number {
  let lo = 0;
  let hi = offsets.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (offsets[mid] > y) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

export interface RowRange {
  start: number;
  end: number; // exclusive
}

/** The rows that overlap the viewport widened by `overscan` pixels on both sides. */
export function visibleRows(offsets: readonly number[], scrollTop: number, viewport: number, overscan: number): RowRange {
  const count = offsets.length - 1;
  if (count <= 0) return { start: 0, end: 0 };
  const top = Math.max(0, scrollTop - overscan);
  const bottom = scrollTop + Math.max(0, viewport) + overscan;
  // The row that contains `top` is the one before the first offset above it.
  const start = Math.min(count - 1, Math.max(0, firstAbove(offsets, top) - 1));
  const end = Math.min(count, Math.max(start + 1, firstAbove(offsets, bottom - 1e-6)));
  return { start, end };
}
