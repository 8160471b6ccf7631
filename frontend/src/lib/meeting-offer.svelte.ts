// The Record view's part in meetings: the back end's MeetingService notices another
// program opening a microphone and offers to record it; a recording started from the
// offer stops by itself once that program has let go for the grace, counted down here
// (a click keeps it recording). The back end decides; this shows what it said.

import { call, on } from './bridge';
import { failureMessage } from './record';

const TAG = '[RecordView]';

export interface Ending {
  app: string;
  sessionId: string;
  /** Whole seconds until the recording stops. */
  left: number;
}

function text(data: unknown, key: string): string {
  const v = data && typeof data === 'object' ? (data as Record<string, unknown>)[key] : undefined;
  return typeof v === 'string' ? v : '';
}

function seconds(data: unknown, key: string): number {
  const v = data && typeof data === 'object' ? (data as Record<string, unknown>)[key] : undefined;
  return typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : 0;
}

export class MeetingOffer {
  /** The program offered; "" when no offer stands. */
  offer = $state('');
  ending = $state.raw<Ending | null>(null);
  /** An answer to the offer is under way. */
  isBusy = $state(false);
  error = $state('');

  private endsAt = 0;
  private timer: ReturnType<typeof setInterval> | null = null;
  private unsubscribe: (() => void)[] = [];
  private discarded = false;

  /** Subscribes first, then asks, so nothing said between the two is missed. */
  mount(): void {
    this.unsubscribe = [
      on('meeting:detected', (d) => {
        this.offer = text(d, 'app');
        this.error = '';
      }),
      on('meeting:offer-ended', (d) => {
        if (text(d, 'app') === this.offer) this.offer = '';
      }),
      on('meeting:ending', (d) => this.startCountdown(text(d, 'app'), text(d, 'sessionId'), seconds(d, 'seconds'))),
      on('meeting:ending-cancelled', (d) => {
        if (this.ending && text(d, 'sessionId') === this.ending.sessionId) this.stopCountdown();
      }),
      on('recording:started', () => {
        this.offer = '';
      }),
      on('recording:stopped', () => this.stopCountdown()),
    ];
    void this.showBackEndState();
  }

  destroy(): void {
    this.discarded = true;
    for (const off of this.unsubscribe) off();
    this.unsubscribe = [];
    this.stopCountdown();
  }

  async record(): Promise<void> {
    await this.answer('RecordOffer', [this.offer], 'Failed to start recording');
  }

  /** "Ignore" remembers nothing; "Always ignore <program>" puts it on the ignore list. */
  async ignore(always: boolean): Promise<void> {
    await this.answer('IgnoreOffer', [this.offer, always], `Failed to ignore ${this.offer}`);
  }

  /** The recording goes on after its program let go. */
  async keep(): Promise<void> {
    const was = this.ending;
    this.stopCountdown();
    try {
      await call('MeetingService', 'KeepRecording');
    } catch (e) {
      console.error(`${TAG} Failed to keep recording:`, e);
      if (was && !this.discarded) this.error = `Failed to keep recording: ${failureMessage(e)}`;
    }
  }

  private async answer(method: string, args: unknown[], failure: string): Promise<void> {
    if (this.isBusy || this.offer === '') return;
    const app = this.offer;
    this.isBusy = true;
    this.error = '';
    try {
      await call('MeetingService', method, ...args);
      if (this.offer === app) this.offer = '';
    } catch (e) {
      this.error = `${failure}: ${failureMessage(e)}`;
      console.error(`${TAG} ${failure}:`, e);
    } finally {
      this.isBusy = false;
    }
  }

  private async showBackEndState(): Promise<void> {
    try {
      const s = (await call<Record<string, unknown>>('MeetingService', 'GetMeetingState')) ?? {};
      if (this.discarded) return;
      if (this.offer === '' && text(s, 'offer') !== '') this.offer = text(s, 'offer');
      if (!this.ending && s.stopping === true) {
        this.startCountdown(text(s, 'following'), text(s, 'sessionId'), seconds(s, 'stopsIn'));
      }
    } catch (e) {
      console.warn(`${TAG} Could not ask for a meeting offer:`, e);
    }
  }

  private startCountdown(app: string, sessionId: string, secs: number): void {
    this.stopCountdown();
    if (this.discarded) return;
    this.endsAt = Date.now() + secs * 1000;
    this.ending = { app, sessionId, left: Math.ceil(secs) };
    this.timer = setInterval(() => {
      if (!this.ending) return;
      this.ending = { ...this.ending, left: Math.max(0, Math.ceil((this.endsAt - Date.now()) / 1000)) };
    }, 250);
  }

  private stopCountdown(): void {
    if (this.timer) clearInterval(this.timer);
    this.timer = null;
    this.ending = null;
  }
}
