// Following the line heard in a pane that scrolls: its own scrolls are told apart from
// the user's, a user's scroll away stops it for good, and coming back starts it again.
import { describe, expect, it } from 'vitest';
import { COVERED_BOTTOM, LineFollower } from './transcript-follow.svelte';

const ROW = 20;
const HEIGHT = 200;

/** A pane of rows ROW high, HEIGHT tall; a row's place moves with scrollTop. */
function setup(rows = 50) {
  const pane = { scrollTop: 0, getBoundingClientRect: () => ({ top: 0, bottom: HEIGHT }) };
  const shown: number[] = [];
  const line = (i: number) => ({
    getBoundingClientRect: () => ({ top: i * ROW - pane.scrollTop, bottom: (i + 1) * ROW - pane.scrollTop }),
    scrollIntoView: () => {
      shown.push(i);
      pane.scrollTop = Math.max(0, (i + 1) * ROW - (HEIGHT - COVERED_BOTTOM));
    },
  });
  const follower = new LineFollower(
    () => pane,
    (i) => (i < rows ? line(i) : null),
  );
  return { pane, follower, shown };
}

describe('LineFollower', () => {
  it('brings a line out of view into it, and leaves one in view alone', () => {
    const { follower, shown } = setup();
    follower.show(2);
    follower.show(20);
    follower.show(-1);
    expect(shown).toEqual([20]);
  });

  it('its own scroll is not the user\'s; the user\'s scroll away stops it until they come back', () => {
    const { pane, follower, shown } = setup();
    follower.show(20);
    follower.scrolled(20); // the event of its own scroll
    expect(follower.following).toBe(true);

    // The user scrolls a little: the line is still in view, following holds.
    pane.scrollTop += 10;
    follower.scrolled(20);
    expect(follower.following).toBe(true);

    // Then away: no more following, however long the sound plays on.
    pane.scrollTop = 800;
    follower.scrolled(21);
    expect(follower.following).toBe(false);
    follower.show(22);
    follower.show(30);
    expect(shown).toEqual([20]);

    // Scrolled back to the line heard: following again.
    pane.scrollTop = 22 * ROW;
    follower.scrolled(23);
    expect(follower.following).toBe(true);
    follower.show(30);
    expect(shown).toEqual([20, 30]);
  });

  it('resumes when the user plays a line or presses play', () => {
    const { pane, follower, shown } = setup();
    pane.scrollTop = 600;
    follower.scrolled(1);
    expect(follower.following).toBe(false);
    follower.resume();
    follower.show(1);
    expect(shown).toEqual([1]);
  });

  it('a scroll while nothing is heard stops following too', () => {
    const { pane, follower } = setup();
    pane.scrollTop = 100;
    follower.scrolled(-1);
    expect(follower.following).toBe(false);
  });
});
