import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { FakeShell, advance, deferred, runtimeError, settle, type Handler } from '../test/fake-shell';
import RecordView from './RecordView.svelte';

const segment = (text: string, speakerId?: string) =>
  speakerId === undefined ? { text, startTime: 0, endTime: 1 } : { text, startTime: 0, endTime: 1, speakerId };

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

const button = () => screen.getByTestId('record-button') as HTMLButtonElement;
const status = () => screen.getByTestId('status');
const lines = () => Array.from(screen.getByTestId('transcript').querySelectorAll('.line')).map((l) => l.textContent);

async function click() {
  await fireEvent.click(button());
  await settle();
}

let shell: FakeShell;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'setTimeout', 'clearTimeout'] });
  shell = new FakeShell()
    .handle('ASRService.IsTranscribing', () => false)
    .handle('ASRService.StartTranscription', () => 'S1')
    .handle('AudioService.GetRecordingState', () => ({ isRecording: true, duration: 0, audioLevel: 0 }))
    .handle('ASRService.GetTranscript', () => [])
    .handle('ASRService.StopTranscription', () => session());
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

describe('RecordView when built', () => {
  it('is idle with the ready status, the language list and the empty-transcript hint', async () => {
    render(RecordView);
    await settle();
    expect(button().getAttribute('aria-pressed')).toBe('false');
    expect(button().disabled).toBe(false);
    expect(status().textContent?.trim()).toBe('Ready to record');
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
    expect(shell.methods()).toEqual(['ASRService.IsTranscribing']);
    // asr:segment, asr:partial, the three diarization events and model:download-progress.
    expect(shell.subscriptions()).toBe(6);
  });

  it('shows a recording that runs in the back end as recording, and a click stops it', async () => {
    shell
      .handle('ASRService.IsTranscribing', () => true)
      .handle('AudioService.GetRecordingState', () => ({ isRecording: true, duration: 65.9, audioLevel: 0.5 }))
      .handle('ASRService.GetTranscript', () => [segment('said before')]);
    render(RecordView);
    await settle();
    expect(button().getAttribute('aria-pressed')).toBe('true');
    // Shown at once, not half a second later.
    expect(screen.getByTestId('duration').textContent).toBe('01:05');
    expect(lines()).toEqual(['said before']);
    await advance(500);
    expect(shell.callsOf('AudioService.GetRecordingState').length).toBe(2);
    await click();
    expect(shell.callsOf('ASRService.StopTranscription')).toEqual([[]]);
    expect(button().getAttribute('aria-pressed')).toBe('false');
    const polls = shell.callsOf('AudioService.GetRecordingState').length;
    await advance(2000);
    expect(shell.callsOf('AudioService.GetRecordingState').length).toBe(polls);
  });

  it('a failing question leaves it idle; an answer after a click or a discard changes nothing', async () => {
    shell.handle('ASRService.IsTranscribing', () => {
      throw runtimeError('boom');
    });
    render(RecordView);
    await settle();
    expect(status().textContent?.trim()).toBe('Ready to record');
    expect(console.warn).toHaveBeenCalled();
    cleanup();

    // The user starts a recording before the answer comes: one poll, the user's.
    const answer = deferred<unknown>();
    shell.handle('ASRService.IsTranscribing', () => answer.promise);
    render(RecordView);
    await click();
    answer.resolve(true);
    await settle();
    expect(shell.callsOf('ASRService.StartTranscription')).toEqual([['auto']]);
    await advance(500);
    expect(shell.callsOf('AudioService.GetRecordingState')).toHaveLength(1);
    cleanup();

    const late = deferred<unknown>();
    shell.handle('ASRService.IsTranscribing', () => late.promise);
    const { unmount } = render(RecordView);
    unmount();
    late.resolve(true);
    await advance(1000);
    expect(shell.callsOf('AudioService.GetRecordingState')).toHaveLength(1);
  });
});

