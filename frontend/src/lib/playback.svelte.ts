// The shown session's sound. WebKit's media player takes no custom scheme, so the audio
// element plays the recording a stretch at a time: each stretch is a small WAV file that
// the app's own scheme cuts from the session's audio.wav, handed to the element as a
// blob. Seeking anywhere fetches the stretch there; the page never holds the whole
// recording (two hours are 220 MiB). Times here are the recording's, not the stretch's.

export const SPEEDS = [0.75, 1, 1.1, 1.25, 1.5, 2] as const;
export const SKIP_SECONDS = 5;
export const STRETCH_SECONDS = 60;

/** Where a stretch of a session's sound is. */
export function stretchSource(sessionId: string, from: number, seconds = STRETCH_SECONDS): string {
  return `/session-audio/${encodeURIComponent(sessionId)}?from=${from}&seconds=${seconds}`;
}

interface Stretch {
  start: number;
  seconds: number;
  url: string;
}

type Fetch = (url: string) => Promise<Response>;

function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

export class Playback {
  currentTime = $state(0);
  duration = $state(0);
  playing = $state(false);
  rate = $state(1);
  error = $state('');
  private element: HTMLAudioElement | null = null;
  private sessionId: string | null = null;
  private stretch: Stretch | null = null;
  private ticket = 0;
  private detach: (() => void) | null = null;

  constructor(
    private readonly fetchStretch: Fetch = (url) => fetch(url),
    private readonly blobUrl: (b: Blob) => string = (b) => URL.createObjectURL(b),
    private readonly revoke: (url: string) => void = (url) => URL.revokeObjectURL(url),
  ) {}

  /** A session shown: its sound from the start, paused; the length known so far. */
  open(sessionId: string | null, seconds = 0): void {
    this.ticket++;
    this.sessionId = sessionId;
    this.drop();
    this.currentTime = 0;
    this.duration = seconds;
    this.playing = false;
    this.error = '';
    if (this.element && !this.element.paused) this.element.pause();
  }

  attach(el: HTMLAudioElement): () => void {
    this.detach?.();
    this.element = el;
    const time = () => {
      if (this.stretch) this.currentTime = this.stretch.start + el.currentTime;
    };
    const state = () => (this.playing = !el.paused && !el.ended);
    const ended = () => void this.next();
    const failed = () => {
      this.playing = false;
      if (this.stretch) this.error = 'The audio could not be played.';
    };
    const handlers: [string, () => void][] = [
      ['timeupdate', time],
      ['seeked', time],
      ['play', state],
      ['pause', state],
      ['ended', ended],
      ['error', failed],
    ];
    for (const [e, h] of handlers) el.addEventListener(e, h);
    if (this.stretch) el.src = this.stretch.url;
    this.detach = () => {
      for (const [e, h] of handlers) el.removeEventListener(e, h);
      if (this.element === el) this.element = null;
    };
    return () => {
      this.detach?.();
      this.detach = null;
    };
  }

  toggle(): void {
    const el = this.element;
    if (el && !el.paused) el.pause();
    else void this.play();
  }

  /** Moves to a moment; keeps playing when it was. */
  async seek(seconds: number): Promise<void> {
    const end = this.duration > 0 ? this.duration : Infinity;
    const t = Math.min(Math.max(0, seconds), end);
    this.currentTime = t;
    const el = this.element;
    const s = this.stretch;
    if (el && s && t >= s.start && t < s.start + s.seconds) {
      el.currentTime = t - s.start;
      return;
    }
    const wasPlaying = this.playing;
    if (await this.load(t)) {
      if (wasPlaying) await this.element?.play().catch(() => {});
    }
  }

  skip(delta: number): void {
    void this.seek(this.currentTime + delta);
  }

  /** Plays from a moment (a line's start). */
  async playFrom(seconds: number): Promise<void> {
    await this.seek(seconds);
    await this.play();
  }

  setRate(rate: number): void {
    this.rate = rate;
    if (this.element) {
      this.element.defaultPlaybackRate = rate;
      this.element.playbackRate = rate;
    }
  }

  private async play(): Promise<void> {
    try {
      this.error = '';
      if (!this.stretch && !(await this.load(this.currentTime))) return;
      await this.element?.play();
    } catch (e) {
      this.playing = false;
      this.error = `The audio could not be played: ${errorText(e)}`;
    }
  }

  /** The stretch after the one that ended, playing on; nothing at the recording's end. */
  private async next(): Promise<void> {
    const s = this.stretch;
    if (!s || s.start + s.seconds >= this.duration - 0.01) return;
    if (await this.load(s.start + s.seconds)) await this.element?.play().catch(() => {});
  }

  /** Fetches the stretch holding t and sets the element at t; false when superseded or failed. */
  private async load(t: number): Promise<boolean> {
    const id = this.sessionId;
    const el = this.element;
    if (id === null || !el) return false;
    const ticket = ++this.ticket;
    const start = Math.floor(t / STRETCH_SECONDS) * STRETCH_SECONDS;
    let blob: Blob;
    let total = 0;
    try {
      const reply = await this.fetchStretch(stretchSource(id, start));
      if (!reply.ok) throw new Error(`${reply.status} ${await reply.text()}`);
      total = Number(reply.headers.get('X-Audio-Seconds') ?? 0);
      blob = await reply.blob();
    } catch (e) {
      if (ticket === this.ticket) this.error = `The audio could not be loaded: ${errorText(e)}`;
      return false;
    }
    if (ticket !== this.ticket || this.element !== el) return false;
    if (total > 0) this.duration = total;
    this.drop();
    const seconds = Math.max(0, (blob.size - 44) / 32000);
    this.stretch = { start, seconds, url: this.blobUrl(blob) };
    await new Promise<void>((resolve) => {
      const ready = () => {
        el.removeEventListener('loadedmetadata', ready);
        el.removeEventListener('error', ready);
        resolve();
      };
      el.addEventListener('loadedmetadata', ready);
      el.addEventListener('error', ready);
      el.src = this.stretch!.url;
      el.defaultPlaybackRate = this.rate;
      el.playbackRate = this.rate;
    });
    if (ticket !== this.ticket) return false;
    el.currentTime = Math.max(0, t - start);
    this.currentTime = t;
    return true;
  }

  private drop(): void {
    if (this.stretch) this.revoke(this.stretch.url);
    this.stretch = null;
  }
}
