// The shown session's sound. WebKit's media player takes no custom scheme, so the audio
// element plays the recording a stretch at a time: each stretch is a small WAV file that
// the app's own scheme cuts from the session's audio.wav, handed to the element as a
// blob. Seeking anywhere fetches the stretch there, and while a stretch plays the next
// is fetched, so the sound passes from one to the next without waiting; the page holds
// at most those two, never the whole recording (two hours are 220 MiB). Times here are
// the recording's, not the stretch's.

export const SPEEDS = [0.75, 1, 1.1, 1.25, 1.5, 2] as const;
export const SKIP_SECONDS = 5;
export const STRETCH_SECONDS = 60;

/** Where a stretch of a session's sound is. */
export function stretchSource(sessionId: string, from: number, seconds = STRETCH_SECONDS): string {
  return `/session-audio/${encodeURIComponent(sessionId)}?from=${from}&seconds=${seconds}`;
}

// Inputs that take typed text; a range, a button or a box keeps no use for Space.
const TEXT_INPUTS = new Set(['text', 'search', 'email', 'url', 'tel', 'password', 'number', 'date', 'time', 'datetime-local', 'month', 'week']);

/**
 * Whether Space on this element plays and pauses: anywhere but where it types (a text
 * field) or opens a list (a select).
 */
export function spaceToggles(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el || typeof el.tagName !== 'string') return true;
  if (el.isContentEditable || el.tagName === 'TEXTAREA' || el.tagName === 'SELECT') return false;
  return el.tagName !== 'INPUT' || !TEXT_INPUTS.has((el as HTMLInputElement).type);
}

interface Stretch {
  start: number;
  seconds: number;
  url: string;
}

/** The stretch after the one on the element, fetched while that one plays. */
interface Ahead {
  start: number;
  ready: Promise<Stretch | null>;
  dropped: boolean;
}

type Fetch = (url: string) => Promise<Response>;

function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

const stretchStart = (t: number) => Math.floor(t / STRETCH_SECONDS) * STRETCH_SECONDS;

export class Playback {
  currentTime = $state(0);
  duration = $state(0);
  playing = $state(false);
  rate = $state(1);
  error = $state('');
  private element: HTMLAudioElement | null = null;
  private sessionId: string | null = null;
  // At most two stretches are held: the one on the element and the one after it.
  private stretch: Stretch | null = null;
  private ahead: Ahead | null = null;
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
    // The element pauses at the end of each stretch; the sound goes on into the next.
    const state = () => {
      if (el.ended && this.hasNext()) return;
      this.playing = !el.paused && !el.ended;
    };
    const ended = () => void this.next();
    const failed = () => {
      this.playing = false;
      if (this.stretch) this.error = 'The audio could not be played.';
    };
    const handlers: [string, () => void][] = [
      ['timeupdate', time],
      ['seeked', time],
      ['play', state],
      ['playing', state],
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
    else if (this.playing) this.playing = false; // between two stretches: stays paused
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

  /** The stretches held now, for checking that memory stays bounded. */
  get held(): number {
    return (this.stretch ? 1 : 0) + (this.ahead ? 1 : 0);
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

  private hasNext(): boolean {
    const s = this.stretch;
    return s !== null && s.start + s.seconds < this.duration - 0.01;
  }

  /** The stretch after the one that ended, playing on; nothing at the recording's end. */
  private async next(): Promise<void> {
    const s = this.stretch;
    if (!s || !this.hasNext()) {
      this.playing = false;
      return;
    }
    // Paused by the user at the very end of the stretch: the next waits at its start.
    const goOn = this.playing;
    const el = this.element;
    if ((await this.load(s.start + s.seconds)) && goOn && this.playing) {
      await el?.play().catch(() => {});
    } else if (this.element === el && el?.paused) {
      this.playing = false;
    }
  }

  /** Fetches a stretch; null when it failed (said unless quiet: a stretch fetched ahead is fetched again when due). */
  private async fetchAt(id: string, start: number, ticket: number, quiet: boolean): Promise<Stretch | null> {
    try {
      const reply = await this.fetchStretch(stretchSource(id, start));
      if (!reply.ok) throw new Error(`${reply.status} ${await reply.text()}`);
      const total = Number(reply.headers.get('X-Audio-Seconds') ?? 0);
      const blob = await reply.blob();
      if (!quiet && ticket !== this.ticket) return null; // superseded: never made a URL
      if (total > 0 && id === this.sessionId) this.duration = total;
      return { start, seconds: Math.max(0, (blob.size - 44) / 32000), url: this.blobUrl(blob) };
    } catch (e) {
      if (!quiet && ticket === this.ticket) this.error = `The audio could not be loaded: ${errorText(e)}`;
      return null;
    }
  }

  /** Starts fetching the stretch after the one on the element. */
  private fetchAhead(): void {
    const id = this.sessionId;
    const s = this.stretch;
    if (id === null || !s || !this.hasNext()) return;
    const start = s.start + s.seconds;
    const ahead: Ahead = { start, dropped: false, ready: Promise.resolve(null) };
    ahead.ready = this.fetchAt(id, start, 0, true).then((got) => {
      if (got && ahead.dropped) {
        this.revoke(got.url);
        return null;
      }
      return got;
    });
    this.ahead = ahead;
  }

  /** The stretch holding t: the one fetched ahead when it is that one, else fetched now. */
  private async take(id: string, start: number, ticket: number): Promise<Stretch | null> {
    const ahead = this.ahead;
    this.ahead = null;
    if (ahead && ahead.start === start) {
      const got = await ahead.ready;
      if (got) return got;
    } else if (ahead) {
      ahead.dropped = true;
      void ahead.ready.then((got) => got && this.revoke(got.url));
    }
    return this.fetchAt(id, start, ticket, false);
  }

  /** Sets the element at t in the stretch that holds it; false when superseded or failed. */
  private async load(t: number): Promise<boolean> {
    const id = this.sessionId;
    const el = this.element;
    if (id === null || !el) return false;
    const ticket = ++this.ticket;
    const got = await this.take(id, stretchStart(t), ticket);
    if (!got) return false;
    if (ticket !== this.ticket || this.element !== el) {
      this.revoke(got.url);
      return false;
    }
    if (this.stretch) this.revoke(this.stretch.url);
    this.stretch = got;
    await new Promise<void>((resolve) => {
      const ready = () => {
        el.removeEventListener('loadedmetadata', ready);
        el.removeEventListener('error', ready);
        resolve();
      };
      el.addEventListener('loadedmetadata', ready);
      el.addEventListener('error', ready);
      el.src = got.url;
      el.defaultPlaybackRate = this.rate;
      el.playbackRate = this.rate;
    });
    if (ticket !== this.ticket) return false;
    el.currentTime = Math.max(0, t - got.start);
    this.currentTime = t;
    this.fetchAhead();
    return true;
  }

  private drop(): void {
    if (this.stretch) this.revoke(this.stretch.url);
    this.stretch = null;
    const ahead = this.ahead;
    this.ahead = null;
    if (ahead) {
      ahead.dropped = true;
      void ahead.ready.then((got) => got && this.revoke(got.url));
    }
  }
}