describe('recording', () => {
  it('starts with the chosen language, shows the recording state and polls every 500 ms', async () => {
    render(RecordView);
    await fireEvent.change(screen.getByTestId('language-select'), { target: { value: 'de' } });
    await click();

    expect(shell.callsOf('ASRService.StartTranscription')).toEqual([['de']]);
    expect(button().getAttribute('aria-pressed')).toBe('true');
    expect(button().getAttribute('aria-label')).toBe('Stop recording');
    expect(status().dataset.status).toBe('recording');
    expect(screen.getByTestId('duration').textContent).toBe('00:00');
    expect(screen.getByTestId('level-bar').style.width).toBe('2%');
    expect(screen.getByTestId('transcript').textContent?.trim()).toBe('Listening...');
    expect((screen.getByTestId('language-select') as HTMLSelectElement).disabled).toBe(false);

    shell
      .handle('AudioService.GetRecordingState', () => ({ isRecording: true, duration: 65.9, audioLevel: 0.5 }))
      .handle('ASRService.GetTranscript', () => [segment('from the back end')]);
    await advance(499);
    expect(shell.methods()).toEqual(['ASRService.IsTranscribing', 'ASRService.StartTranscription']);
    await advance(1);
    expect(shell.methods()).toEqual([
      'ASRService.IsTranscribing',
      'ASRService.StartTranscription',
      'AudioService.GetRecordingState',
      'ASRService.GetTranscript',
    ]);
    expect(screen.getByTestId('duration').textContent).toBe('01:05');
    expect(screen.getByTestId('level-bar').style.width).toBe('50%');
    expect(lines()).toEqual(['from the back end']);

    await advance(1000);
    expect(shell.callsOf('AudioService.GetRecordingState')).toHaveLength(3);
  });

  it('appends segment events; a non-empty poll replaces the list, an empty one keeps it', async () => {
    render(RecordView);
    await click();
    shell.emit('asr:segment', segment('one'));
    shell.emit('asr:segment', null);
    shell.emit('asr:segment', segment('two'));
    expect(lines()).toEqual(['one', 'two']);

    await advance(500);
    expect(lines()).toEqual(['one', 'two']);

    shell.handle('ASRService.GetTranscript', () => [segment('one'), segment('two'), segment('three')]);
    await advance(500);
    expect(lines()).toEqual(['one', 'two', 'three']);
  });

  it('shows segments of a recording it did not start without showing it as recording', () => {
    render(RecordView);
    shell.emit('asr:segment', segment('from the shortcut'));
    expect(lines()).toEqual(['from the shortcut']);
    expect(status().textContent?.trim()).toBe('Ready to record');
  });

  it('logs a failing poll and keeps polling', async () => {
    render(RecordView);
    await click();
    shell.handle('AudioService.GetRecordingState', () => Promise.reject(runtimeError('audio gone')));
    await advance(500);
    expect(console.warn).toHaveBeenCalledWith(expect.stringMatching(/^\[RecordView\]/), expect.anything());
    expect(shell.callsOf('ASRService.GetTranscript')).toHaveLength(0);
    expect(status().dataset.status).toBe('recording');

    shell.handle('AudioService.GetRecordingState', () => ({ isRecording: true, duration: 3, audioLevel: 0.1 }));
    await advance(500);
    expect(screen.getByTestId('duration').textContent).toBe('00:03');
  });

  it('drops a poll answer that arrives after the stop', async () => {
    render(RecordView);
    await click();
    const late = deferred<unknown>();
    shell.handle('ASRService.GetTranscript', () => late.promise);
    await advance(500);
    await click(); // stop while the tick waits for its transcript
    expect(lines()).toEqual(['Hello there.']);
    late.resolve([segment('stale')]);
    await settle();
    expect(lines()).toEqual(['Hello there.']);
  });

  it('does not stack ticks behind a slow back end', async () => {
    render(RecordView);
    await click();
    const slow = deferred<unknown>();
    shell.handle('AudioService.GetRecordingState', () => slow.promise);
    await advance(2000);
    expect(shell.callsOf('AudioService.GetRecordingState')).toHaveLength(1);
    slow.resolve({ isRecording: true, duration: 2, audioLevel: 0 });
    await settle();
    await advance(500);
    expect(shell.callsOf('AudioService.GetRecordingState')).toHaveLength(2);
  });
});

