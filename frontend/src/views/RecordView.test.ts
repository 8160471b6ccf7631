// The Record view against a stand-in shell: it shows what the back end's recording does
// whoever started it (its button, the shortcut, the tray), polls only the recording's
// state while it runs, and takes title, summary, tags and speakers of a stopped recording
// from the back end's events; the speech model download it waits for.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { FakeShell, advance, deferred, runtimeError, settle } from '../test/fake-shell';
import RecordView from './RecordView.svelte';
import { forgetFailedDownloads } from '../lib/speech-choice.svelte';

const segment = (text: string, speakerId?: string, startTime = 0) =>
  speakerId === undefined ? { text, startTime, endTime: startTime + 1 } : { text, startTime, endTime: startTime + 1, speakerId };

function session(over: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    id: 'S1',
    title: '',
    summary: '',
    tags: [],
    language: 'auto',
    createdAt: '2025-03-01T14:05:09+01:00',
    updatedAt: '2025-03-01T14:05:19+01:00',
    duration: 10,
    audioPath: '',
    segments: [segment('Hello there.')],
    ...over,
  };
}

const IDLE = { recording: false, sessionId: '', startedAt: '', duration: 0, audioLevel: 0 };
const running = (over: Record<string, unknown> = {}) => ({
  recording: true,
  sessionId: 'S1',
  startedAt: '2025-03-01T14:05:09+01:00',
  duration: 0,
  audioLevel: 0,
  ...over,
});

const button = () => screen.getByTestId('record-button') as HTMLButtonElement;
const status = () => screen.getByTestId('status');
const statusText = () => status().textContent?.trim();
const lines = () => Array.from(screen.getByTestId('transcript').querySelectorAll('.line')).map((l) => l.textContent);
const resultTitle = () => screen.queryByTestId('result-title')?.textContent ?? null;

async function click() {
  await fireEvent.click(button());
  await settle();
}

let shell: FakeShell;
// What RecordingService.GetState answers; the stand-in Start and Stop change it as the back end would.
let backEnd: Record<string, unknown>;

beforeEach(() => {
  forgetFailedDownloads();
  vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'setTimeout', 'clearTimeout'] });
  backEnd = IDLE;
  shell = new FakeShell()
    .handle('RecordingService.GetState', () => backEnd)
    .handle('RecordingService.Start', () => {
      backEnd = running();
      return 'S1';
    })
    .handle('RecordingService.GetTranscript', () => [])
    .handle('RecordingService.Stop', () => {
      backEnd = IDLE;
      return session();
    })
    .handle('SessionService.GetSession', () => session());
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

/** Shell calls other than the recording state's polls and the reads made when built (meeting offer, speech model). */
/** The view's one read of the preferred speech model, when it is built. */
const SPEECH_READS = ['PreferencesService.GetPreferences', 'ModelManager.ListAvailableModels'];
const withoutSpeechReads = (methods: string[]) => methods.filter((m) => !SPEECH_READS.includes(m));
const nonPollCalls = () =>
  withoutSpeechReads(shell.methods()).filter(
    (m) => m !== 'RecordingService.GetState' && m !== 'MeetingService.GetMeetingState',
  );

