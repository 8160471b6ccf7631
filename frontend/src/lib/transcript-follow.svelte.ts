// The line being heard kept in view in the pane that scrolls, until the user scrolls it
// away (wheel, scroll bar, keys: whatever moves the pane). Following resumes when the
// user comes back: a line's time clicked, play pressed, or the line scrolled into view.

/** What of the pane and a line the follower needs; the DOM's elements give it. */
export interface Box {
  getBoundingClientRect(): { top: number; bottom: number };
}
export interface Scroller extends Box {
  scrollTop: number;
}
export interface Line extends Box {
  scrollIntoView(options: ScrollIntoViewOptions): void;
}

// The pane's bottom is under its sticky actions bar; a line there is not in view.
export const COVERED_BOTTOM = 72;

function inView(pane: Box, line: Box): boolean {
  const p = pane.getBoundingClientRect();
  const l = line.getBoundingClientRect();
  return l.top >= p.top && l.bottom <= p.bottom - COVERED_BOTTOM;
}

export class LineFollower {
  following = $state(true);
  // Where the last scroll of our own left the pane: a scroll event finding it there is ours.
  private ownTop: number | null = null;

  constructor(
    private readonly pane: () => Scroller | null,
    private readonly line: (index: number) => Line | null,
  ) {}

  /** Brings the line into view while following. */
  show(index: number): void {
    const pane = this.pane();
    const line = index < 0 ? null : this.line(index);
    if (!this.following || !pane || !line || inView(pane, line)) return;
    line.scrollIntoView({ block: 'nearest' });
    this.ownTop = pane.scrollTop;
  }

  /** The pane scrolled: unless it was our own scroll, following holds while the line is in view. */
  scrolled(index: number): void {
    const pane = this.pane();
    if (!pane) return;
    const own = this.ownTop !== null && pane.scrollTop === this.ownTop;
    this.ownTop = null;
    if (own) return;
    const line = index < 0 ? null : this.line(index);
    this.following = line !== null && inView(pane, line);
  }

  resume(): void {
    this.following = true;
  }
}