describe('start and stop failures', () => {
  it('a failed start shows the message in the status area and stays idle', async () => {
    shell.handle('ASRService.StartTranscription', () =>
      Promise.reject(runtimeError('failed to load ASR model: model not installed: whisper-tiny')),
    );
    render(RecordView);
    await click();
    expect(status().textContent?.trim()).toBe(
      'Failed to start recording: failed to load ASR model: model not installed: whisper-tiny',
    );
    expect(status().querySelector('.error')).not.toBeNull();
    expect(button().getAttribute('aria-pressed')).toBe('false');
    expect(button().disabled).toBe(false);
    expect(screen.queryByTestId('level-bar')).toBeNull();
    expect(vi.getTimerCount()).toBe(0);

    // The next attempt clears the message.
    shell.handle('ASRService.StartTranscription', () => 'S2');
    await click();
    expect(status().dataset.status).toBe('recording');
  });

  it('a failed stop shows the message and leaves the view idle without polling', async () => {
    shell.handle('ASRService.StopTranscription', () => Promise.reject(runtimeError('session not found: S1')));
    render(RecordView);
    await click();
    await click();
    expect(status().textContent?.trim()).toBe('Failed to stop recording: session not found: S1');
    expect(button().getAttribute('aria-pressed')).toBe('false');
    expect(vi.getTimerCount()).toBe(0);
    expect(screen.queryByTestId('result-card')).toBeNull();
  });

  it('two quick clicks start one recording; clicks during the stop are ignored too', async () => {
    const start = deferred<unknown>();
    shell.handle('ASRService.StartTranscription', () => start.promise);
    render(RecordView);
    await fireEvent.click(button());
    await fireEvent.click(button());
    expect(button().disabled).toBe(true);
    start.resolve('S1');
    await settle();
    expect(shell.callsOf('ASRService.StartTranscription')).toHaveLength(1);
    expect(button().disabled).toBe(false);
    expect(status().dataset.status).toBe('recording');

    const stop = deferred<unknown>();
    shell.handle('ASRService.StopTranscription', () => stop.promise);
    await fireEvent.click(button());
    await fireEvent.click(button());
    stop.resolve(null);
    await settle();
    expect(shell.callsOf('ASRService.StopTranscription')).toHaveLength(1);
    expect(shell.callsOf('ASRService.StartTranscription')).toHaveLength(1);
    expect(status().textContent?.trim()).toBe('Ready to record');
  });
});