describe('RecordView when built', () => {
  it('is idle with the ready status, the language list and the empty-transcript hint', async () => {
    render(RecordView);
    await settle();
    expect(button().getAttribute('aria-pressed')).toBe('false');
    expect(button().disabled).toBe(false);
    expect(statusText()).toBe('Ready to record');
    const select = screen.getByTestId('language-select') as HTMLSelectElement;
    expect(select.value).toBe('auto');
    expect(Array.from(select.options).map((o) => `${o.textContent}=${o.value}`)).toEqual([
      'Auto-detect=auto',
      'English=en',
      'German=de',
      'French=fr',
      'Spanish=es',
      'Dutch=nl',
      'Japanese=ja',
      'Chinese=zh',
      'Korean=ko',
      'Portuguese=pt',
      'Russian=ru',
    ]);
    expect(screen.getByTestId('transcript').textContent).toContain('Click the microphone to start recording.');
    expect(screen.getByTestId('transcript').textContent).toContain('Speech will be transcribed locally using AI.');
    expect(screen.queryByTestId('level-bar')).toBeNull();
    expect(screen.queryByTestId('result-card')).toBeNull();
    expect(withoutSpeechReads(shell.methods())).toEqual(['RecordingService.GetState', 'MeetingService.GetMeetingState']);
    expect(shell.methods().filter((m) => SPEECH_READS.includes(m)).sort()).toEqual([...SPEECH_READS].sort());
    // recording:started/stopped, asr:segment/partial, three diarization events, four
    // generation events, model:download-progress and the two sound warnings' events; and
    // the meeting offer's four events and recording:started/stopped.
    expect(shell.subscriptions()).toBe(20);
    await advance(2000);
    expect(withoutSpeechReads(shell.methods())).toEqual(['RecordingService.GetState', 'MeetingService.GetMeetingState']);
  });

  it('opened while a recording runs (the shortcut started it): shows it with one read of the transcript, then appends events', async () => {
    backEnd = running({ sessionId: 'S7', duration: 65.9, audioLevel: 0.5 });
    shell.handle('RecordingService.GetTranscript', () => [segment('said before', undefined, 0), segment('and this', undefined, 1)]);
    render(RecordView);
    await settle();
    expect(button().getAttribute('aria-pressed')).toBe('true');
    // Shown at once, not half a second later.
    expect(screen.getByTestId('duration').textContent).toBe('01:05');
    expect(screen.getByTestId('level-bar').style.width).toBe('50%');
    expect(lines()).toEqual(['said before', 'and this']);

    shell.emit('asr:segment', segment('said now', undefined, 2));
    shell.emit('asr:partial', { text: 'still' });
    expect(lines()).toEqual(['said before', 'and this', 'said now']);
    expect(screen.getByTestId('partial-line').textContent).toBe('still');
    await advance(2000);
    expect(shell.callsOf('RecordingService.GetTranscript')).toHaveLength(1);
    expect(lines()).toEqual(['said before', 'and this', 'said now']);

    await click();
    expect(shell.callsOf('RecordingService.Stop')).toEqual([[]]);
    expect(button().getAttribute('aria-pressed')).toBe('false');
  });

  it('segment events that overtake the read of the transcript are neither lost nor doubled', async () => {
    backEnd = running();
    const read = deferred<unknown>();
    shell.handle('RecordingService.GetTranscript', () => read.promise);
    render(RecordView);
    await settle();
    // One event the read will hold, one it will not.
    shell.emit('asr:segment', segment('two', undefined, 1));
    shell.emit('asr:segment', segment('three', undefined, 2));
    expect(lines()).toEqual(['two', 'three']);
    read.resolve([segment('one', undefined, 0), segment('two', undefined, 1)]);
    await settle();
    expect(lines()).toEqual(['one', 'two', 'three']);
  });

  it('a failing question leaves it idle; an answer after a click or a discard changes nothing', async () => {
    shell.handle('RecordingService.GetState', () => Promise.reject(runtimeError('boom')));
    render(RecordView);
    await settle();
    expect(statusText()).toBe('Ready to record');
    expect(console.warn).toHaveBeenCalled();
    cleanup();

    // The user starts a recording before the answer comes: the user's recording is shown.
    const answer = deferred<unknown>();
    let first = true;
    shell.handle('RecordingService.GetState', () => (first ? ((first = false), answer.promise) : backEnd));
    render(RecordView);
    await click();
    answer.resolve(running({ sessionId: 'S0' }));
    await settle();
    expect(shell.callsOf('RecordingService.Start')).toEqual([['auto']]);
    expect(shell.callsOf('RecordingService.GetTranscript')).toHaveLength(0);
    const polls = shell.callsOf('RecordingService.GetState').length;
    await advance(500);
    expect(shell.callsOf('RecordingService.GetState')).toHaveLength(polls + 1);
    cleanup();

    const late = deferred<unknown>();
    shell.handle('RecordingService.GetState', () => late.promise);
    const { unmount } = render(RecordView);
    unmount();
    late.resolve(running());
    await advance(1000);
    expect(shell.callsOf('RecordingService.GetTranscript')).toHaveLength(0);
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe('a recording started and stopped elsewhere', () => {
  it('"recording:started" shows it running at once; "recording:stopped" shows the stopped session as the result', async () => {
    render(RecordView);
    await settle();
    backEnd = running({ sessionId: 'S2' });
    shell.emit('recording:started', { sessionId: 'S2' });
    expect(button().getAttribute('aria-pressed')).toBe('true');
    expect(status().dataset.status).toBe('recording');
    expect(screen.getByTestId('transcript').textContent?.trim()).toBe('Listening...');
    shell.emit('asr:segment', segment('from the shortcut'));
    expect(lines()).toEqual(['from the shortcut']);
    backEnd = running({ sessionId: 'S2', duration: 3 });
    await advance(500);
    expect(screen.getByTestId('duration').textContent).toBe('00:03');

    shell.handle('SessionService.GetSession', (id) =>
      session({ id, title: 'Shortcut memo', segments: [segment('from the shortcut'), segment('and the end')] }),
    );
    backEnd = IDLE;
    shell.emit('recording:stopped', { sessionId: 'S2' });
    await settle();
    expect(button().getAttribute('aria-pressed')).toBe('false');
    expect(statusText()).toBe('Ready to record');
    expect(shell.callsOf('SessionService.GetSession')).toEqual([['S2']]);
    expect(resultTitle()).toBe('Shortcut memo');
    expect(lines()).toEqual(['from the shortcut', 'and the end']);
    // Nothing stopped it from here, and nothing polls any more.
    expect(shell.callsOf('RecordingService.Stop')).toHaveLength(0);
    const polls = shell.callsOf('RecordingService.GetState').length;
    await advance(2000);
    expect(shell.callsOf('RecordingService.GetState')).toHaveLength(polls);
  });

  it('a recording the back end stopped itself says why and shows what was kept', async () => {
    render(RecordView);
    await settle();
    backEnd = running({ sessionId: 'S3' });
    shell.emit('recording:started', { sessionId: 'S3' });
    shell.handle('SessionService.GetSession', (id) => session({ id, title: '', segments: [segment('before the disk filled')] }));
    backEnd = IDLE;
    shell.emit('recording:stopped', { sessionId: 'S3', error: 'Recording stopped: the disk is full' });
    await settle();
    expect(button().getAttribute('aria-pressed')).toBe('false');
    expect(screen.getByText('Recording stopped: the disk is full')).toBeTruthy();
    expect(lines()).toEqual(['before the disk filled']);
  });

  it('a stop whose event has not come yet shows within a poll; the event then brings the session', async () => {
    render(RecordView);
    shell.emit('recording:started', { sessionId: 'S2' });
    backEnd = IDLE;
    await advance(500);
    expect(button().getAttribute('aria-pressed')).toBe('false');
    expect(shell.callsOf('SessionService.GetSession')).toHaveLength(0);
    shell.emit('recording:stopped', { sessionId: 'S2' });
    await settle();
    expect(shell.callsOf('SessionService.GetSession')).toEqual([['S2']]);
  });

  it('the button stops a recording started elsewhere', async () => {
    render(RecordView);
    shell.emit('recording:started', { sessionId: 'S1' });
    backEnd = running();
    await click();
    expect(shell.callsOf('RecordingService.Stop')).toEqual([[]]);
    expect(lines()).toEqual(['Hello there.']);
  });

  it('the two words of one start or stop (answer and event) count once', async () => {
    const start = deferred<unknown>();
    shell.handle('RecordingService.Start', () => start.promise);
    render(RecordView);
    await settle();
    await fireEvent.click(button());
    // The event comes before the answer; what was said in between stays.
    shell.emit('recording:started', { sessionId: 'S1' });
    shell.emit('asr:segment', segment('early'));
    backEnd = running();
    start.resolve('S1');
    await settle();
    expect(lines()).toEqual(['early']);
    expect(status().dataset.status).toBe('recording');

    await click();
    shell.emit('recording:stopped', { sessionId: 'S1' });
    await settle();
    expect(shell.callsOf('SessionService.GetSession')).toHaveLength(0);
    expect(lines()).toEqual(['Hello there.']);
  });

  it('a stop heard before the answer to the button\'s start leaves the stopped session shown, not a running one', async () => {
    const start = deferred<unknown>();
    shell.handle('RecordingService.Start', () => start.promise);
    shell.handle('SessionService.GetSession', () => session({ title: 'Quick one' }));
    render(RecordView);
    await settle();
    await fireEvent.click(button());
    shell.emit('recording:started', { sessionId: 'S1' });
    shell.emit('recording:stopped', { sessionId: 'S1' });
    start.resolve('S1');
    await settle();
    expect(button().getAttribute('aria-pressed')).toBe('false');
    expect(resultTitle()).toBe('Quick one');
    expect(vi.getTimerCount()).toBe(0);
  });

  it('a late stop of an older recording does not end the one running', async () => {
    render(RecordView);
    shell.emit('recording:started', { sessionId: 'S3' });
    backEnd = running({ sessionId: 'S3' });
    shell.emit('recording:stopped', { sessionId: 'S2' });
    await settle();
    expect(status().dataset.status).toBe('recording');
    expect(shell.callsOf('SessionService.GetSession')).toHaveLength(0);
  });
});

describe('while recording', () => {
  it('polls only the recording state, every 500 ms, for level and duration', async () => {
    render(RecordView);
    await fireEvent.change(screen.getByTestId('language-select'), { target: { value: 'de' } });
    await click();
    expect(shell.callsOf('RecordingService.Start')).toEqual([['de']]);
    expect(button().getAttribute('aria-label')).toBe('Stop recording');
    expect(screen.getByTestId('duration').textContent).toBe('00:00');
    expect(screen.getByTestId('level-bar').style.width).toBe('2%');
    expect(screen.getByTestId('transcript').textContent?.trim()).toBe('Listening...');

    backEnd = running({ duration: 65.9, audioLevel: 0.5 });
    await advance(499);
    expect(shell.callsOf('RecordingService.GetState')).toHaveLength(1);
    await advance(1);
    expect(screen.getByTestId('duration').textContent).toBe('01:05');
    expect(screen.getByTestId('level-bar').style.width).toBe('50%');

    await advance(2000);
    expect(shell.callsOf('RecordingService.GetState')).toHaveLength(1 + 5);
    // No transcript poll and no questions to the audio or speech services.
    expect(nonPollCalls()).toEqual(['RecordingService.Start']);
  });

  it('appends segment events in order; segments outside a recording are not shown', async () => {
    render(RecordView);
    shell.emit('asr:segment', segment('stray'));
    expect(lines()).toEqual([]);
    await click();
    shell.emit('asr:segment', segment('one'));
    shell.emit('asr:segment', null);
    shell.emit('asr:segment', segment('two'));
    expect(lines()).toEqual(['one', 'two']);
    await advance(1000);
    expect(lines()).toEqual(['one', 'two']);
  });

  it('logs a failing poll and keeps polling', async () => {
    render(RecordView);
    await click();
    shell.handle('RecordingService.GetState', () => Promise.reject(runtimeError('audio gone')));
    await advance(500);
    expect(console.warn).toHaveBeenCalledWith(expect.stringMatching(/^\[RecordView\]/), expect.anything());
    expect(status().dataset.status).toBe('recording');

    shell.handle('RecordingService.GetState', () => running({ duration: 3, audioLevel: 0.1 }));
    await advance(500);
    expect(screen.getByTestId('duration').textContent).toBe('00:03');
  });

  it('a poll answer that arrives after the stop does not touch the next recording', async () => {
    render(RecordView);
    await click();
    const late = deferred<unknown>();
    shell.handle('RecordingService.GetState', () => late.promise);
    await advance(500);
    await click(); // stop while the tick waits
    shell.handle('RecordingService.GetState', () => running({ sessionId: 'S2' }));
    shell.handle('RecordingService.Start', () => 'S2');
    await click(); // and start again
    late.resolve(IDLE);
    await settle();
    expect(status().dataset.status).toBe('recording');
    expect(screen.getByTestId('duration').textContent).toBe('00:00');
  });

  it('does not stack ticks behind a slow back end', async () => {
    render(RecordView);
    await click();
    const slow = deferred<unknown>();
    shell.handle('RecordingService.GetState', () => slow.promise);
    await advance(2000);
    expect(shell.callsOf('RecordingService.GetState')).toHaveLength(2);
    slow.resolve(running({ duration: 2 }));
    await settle();
    await advance(500);
    expect(shell.callsOf('RecordingService.GetState')).toHaveLength(3);
  });
});

describe('start and stop failures', () => {
  it('a failed start shows the message in the status area and stays idle', async () => {
    shell.handle('RecordingService.Start', () =>
      Promise.reject(runtimeError('failed to load ASR model: model not installed: whisper-tiny')),
    );
    render(RecordView);
    await click();
    expect(statusText()).toBe('Failed to start recording: failed to load ASR model: model not installed: whisper-tiny');
    expect(status().querySelector('.error')).not.toBeNull();
    expect(button().getAttribute('aria-pressed')).toBe('false');
    expect(button().disabled).toBe(false);
    expect(screen.queryByTestId('level-bar')).toBeNull();
    expect(vi.getTimerCount()).toBe(0);

    // The next attempt clears the message.
    shell.handle('RecordingService.Start', () => 'S2');
    await click();
    expect(status().dataset.status).toBe('recording');
  });

  it('a failed stop shows the message and leaves the view idle without polling', async () => {
    shell.handle('RecordingService.Stop', () => Promise.reject(runtimeError('not recording')));
    render(RecordView);
    await click();
    await click();
    expect(statusText()).toBe('Failed to stop recording: not recording');
    expect(button().getAttribute('aria-pressed')).toBe('false');
    expect(vi.getTimerCount()).toBe(0);
    expect(screen.queryByTestId('result-card')).toBeNull();
  });

  it('two quick clicks start one recording; clicks during the stop are ignored too', async () => {
    const start = deferred<unknown>();
    shell.handle('RecordingService.Start', () => start.promise);
    render(RecordView);
    await fireEvent.click(button());
    await fireEvent.click(button());
    expect(button().disabled).toBe(true);
    backEnd = running();
    start.resolve('S1');
    await settle();
    expect(shell.callsOf('RecordingService.Start')).toHaveLength(1);
    expect(button().disabled).toBe(false);
    expect(status().dataset.status).toBe('recording');

    const stop = deferred<unknown>();
    shell.handle('RecordingService.Stop', () => stop.promise);
    await fireEvent.click(button());
    await fireEvent.click(button());
    stop.resolve(null);
    await settle();
    expect(shell.callsOf('RecordingService.Stop')).toHaveLength(1);
    expect(shell.callsOf('RecordingService.Start')).toHaveLength(1);
    expect(statusText()).toBe('Ready to record');
  });
});

describe('title, summary and tags of a stopped recording', () => {
  const generated = { sessionId: 'S1', title: 'Weekly sync', summary: 'Key points:\n- one\n- two', tags: ['meeting', 'planning'] };

  async function recordAndStop() {
    render(RecordView);
    await click();
    await click();
  }

  it('follow the generation events into the result card; the page generates and saves nothing itself', async () => {
    shell.handle('RecordingService.Stop', () => session({ segments: [segment('a transcript long enough to count')] }));
    await recordAndStop();
    expect(screen.getByTestId('result-card').classList.contains('empty')).toBe(true);
    expect(lines()).toEqual(['a transcript long enough to count']);

    shell.emit('generation:started', { sessionId: 'S1' });
    expect(statusText()).toBe('Generating summary...');
    expect(button().disabled).toBe(false);

    shell.emit('generation:complete', generated);
    expect(statusText()).toBe('Ready to record');
    expect(screen.getByTestId('result-card').classList.contains('empty')).toBe(false);
    expect(resultTitle()).toBe('Weekly sync');
    expect(screen.getByTestId('result-summary').textContent).toBe('Key points:\n- one\n- two');
    expect(Array.from(screen.getByTestId('result-tags').children).map((c) => c.textContent)).toEqual(['meeting', 'planning']);
    expect(lines()).toEqual(['a transcript long enough to count']);
    expect(nonPollCalls()).toEqual(['RecordingService.Start', 'RecordingService.Stop']);
  });

  it('the stored fields replace what the card shows, empty ones too', async () => {
    shell.handle('RecordingService.Stop', () => session({ title: 'Old', summary: 'Old summary', tags: ['old'] }));
    await recordAndStop();
    expect(resultTitle()).toBe('Old');
    shell.emit('generation:complete', { sessionId: 'S1', title: 'New', summary: '', tags: [] });
    expect(resultTitle()).toBe('New');
    expect(screen.queryByTestId('result-summary')).toBeNull();
    expect(screen.queryByTestId('result-tags')).toBeNull();
  });

  it('a failed generation ends the status, logs the reason and leaves the card as it is', async () => {
    await recordAndStop();
    shell.emit('generation:started', { sessionId: 'S1' });
    shell.emit('generation:error', { sessionId: 'S1', error: 'ollama is not running' });
    expect(statusText()).toBe('Ready to record');
    expect(screen.getByTestId('result-card').classList.contains('empty')).toBe(true);
    expect(console.error).toHaveBeenCalledWith(expect.stringMatching(/^\[RecordView\] .*S1/), 'ollama is not running');
  });

  it.each([
    { end: 'generation:complete', data: generated, after: 'Ready to record' },
    { end: 'generation:error', data: { sessionId: 'S1', error: 'ollama is not running' }, after: 'Ready to record' },
    // A new generation of the session starts from its beginning.
    { end: 'generation:started', data: { sessionId: 'S1' }, after: 'Generating summary...' },
  ])('a long transcript shows its part until "$end"', async ({ end, data, after }) => {
    await recordAndStop();
    shell.emit('generation:started', { sessionId: 'S1' });
    expect(statusText()).toBe('Generating summary...');
    shell.emit('generation:progress', { sessionId: 'S1', part: 3, parts: 7 });
    expect(statusText()).toBe('Summarizing part 3 of 7...');
    expect(status().dataset.status).toBe('generating');
    shell.emit('generation:progress', { sessionId: 'S0', part: 1, parts: 2 });
    expect(statusText()).toBe('Summarizing part 3 of 7...');
    shell.emit('generation:progress', { sessionId: 'S1', part: 4, parts: 7 });
    expect(statusText()).toBe('Summarizing part 4 of 7...');
    shell.emit(end, data);
    expect(statusText()).toBe(after);
  });

  it('the parts of an older session do not show during a new recording or after it', async () => {
    await recordAndStop();
    shell.emit('generation:started', { sessionId: 'S1' });
    shell.handle('RecordingService.Start', () => {
      backEnd = running({ sessionId: 'S2' });
      return 'S2';
    });
    await click();
    shell.emit('generation:progress', { sessionId: 'S1', part: 2, parts: 5 });
    expect(status().dataset.status).toBe('recording');
    shell.handle('RecordingService.Stop', () => session({ id: 'S2' }));
    await click();
    shell.emit('generation:progress', { sessionId: 'S1', part: 3, parts: 5 });
    expect(statusText()).toBe('Ready to record');
  });

  it.each([
    { event: 'generation:started', data: { sessionId: 'S0' } },
    { event: 'generation:progress', data: { sessionId: 'S0', part: 1, parts: 3 } },
    { event: 'generation:progress', data: { part: 1, parts: 3 } },
    { event: 'generation:complete', data: { ...generated, sessionId: 'S0' } },
    { event: 'generation:complete', data: { title: 'no id' } },
    { event: 'diarization:start', data: { sessionId: 'S0' } },
    { event: 'diarization:complete', data: { sessionId: 'S0', speakers: 2 } },
  ])('$event about another session changes nothing', async ({ event, data }) => {
    await recordAndStop();
    shell.emit(event, data);
    await settle();
    expect(statusText()).toBe('Ready to record');
    expect(screen.getByTestId('result-card').classList.contains('empty')).toBe(true);
    expect(shell.callsOf('SessionService.GetSession')).toHaveLength(0);
  });

  it('fields generated before the stop\'s answer came are kept when it comes', async () => {
    const stop = deferred<unknown>();
    shell.handle('RecordingService.Stop', () => stop.promise);
    render(RecordView);
    await click();
    await click();
    shell.emit('generation:started', { sessionId: 'S1' });
    shell.emit('generation:complete', generated);
    stop.resolve(session());
    await settle();
    expect(resultTitle()).toBe('Weekly sync');
    expect(statusText()).toBe('Ready to record');
  });

  it('a reload read before the generation ended does not take its fields away', async () => {
    const reload = deferred<unknown>();
    shell.handle('SessionService.GetSession', () => reload.promise);
    await recordAndStop();
    shell.emit('diarization:complete', { sessionId: 'S1', speakers: 2 });
    shell.emit('generation:complete', generated);
    reload.resolve(session({ segments: [segment('Hello there.', 'speaker-0')], speakers: [{ id: 'speaker-0', label: 'Speaker 1' }] }));
    await settle();
    expect(resultTitle()).toBe('Weekly sync');
    expect(screen.getByTestId('transcript').querySelector('.speaker')?.textContent).toBe('Speaker 1');
  });

  it('a generation that ends during a new recording does not bring the old session back', async () => {
    await recordAndStop();
    shell.emit('generation:started', { sessionId: 'S1' });
    shell.handle('RecordingService.Start', () => {
      backEnd = running({ sessionId: 'S2' });
      return 'S2';
    });
    await click();
    shell.emit('asr:segment', segment('live'));
    shell.emit('generation:complete', generated);
    shell.emit('diarization:complete', { sessionId: 'S1', speakers: 2 });
    await settle();
    expect(shell.callsOf('SessionService.GetSession')).toHaveLength(0);
    expect(lines()).toEqual(['live']);

    shell.handle('RecordingService.Stop', () => session({ id: 'S2', segments: [segment('live')] }));
    await click();
    expect(resultTitle()).toBeNull();
    expect(statusText()).toBe('Ready to record');
  });
});

describe('speakers of a stopped recording', () => {
  it('"diarization:start" shows the identification, "diarization:error" ends it', async () => {
    render(RecordView);
    await click();
    await click();
    shell.emit('diarization:start', { sessionId: 'S1' });
    expect(statusText()).toBe('Identifying speakers...');
    shell.emit('diarization:error', { sessionId: 'S1', error: 'no model' });
    expect(statusText()).toBe('Ready to record');
  });

  it('"diarization:complete" reloads the session: groups by speaker id, titled with the labels', async () => {
    render(RecordView);
    await click();
    await click();
    shell.emit('diarization:start', { sessionId: 'S1' });
    shell.handle('SessionService.GetSession', () =>
      session({
        segments: [segment('a', 'speaker-0'), segment('b', 'speaker-0'), segment('c', 'speaker-1'), segment('d')],
        speakers: [
          { id: 'speaker-0', label: 'Alice' },
          { id: 'speaker-1', label: 'Speaker 2' },
        ],
      }),
    );
    shell.emit('diarization:complete', { sessionId: 'S1', speakers: 2 });
    await settle();
    expect(shell.callsOf('SessionService.GetSession')).toEqual([['S1']]);
    expect(statusText()).toBe('Ready to record');

    const groups = Array.from(screen.getByTestId('transcript').querySelectorAll<HTMLElement>('.speaker-group')).map((g) => ({
      key: g.dataset.speaker,
      label: g.querySelector<HTMLElement>('.speaker')?.textContent ?? '',
      colour: g.style.borderLeftColor,
      lines: Array.from(g.querySelectorAll('.line')).map((l) => l.textContent),
    }));
    const violet = 'rgb(139, 92, 246)';
    const cyan = 'rgb(6, 182, 212)';
    expect(groups).toEqual([
      { key: 'speaker-0', label: 'Alice', colour: violet, lines: ['a', 'b'] },
      { key: 'speaker-1', label: 'Speaker 2', colour: cyan, lines: ['c'] },
      { key: '', label: '', colour: violet, lines: ['d'] },
    ]);
    expect(screen.getByTestId('transcript').querySelector<HTMLElement>('.speaker')!.style.color).toBe(violet);
  });

  it('a reload that ends after a new start is dropped', async () => {
    const reload = deferred<unknown>();
    shell.handle('SessionService.GetSession', () => reload.promise);
    render(RecordView);
    await click();
    await click();
    shell.emit('diarization:complete', { sessionId: 'S1', speakers: 2 });
    await click(); // next recording starts before the reload answers
    shell.emit('asr:segment', segment('live'));
    reload.resolve(session({ segments: [segment('old', 'speaker-0')] }));
    await settle();
    expect(lines()).toEqual(['live']);
    expect(status().dataset.status).toBe('recording');
  });

  it('a failed reload is logged and changes nothing else', async () => {
    shell.handle('SessionService.GetSession', () => Promise.reject(runtimeError('session not found: S1')));
    render(RecordView);
    await click();
    await click();
    shell.emit('diarization:complete', { sessionId: 'S1', speakers: 1 });
    await settle();
    expect(console.error).toHaveBeenCalledOnce();
    expect(lines()).toEqual(['Hello there.']);
    expect(statusText()).toBe('Ready to record');
  });
});

describe('live text while speaking', () => {
  const partialLine = () => screen.queryByTestId('partial-line')?.textContent ?? null;
  const panelText = () => screen.getByTestId('transcript').textContent ?? '';

  it('shows what is being said as a last line after the segments, and the final segment replaces it', async () => {
    render(RecordView);
    await click();
    shell.emit('asr:segment', segment('one'));
    shell.emit('asr:partial', { text: 'two' });
    expect(lines()).toEqual(['one']);
    expect(partialLine()).toBe('two');
    shell.emit('asr:partial', { text: ' two words ' });
    expect(partialLine()).toBe('two words');
    // The line comes after the last group, so it reads as the transcript's end.
    const panel = screen.getByTestId('transcript');
    expect(panel.lastElementChild).toBe(screen.getByTestId('partial-line'));

    shell.emit('asr:segment', segment('two words, said'));
    expect(lines()).toEqual(['one', 'two words, said']);
    expect(partialLine()).toBeNull();
    shell.emit('asr:partial', { text: '' }); // the back end's clear after the segment
    expect(partialLine()).toBeNull();
  });

  it('stands in for "Listening..." until the first segment; a clear brings the hint back', async () => {
    render(RecordView);
    await click();
    expect(panelText()).toContain('Listening...');
    shell.emit('asr:partial', { text: 'hello' });
    expect(partialLine()).toBe('hello');
    expect(panelText()).not.toContain('Listening...');
    shell.emit('asr:partial', { text: '' });
    expect(partialLine()).toBeNull();
    expect(panelText()).toContain('Listening...');
  });

  it.each([
    ['null', null],
    ['no text', {}],
    ['a number', { text: 5 }],
    ['only spaces', { text: '   ' }],
  ])('a payload with %s clears it', async (_name, payload) => {
    render(RecordView);
    await click();
    shell.emit('asr:partial', { text: 'said' });
    shell.emit('asr:partial', payload);
    expect(partialLine()).toBeNull();
  });

  it('the stop takes it away, a late one is not shown, and a new recording starts without it', async () => {
    render(RecordView);
    await click();
    shell.emit('asr:partial', { text: 'cut off' });
    await click(); // stop: the session's segments are the transcript now
    expect(partialLine()).toBeNull();
    expect(lines()).toEqual(['Hello there.']);
    shell.emit('asr:partial', { text: 'late' });
    expect(partialLine()).toBeNull();
    await click();
    expect(partialLine()).toBeNull();
    expect(panelText()).toContain('Listening...');
  });
});

describe('discarding the view', () => {
  it('removes its subscriptions and stops its poll', async () => {
    const { unmount } = render(RecordView);
    await click();
    expect(vi.getTimerCount()).toBe(1);
    unmount();
    expect(shell.subscriptions()).toBe(0);
    expect(vi.getTimerCount()).toBe(0);
    const before = shell.calls.length;
    await advance(2000);
    expect(shell.calls.length).toBe(before);
  });

  it('leaves no timer behind when discarded while the start is under way', async () => {
    const start = deferred<unknown>();
    shell.handle('RecordingService.Start', () => start.promise);
    const { unmount } = render(RecordView);
    await fireEvent.click(button());
    unmount();
    start.resolve('S1');
    await settle();
    expect(vi.getTimerCount()).toBe(0);
    expect(shell.subscriptions()).toBe(0);
  });
});

describe('the preferred speech model being downloaded', () => {
  const progress = (modelId: string, p: number, status = 'downloading') => ({
    modelId,
    progress: p,
    bytesDone: 0,
    bytesTotal: 0,
    status,
  });

  function preferring(id: string) {
    shell
      .handle('PreferencesService.GetPreferences', () => ({ asrModelId: id }))
      .handle('ModelManager.IsModelInstalled', () => false);
  }

  it('shows the progress with the button disabled, and records once the download ends', async () => {
    preferring('whisper-small.en');
    const download = deferred<unknown>();
    shell.handle('ModelManager.DownloadModel', () => download.promise);
    render(RecordView);
    await settle();
    shell.emit('model:download-progress', progress('whisper-small.en', 0.374));
    await settle();
    expect(status().dataset.status).toBe('downloading');
    expect(status().textContent?.trim()).toBe('Downloading speech model... 37%');
    expect(button().disabled).toBe(true);
    await click();
    expect(shell.callsOf('RecordingService.Start')).toHaveLength(0);

    shell.emit('model:download-progress', progress('whisper-small.en', 0.9));
    await settle();
    expect(status().textContent?.trim()).toBe('Downloading speech model... 90%');
    // It joined the running download once, which is how it learns the outcome.
    expect(shell.callsOf('ModelManager.DownloadModel')).toEqual([['whisper-small.en']]);

    download.resolve(null);
    await settle();
    expect(status().textContent?.trim()).toBe('Ready to record');
    expect(button().disabled).toBe(false);
    await click();
    expect(shell.callsOf('RecordingService.Start')).toHaveLength(1);
    expect(status().dataset.status).toBe('recording');
  });

  it('a download that fails ends with its error, and the button works again', async () => {
    preferring('whisper-small.en');
    shell.handle('ModelManager.DownloadModel', () =>
      Promise.reject(runtimeError('download failed: no data received for 60 seconds')),
    );
    render(RecordView);
    shell.emit('model:download-progress', progress('whisper-small.en', 0.2));
    await settle();
    expect(status().textContent?.trim()).toBe('Failed to download speech model: download failed: no data received for 60 seconds');
    expect(button().disabled).toBe(false);
  });

  it('the "complete" event ends the display even without an answer from the download', async () => {
    preferring('whisper-small.en');
    shell.handle('ModelManager.DownloadModel', () => new Promise(() => {}));
    render(RecordView);
    shell.emit('model:download-progress', progress('whisper-small.en', 0.5));
    await settle();
    expect(button().disabled).toBe(true);
    shell.emit('model:download-progress', progress('whisper-small.en', 1, 'complete'));
    await settle();
    expect(status().textContent?.trim()).toBe('Ready to record');
    expect(button().disabled).toBe(false);
  });

  it.each([
    { name: 'another speech model', modelId: 'whisper-medium.en' },
    { name: 'the voice-activity model', modelId: 'vad' },
    { name: 'a speaker model', modelId: 'embedding' },
  ])('a download of $name does not hold up recording', async ({ modelId }) => {
    preferring('whisper-small.en');
    render(RecordView);
    shell.emit('model:download-progress', progress(modelId, 0.5));
    await settle();
    expect(status().textContent?.trim()).toBe('Ready to record');
    expect(button().disabled).toBe(false);
    expect(shell.callsOf('ModelManager.DownloadModel')).toHaveLength(0);
  });

  it('a download that finished before it was joined is not started again', async () => {
    preferring('whisper-small.en');
    shell.handle('ModelManager.IsModelInstalled', () => true).handle('ModelManager.DownloadModel', () => null);
    render(RecordView);
    shell.emit('model:download-progress', progress('whisper-small.en', 0.99));
    await settle();
    expect(shell.callsOf('ModelManager.DownloadModel')).toHaveLength(0);
    expect(button().disabled).toBe(false);
  });

  it('the display does not hide a recording that runs', async () => {
    preferring('whisper-small.en');
    shell.handle('ModelManager.DownloadModel', () => new Promise(() => {}));
    render(RecordView);
    await click();
    shell.emit('model:download-progress', progress('whisper-small.en', 0.5));
    await settle();
    expect(status().dataset.status).toBe('recording');
    expect(button().disabled).toBe(false);
  });
});

describe('the preferred speech model: its languages and the first run', () => {
  const entry = { description: '', size: 1 };
  const PARAKEET = {
    ...entry,
    id: 'parakeet-tdt-0.6b-v2-int8',
    name: 'Parakeet TDT 0.6B v2 (English)',
    installed: false,
    kind: 'transducer',
    languages: ['en'],
  };
  const SENSE = {
    ...entry,
    id: 'sense-voice-small-int8',
    name: 'SenseVoice Small',
    installed: true,
    kind: 'sense-voice',
    languages: ['zh', 'en', 'ja', 'ko', 'yue'],
  };
  const languageOptions = () =>
    Array.from((screen.getByTestId('language-select') as HTMLSelectElement).options).map((o) => `${o.textContent}=${o.value}`);

  function preferring(model: Record<string, unknown>) {
    shell
      .handle('PreferencesService.GetPreferences', () => ({ asrModelId: model.id }))
      .handle('ModelManager.ListAvailableModels', () => [PARAKEET, SENSE].map((m) => (m.id === model.id ? model : m)));
  }

  it('offers the languages of the model, and says when it detects the language', async () => {
    preferring(SENSE);
    render(RecordView);
    await settle();
    expect(languageOptions()).toEqual([
      'Auto-detect=auto',
      'Chinese=zh',
      'English=en',
      'Japanese=ja',
      'Korean=ko',
      'Cantonese=yue',
    ]);
    expect(screen.getByTestId('language-detects').textContent).toBe('SenseVoice Small detects the language by itself.');
    expect(shell.callsOf('ModelManager.DownloadModel')).toHaveLength(0); // installed
  });

  it('a model of one language records in it', async () => {
    preferring({ ...PARAKEET, installed: true });
    render(RecordView);
    await settle();
    expect(languageOptions()).toEqual(['English=en']);
    expect(screen.queryByTestId('language-detects')).toBeNull();
    await click();
    expect(shell.callsOf('RecordingService.Start')).toEqual([['en']]);
  });

  it('offline on a first run: says why, tries again on Retry, and links to Settings', async () => {
    preferring(PARAKEET);
    let answer: () => Promise<unknown> = () => Promise.reject(runtimeError('download failed: could not resolve host'));
    shell.handle('ModelManager.DownloadModel', () => answer());
    const opened: string[] = [];
    render(RecordView, { onOpenSettings: (section: string) => opened.push(section) });
    await settle();
    expect(shell.callsOf('ModelManager.DownloadModel')).toEqual([['parakeet-tdt-0.6b-v2-int8']]);
    const notice = screen.getByTestId('first-run-download');
    expect(notice.textContent).toContain('Could not download the speech model: download failed: could not resolve host');

    await fireEvent.click(screen.getByTestId('first-run-settings'));
    expect(opened).toEqual(['asr']);

    answer = () => Promise.resolve(null);
    await fireEvent.click(screen.getByTestId('first-run-retry'));
    await settle();
    expect(shell.callsOf('ModelManager.DownloadModel')).toHaveLength(2);
    expect(screen.queryByTestId('first-run-download')).toBeNull();
  });

  it('coming back after a failed first-run download shows the failure without trying again', async () => {
    preferring(PARAKEET);
    shell.handle('ModelManager.DownloadModel', () => Promise.reject(runtimeError('download failed: could not resolve host')));
    render(RecordView);
    await settle();
    cleanup();
    render(RecordView);
    await settle();
    expect(shell.callsOf('ModelManager.DownloadModel')).toHaveLength(1);
    expect(screen.getByTestId('first-run-download').textContent).toContain('could not resolve host');
  });
});
