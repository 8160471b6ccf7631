// The player of a saved session against a fake scheme and a fake audio element: it
// plays the recording in stretches, each fetched where the sound is wanted and the next
// fetched ahead, goes on into the next stretch at the end of one without a pause showing,
// holds no more than two stretches, lets the latest seek win, and says what failed.
import { describe, expect, it } from 'vitest';
import { Playback, STRETCH_SECONDS } from './playback.svelte';

/** What the page needs of an audio element; events are fired by the test. */
class FakeAudio extends EventTarget {
  paused = true;
  ended = false;
  currentTime = 0;
  playbackRate = 1;
  defaultPlaybackRate = 1;
  private url = '';
  get src() {
    return this.url;
  }
  set src(u: string) {
    this.url = u;
    this.currentTime = 0;
    this.ended = false;
    queueMicrotask(() => this.dispatchEvent(new Event('loadedmetadata')));
  }
  async play() {
    this.paused = false;
    this.dispatchEvent(new Event('play'));
  }
  pause() {
    this.paused = true;
    this.dispatchEvent(new Event('pause'));
  }
  /** The end of the stretch, as the element reaches it: paused, then ended. */
  finish() {
    this.ended = true;
    this.pause();
    this.dispatchEvent(new Event('ended'));
  }
}

const settle = () => new Promise((r) => setTimeout(r, 0));

function stretchReply(seconds: number, total: number): Response {
  return new Response(new Uint8Array(44 + seconds * 32000), { headers: { 'X-Audio-Seconds': String(total) } });
}

function setup(total = 150, fail: (url: string) => Response | null = () => null) {
  const asked: string[] = [];
  const revoked: string[] = [];
  let blobs = 0;
  const playback = new Playback(
    async (url) => {
      asked.push(url);
      const from = Number(new URL(url, 'app://localhost').searchParams.get('from'));
      return fail(url) ?? stretchReply(Math.min(STRETCH_SECONDS, total - from), total);
    },
    () => `blob:${++blobs}`,
    (u) => revoked.push(u),
  );
  const audio = new FakeAudio();
  playback.attach(audio as unknown as HTMLAudioElement);
  playback.open('s1', total);
  return { playback, audio, asked, revoked, made: () => blobs };
}

describe('Playback', () => {
  it('plays a line from its start out of the stretch that holds it, in the recording\'s time', async () => {
    const { playback, audio, asked } = setup();
    await playback.playFrom(75);
    // The stretch after it is fetched ahead.
    expect(asked).toEqual(['/session-audio/s1?from=60&seconds=60', '/session-audio/s1?from=120&seconds=60']);
    expect(audio.currentTime).toBe(15);
    expect(audio.paused).toBe(false);
    expect(playback.duration).toBe(150);
    audio.currentTime = 20;
    audio.dispatchEvent(new Event('timeupdate'));
    expect(playback.currentTime).toBe(80);
    // Within the stretch: no fetch, the element moves.
    await playback.seek(61);
    expect(asked.length).toBe(2);
    expect(audio.currentTime).toBe(1);
  });

  it('goes on into the stretch fetched ahead without a pause showing, and stops at the recording\'s end', async () => {
    const { playback, audio, asked, revoked } = setup(150);
    await playback.playFrom(0);
    await settle();
    expect(asked).toEqual(['/session-audio/s1?from=0&seconds=60', '/session-audio/s1?from=60&seconds=60']);
    const shown: boolean[] = [];
    for (const e of ['play', 'pause', 'ended']) audio.addEventListener(e, () => shown.push(playback.playing));
    audio.finish();
    await settle();
    expect(asked.length).toBe(3); // no fetch at the handover: only the one after, ahead again
    expect(asked.at(-1)).toBe('/session-audio/s1?from=120&seconds=60');
    expect(audio.src).toBe('blob:2');
    expect(audio.paused).toBe(false);
    expect(shown.every(Boolean)).toBe(true);
    expect(revoked).toEqual(['blob:1']);
    audio.finish();
    await settle();
    expect(audio.src).toBe('blob:3');
    // The last stretch: nothing after it, and its end is the end.
    audio.finish();
    await settle();
    expect(asked.length).toBe(3);
    expect(playback.playing).toBe(false);
  });

  it('holds at most the stretch playing and the next; a stretch fetched ahead and not wanted is let go', async () => {
    const { playback, asked, revoked, made } = setup(7200);
    await playback.playFrom(30);
    for (const t of [6600, 6700, 100, 130, 3000]) {
      await playback.seek(t);
      await settle();
      expect(playback.held).toBe(2);
      expect(made() - revoked.length).toBe(2); // every other stretch's URL was revoked
    }
    // 130 was in the stretch fetched ahead of 100's.
    expect(asked.filter((u) => u.includes('from=120&')).length).toBe(1);
  });

  it('a pause in the handover keeps the next stretch paused at its start', async () => {
    const { playback, audio } = setup(150);
    await playback.playFrom(50);
    await settle();
    audio.ended = true;
    audio.paused = true;
    audio.dispatchEvent(new Event('pause'));
    expect(playback.playing).toBe(true);
    playback.toggle(); // the user pauses just then
    audio.dispatchEvent(new Event('ended'));
    await settle();
    expect(audio.src).toBe('blob:2');
    expect(audio.paused).toBe(true);
    expect(playback.playing).toBe(false);
    expect(playback.currentTime).toBe(60);
  });

  it('a seek made while another stretch loads wins; a speed holds across stretches', async () => {
    const { playback, audio, asked } = setup();
    playback.setRate(1.25);
    const first = playback.seek(10);
    const second = playback.seek(130);
    await Promise.all([first, second]);
    expect(asked).toEqual(['/session-audio/s1?from=0&seconds=60', '/session-audio/s1?from=120&seconds=60']);
    expect(audio.src).toBe('blob:1'); // the superseded stretch never reached the element
    expect(audio.currentTime).toBe(10);
    expect(playback.currentTime).toBe(130);
    expect(audio.playbackRate).toBe(1.25);
  });

  it('a stretch the scheme refuses is said, and nothing plays', async () => {
    const { playback, audio } = setup(150, () => new Response('no audio: not a recording of this program', { status: 404 }));
    await playback.playFrom(5);
    expect(playback.error).toBe('The audio could not be loaded: 404 no audio: not a recording of this program');
    expect(audio.paused).toBe(true);
  });
});