describe('stop and generation', () => {
  async function recordAndStop(texts: string[]) {
    shell.handle('ASRService.StopTranscription', () => session({ segments: texts.map((t) => segment(t)) }));
    render(RecordView);
    await click();
    await click();
  }

  it.each([
    { name: '20 characters after trimming generate nothing', texts: [' 0123456789', '012345678 '], generates: false },
    { name: '21 characters ask for a generation', texts: ['0123456789', '0123456789'], generates: true },
  ])('$name', async ({ texts, generates }) => {
    shell
      .handle('LLMService.GenerateCombined', () => ({ title: 'T', summary: 'S', tags: [] }))
      .handle('SessionService.GetSession', () => session())
      .handle('SessionService.SaveSession', () => null);
    await recordAndStop(texts);
    expect(lines()).toEqual(texts);
    expect(shell.callsOf('LLMService.GenerateCombined')).toEqual(generates ? [[texts.join(' ')]] : []);
    expect(shell.callsOf('SessionService.SaveSession')).toHaveLength(generates ? 1 : 0);
  });

  it('re-reads the session, saves the generated fields over it and shows them in the result card', async () => {
    const generation = deferred<unknown>();
    // Diarization finished while the model was thinking: the re-read carries the speakers.
    const diarized = session({
      segments: [segment('Hello everyone, welcome.', 'speaker-0'), segment('Thanks for having me.', 'speaker-1')],
      speakers: [
        { id: 'speaker-0', label: 'Speaker 1' },
        { id: 'speaker-1', label: 'Speaker 2' },
      ],
    });
    shell
      .handle('ASRService.StopTranscription', () =>
        session({ segments: [segment('Hello everyone, welcome.'), segment('Thanks for having me.')] }),
      )
      .handle('LLMService.GenerateCombined', () => generation.promise)
      .handle('SessionService.GetSession', () => diarized)
      .handle('SessionService.SaveSession', () => null);
    render(RecordView);
    await click();
    await click();

    expect(status().textContent?.trim()).toBe('Generating summary...');
    expect(button().disabled).toBe(false);
    expect(screen.getByTestId('result-card').classList.contains('empty')).toBe(true);

    generation.resolve({ title: 'Weekly sync', summary: 'Key points:\n- one\n- two', tags: ['meeting', 'planning'] });
    await settle();

    expect(shell.methods().slice(-4)).toEqual([
      'ASRService.StopTranscription',
      'LLMService.GenerateCombined',
      'SessionService.GetSession',
      'SessionService.SaveSession',
    ]);
    expect(shell.callsOf('SessionService.GetSession')).toEqual([['S1']]);
    const [[saved]] = shell.callsOf('SessionService.SaveSession') as [[Record<string, unknown>]];
    expect(saved).toMatchObject({
      id: 'S1',
      title: 'Weekly sync',
      summary: 'Key points:\n- one\n- two',
      tags: ['meeting', 'planning'],
      speakers: [
        { id: 'speaker-0', label: 'Speaker 1' },
        { id: 'speaker-1', label: 'Speaker 2' },
      ],
      segments: [
        { text: 'Hello everyone, welcome.', speakerId: 'speaker-0' },
        { text: 'Thanks for having me.', speakerId: 'speaker-1' },
      ],
    });

    expect(status().textContent?.trim()).toBe('Ready to record');
    expect(screen.getByTestId('result-card').classList.contains('empty')).toBe(false);
    expect(screen.getByTestId('result-title').textContent).toBe('Weekly sync');
    expect(screen.getByTestId('result-summary').textContent).toBe('Key points:\n- one\n- two');
    expect(Array.from(screen.getByTestId('result-tags').children).map((c) => c.textContent)).toEqual([
      'meeting',
      'planning',
    ]);
  });

  it('an empty generation keeps title and summary and clears the tags', async () => {
    shell
      .handle('LLMService.GenerateCombined', () => ({ title: '', summary: '', tags: [] }))
      .handle('SessionService.GetSession', () => session({ title: 'Kept', summary: 'Kept summary', tags: ['old'] }))
      .handle('SessionService.SaveSession', () => null);
    await recordAndStop(['a transcript long enough to count']);
    const [[saved]] = shell.callsOf('SessionService.SaveSession') as [[Record<string, unknown>]];
    expect(saved).toMatchObject({ title: 'Kept', summary: 'Kept summary', tags: [] });
    expect(screen.getByTestId('result-title').textContent).toBe('Kept');
    expect(screen.queryByTestId('result-tags')).toBeNull();
  });

  it('falls back to the stopped session when the re-read fails', async () => {
    shell
      .handle('LLMService.GenerateCombined', () => ({ title: 'T', summary: 'S', tags: ['x'] }))
      .handle('SessionService.GetSession', () => Promise.reject(runtimeError('session not found: S1')))
      .handle('SessionService.SaveSession', () => null);
    await recordAndStop(['a transcript long enough to count']);
    const [[saved]] = shell.callsOf('SessionService.SaveSession') as [[Record<string, unknown>]];
    expect(saved).toMatchObject({ id: 'S1', title: 'T', segments: [{ text: 'a transcript long enough to count' }] });
    expect(screen.getByTestId('result-title').textContent).toBe('T');
  });

  it.each<{ name: string; generate: Handler; save: Handler; logged: boolean }>([
    { name: 'the generation fails', generate: () => Promise.reject(runtimeError('ollama not available')), save: () => null, logged: true },
    { name: 'the generation returns nothing', generate: () => null, save: () => null, logged: false },
    {
      name: 'the save fails',
      generate: () => ({ title: 'T', summary: 'S', tags: [] }),
      save: () => Promise.reject(runtimeError('write failed')),
      logged: true,
    },
  ])('nothing is shown when $name', async ({ generate, save, logged }) => {
    shell
      .handle('LLMService.GenerateCombined', generate)
      .handle('SessionService.GetSession', () => session())
      .handle('SessionService.SaveSession', save);
    await recordAndStop(['a transcript long enough to count']);
    expect(status().textContent?.trim()).toBe('Ready to record');
    expect(screen.getByTestId('result-card').classList.contains('empty')).toBe(true);
    expect(console.error).toHaveBeenCalledTimes(logged ? 1 : 0);
  });

  it('the generating status lasts until the last of two overlapping generations ends', async () => {
    const first = deferred<unknown>();
    const second = deferred<unknown>();
    const pending = [first, second];
    shell
      .handle('LLMService.GenerateCombined', () => pending.shift()!.promise)
      .handle('SessionService.GetSession', () => session())
      .handle('SessionService.SaveSession', () => null);
    await recordAndStop(['a transcript long enough to count']);
    await click();
    await click();
    expect(shell.callsOf('LLMService.GenerateCombined')).toHaveLength(2);
    first.resolve(null);
    await settle();
    expect(status().textContent?.trim()).toBe('Generating summary...');
    second.resolve(null);
    await settle();
    expect(status().textContent?.trim()).toBe('Ready to record');
  });

  it('a generation that ends during a new recording does not bring the old session back', async () => {
    const generation = deferred<unknown>();
    shell
      .handle('LLMService.GenerateCombined', () => generation.promise)
      .handle('SessionService.GetSession', () => session())
      .handle('SessionService.SaveSession', () => null);
    await recordAndStop(['a transcript long enough to count']);
    await click(); // second recording
    shell.emit('asr:segment', segment('live'));
    generation.resolve({ title: 'Old recording', summary: '', tags: [] });
    await settle();
    expect(shell.callsOf('SessionService.SaveSession')).toHaveLength(1);

    // Were the old session back as the last one, this would load it over the live transcript.
    shell.emit('diarization:complete', { sessionId: 'S1', speakers: 2 });
    await settle();
    expect(shell.callsOf('SessionService.GetSession')).toHaveLength(1);
    expect(lines()).toEqual(['live']);

    shell.handle('ASRService.StopTranscription', () => session({ id: 'S2', segments: [segment('live')] }));
    await click();
    expect(screen.queryByTestId('result-title')).toBeNull();
  });
});

