// The Record view's offer when another program uses the microphone: shown while nothing
// records, answered with Record, Ignore or "Always ignore <program>", gone when the
// program lets go; and the count down of a recording that follows a meeting, which a
// click keeps recording.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { FakeShell, advance, deferred, runtimeError, settle } from '../../test/fake-shell';
import RecordView from '../RecordView.svelte';

const IDLE = { recording: false, sessionId: '', startedAt: '', duration: 0, audioLevel: 0 };
const RUNNING = { recording: true, sessionId: 'S1', startedAt: '2025-03-01T14:05:09+01:00', duration: 0, audioLevel: 0 };
const NO_MEETING = { offer: '', following: '', sessionId: '', stopping: false, stopsIn: 0 };

const offerText = () => screen.queryByTestId('meeting-offer')?.querySelector('.text')?.textContent?.trim() ?? null;
const endingText = () => screen.queryByTestId('meeting-ending')?.querySelector('.text')?.textContent?.trim() ?? null;
const click = (id: string) => fireEvent.click(screen.getByTestId(id));

let shell: FakeShell;
let backEnd: Record<string, unknown>;
let meeting: Record<string, unknown>;

async function build() {
  render(RecordView);
  await settle();
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'setTimeout', 'clearTimeout', 'Date'] });
  backEnd = IDLE;
  meeting = NO_MEETING;
  shell = new FakeShell()
    .handle('RecordingService.GetState', () => backEnd)
    .handle('RecordingService.GetTranscript', () => [])
    .handle('SessionService.GetSession', () => null)
    .handle('MeetingService.GetMeetingState', () => meeting)
    .handle('MeetingService.RecordOffer', () => 'S1')
    .handle('MeetingService.IgnoreOffer', () => null)
    .handle('MeetingService.KeepRecording', () => null);
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
  delete window.vesko;
});

describe('the offer', () => {
  it('names the program with its three answers, and goes when the program lets go', async () => {
    await build();
    expect(offerText()).toBeNull();
    shell.emit('meeting:detected', { app: 'Zoom' });
    expect(offerText()).toBe('Zoom is using the microphone');
    expect(screen.getByTestId('meeting-record').textContent).toBe('Record');
    expect(screen.getByTestId('meeting-ignore').textContent).toBe('Ignore');
    expect(screen.getByTestId('meeting-always-ignore').textContent).toBe('Always ignore Zoom');
    shell.emit('meeting:offer-ended', { app: 'Firefox' });
    expect(offerText()).toBe('Zoom is using the microphone');
    shell.emit('meeting:offer-ended', { app: 'Zoom' });
    expect(offerText()).toBeNull();
  });

  it('a view built while an offer stands shows it', async () => {
    meeting = { ...NO_MEETING, offer: 'Zoom' };
    await build();
    expect(offerText()).toBe('Zoom is using the microphone');
  });

  it.each([
    { answer: 'meeting-record', method: 'MeetingService.RecordOffer', args: ['Zoom'] },
    { answer: 'meeting-ignore', method: 'MeetingService.IgnoreOffer', args: ['Zoom', false] },
    { answer: 'meeting-always-ignore', method: 'MeetingService.IgnoreOffer', args: ['Zoom', true] },
  ])('$answer asks the back end once and the offer goes', async ({ answer, method, args }) => {
    const reply = deferred<unknown>();
    shell.handle(method, () => reply.promise);
    await build();
    shell.emit('meeting:detected', { app: 'Zoom' });
    await click(answer);
    await click(answer);
    expect(shell.callsOf(method)).toEqual([args]);
    reply.resolve(method.endsWith('RecordOffer') ? 'S1' : null);
    await settle();
    expect(offerText()).toBeNull();
  });

  it('a failed Record says why and the offer stays', async () => {
    shell.handle('MeetingService.RecordOffer', () => Promise.reject(runtimeError('failed to load ASR model: no model')));
    await build();
    shell.emit('meeting:detected', { app: 'Zoom' });
    await click('meeting-record');
    await settle();
    expect(screen.getByTestId('meeting-error').textContent).toBe('Failed to start recording: failed to load ASR model: no model');
    expect(offerText()).toBe('Zoom is using the microphone');
  });

  it('is not shown while a recording runs', async () => {
    backEnd = RUNNING;
    await build();
    await advance(500);
    shell.emit('meeting:detected', { app: 'Zoom' });
    expect(offerText()).toBeNull();
  });
});

describe('the end of a meeting', () => {
  beforeEach(() => {
    backEnd = RUNNING;
  });

  it('counts down from the grace, a click keeps recording', async () => {
    await build();
    await advance(500);
    shell.emit('meeting:ending', { app: 'Zoom', sessionId: 'S1', seconds: 30 });
    expect(endingText()).toBe('Zoom closed the microphone. Recording stops in 30 s.');
    await advance(10000);
    expect(endingText()).toBe('Zoom closed the microphone. Recording stops in 20 s.');
    await click('meeting-keep');
    await settle();
    expect(shell.callsOf('MeetingService.KeepRecording')).toEqual([[]]);
    expect(endingText()).toBeNull();
    expect(screen.getByTestId('status').dataset.status).toBe('recording');
  });

  it('the program coming back ends the count down; the stop says why', async () => {
    await build();
    await advance(500);
    shell.emit('meeting:ending', { app: 'Zoom', sessionId: 'S1', seconds: 30 });
    shell.emit('meeting:ending-cancelled', { app: 'Zoom', sessionId: 'S1' });
    expect(endingText()).toBeNull();
    shell.emit('meeting:ending', { app: 'Zoom', sessionId: 'S1', seconds: 30 });
    backEnd = IDLE;
    shell.emit('recording:stopped', { sessionId: 'S1', reason: 'Recording stopped: Zoom closed the microphone' });
    await settle();
    expect(endingText()).toBeNull();
    expect(screen.getByTestId('stop-reason').textContent).toBe('Recording stopped: Zoom closed the microphone');
    expect(screen.getByTestId('status').dataset.status).not.toBe('error');
  });

  it('a view built during the count down shows what is left', async () => {
    meeting = { offer: '', following: 'Zoom', sessionId: 'S1', stopping: true, stopsIn: 12.4 };
    await build();
    await advance(500);
    expect(endingText()).toBe('Zoom closed the microphone. Recording stops in 12 s.');
  });
});