describe('diarization events', () => {
  it('before any stop only the status changes', async () => {
    shell.handle('SessionService.GetSession', () => session());
    render(RecordView);
    shell.emit('diarization:start', { sessionId: 'S0' });
    expect(status().textContent?.trim()).toBe('Identifying speakers...');
    shell.emit('diarization:complete', { sessionId: 'S0', speakers: 2 });
    await settle();
    expect(status().textContent?.trim()).toBe('Ready to record');
    expect(shell.methods()).toEqual(['ASRService.IsTranscribing']);
  });

  it('diarization:error ends the speaker identification display', () => {
    render(RecordView);
    shell.emit('diarization:start', { sessionId: 'S1' });
    shell.emit('diarization:error', { sessionId: 'S1', error: 'no model' });
    expect(status().textContent?.trim()).toBe('Ready to record');
  });

  it('after a stop, completion reloads the last session and colours speakers afresh', async () => {
    render(RecordView);
    await click();
    await click();
    shell.emit('diarization:start', { sessionId: 'S1' });
    expect(status().textContent?.trim()).toBe('Identifying speakers...');

    shell.handle('SessionService.GetSession', () =>
      session({ segments: [segment('a', 'speaker-0'), segment('b', 'speaker-0'), segment('c', 'speaker-1'), segment('d')] }),
    );
    // The payload's id is not what decides the reload.
    shell.emit('diarization:complete', { sessionId: 'other', speakers: 2 });
    await settle();
    expect(shell.callsOf('SessionService.GetSession')).toEqual([['S1']]);
    expect(status().textContent?.trim()).toBe('Ready to record');

    const groups = () =>
      Array.from(screen.getByTestId('transcript').querySelectorAll<HTMLElement>('.speaker-group')).map((g) => ({
        key: g.querySelector('.speaker')?.textContent ?? '',
        colour: g.style.borderLeftColor,
        lines: Array.from(g.querySelectorAll('.line')).map((l) => l.textContent),
      }));
    const violet = 'rgb(139, 92, 246)';
    const cyan = 'rgb(6, 182, 212)';
    expect(groups()).toEqual([
      { key: 'speaker-0', colour: violet, lines: ['a', 'b'] },
      { key: 'speaker-1', colour: cyan, lines: ['c'] },
      { key: '', colour: violet, lines: ['d'] },
    ]);
    const label = screen.getByTestId('transcript').querySelector<HTMLElement>('.speaker')!;
    expect(label.style.color).toBe(violet);

    // A second run that lists speaker-1 first hands out the colours afresh.
    shell.handle('SessionService.GetSession', () => session({ segments: [segment('x', 'speaker-1'), segment('y', 'speaker-0')] }));
    shell.emit('diarization:complete', { sessionId: 'S1', speakers: 2 });
    await settle();
    expect(groups().map((g) => [g.key, g.colour])).toEqual([
      ['speaker-1', violet],
      ['speaker-0', cyan],
    ]);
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
    expect(status().textContent?.trim()).toBe('Ready to record');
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

  it('a poll that replaces the transcript keeps it', async () => {
    render(RecordView);
    await click();
    shell.emit('asr:partial', { text: 'still talking' });
    shell.handle('ASRService.GetTranscript', () => [segment('earlier')]);
    await advance(500);
    expect(lines()).toEqual(['earlier']);
    expect(partialLine()).toBe('still talking');
  });

  it('the stop takes it away, and a new recording starts without the old one', async () => {
    render(RecordView);
    await click();
    shell.emit('asr:partial', { text: 'cut off' });
    await click(); // stop: the session's segments are the transcript now
    expect(partialLine()).toBeNull();
    expect(lines()).toEqual(['Hello there.']);

    // Text that arrives between recordings (the shortcut's) shows, and a start clears it.
    shell.emit('asr:partial', { text: 'from the shortcut' });
    expect(partialLine()).toBe('from the shortcut');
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
    shell.handle('ASRService.StartTranscription', () => start.promise);
    const { unmount } = render(RecordView);
    await fireEvent.click(button());
    unmount();
    start.resolve('S1');
    await settle();
    expect(vi.getTimerCount()).toBe(0);
    expect(shell.subscriptions()).toBe(0);
  });
});

describe('auto-generate preferences', () => {
  const generated = { title: 'New title', summary: 'New summary', tags: ['new'] };
  const stored = { title: 'Old title', summary: 'Old summary', tags: ['old'] };
  const text = 'a transcript long enough to count';

  async function stopWith(auto: Record<string, unknown> | Error) {
    shell
      .handle('PreferencesService.GetPreferences', () => (auto instanceof Error ? Promise.reject(auto) : auto))
      .handle('ASRService.StopTranscription', () => session({ ...stored, segments: [segment(text)] }))
      .handle('LLMService.GenerateCombined', () => generated)
      .handle('SessionService.GetSession', () => session({ ...stored, segments: [segment(text)] }))
      .handle('SessionService.SaveSession', () => null);
    render(RecordView);
    await click();
    await click();
  }

  const on = { autoGenerateTitle: true, autoGenerateSummary: true, autoGenerateTags: true };
  it.each([
    { name: 'all three on: all applied', auto: on, want: generated },
    { name: 'titles only', auto: { ...on, autoGenerateSummary: false, autoGenerateTags: false }, want: { ...stored, title: 'New title' } },
    { name: 'summaries only', auto: { ...on, autoGenerateTitle: false, autoGenerateTags: false }, want: { ...stored, summary: 'New summary' } },
    { name: 'tags only', auto: { ...on, autoGenerateTitle: false, autoGenerateSummary: false }, want: { ...stored, tags: ['new'] } },
    { name: 'unreadable preferences: all applied', auto: runtimeError('boom'), want: generated },
  ])('$name', async ({ auto, want }) => {
    await stopWith(auto);
    expect(shell.callsOf('LLMService.GenerateCombined')).toEqual([[text]]);
    const [[saved]] = shell.callsOf('SessionService.SaveSession') as [[Record<string, unknown>]];
    expect({ title: saved.title, summary: saved.summary, tags: saved.tags }).toEqual(want);
    expect(screen.getByTestId('result-title').textContent).toBe(want.title);
  });

  it('all three off: the language model is not asked and nothing is saved', async () => {
    await stopWith({ autoGenerateTitle: false, autoGenerateSummary: false, autoGenerateTags: false });
    expect(shell.callsOf('LLMService.GenerateCombined')).toHaveLength(0);
    expect(shell.callsOf('SessionService.SaveSession')).toHaveLength(0);
    expect(status().textContent?.trim()).toBe('Ready to record');
  });

  it('the preferences are read alongside the stop, not after it', async () => {
    await stopWith(on);
    const m = shell.methods();
    expect(m.indexOf('PreferencesService.GetPreferences')).toBeLessThan(m.indexOf('ASRService.StopTranscription'));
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
    expect(shell.callsOf('ASRService.StartTranscription')).toHaveLength(0);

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
    expect(shell.callsOf('ASRService.StartTranscription')).toHaveLength(1);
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
