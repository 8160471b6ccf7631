// The sessions view against a stand-in shell: the list and its search and tag filter
// (answers out of order, the drawn window of a long list), selection, the detail pane
// with speakers shown by their labels, and the actions export (to the clipboard or a
// file), detect speakers, regenerate, delete and naming a speaker, with their failures
// shown in the pane; importing an audio file; the back end's news about a session.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen, within } from '@testing-library/svelte';
import { FakeShell, deferred, pagedList, runtimeError, settle, type Handler } from '../test/fake-shell';
import SessionsView from './SessionsView.svelte';
import { Playback } from '../lib/playback.svelte';

// The view asks for the list a page at a time; the cases give whole lists and the
// stand-in cuts the pages, and they check the query and tag asked for.
const LIST = 'SessionService.ListSessionPage';
class Shell extends FakeShell {
  handle(name: string, handler: Handler): this {
    return super.handle(name, name === LIST ? pagedList(handler) : handler);
  }
  callsOf(name: string): unknown[][] {
    const calls = super.callsOf(name);
    return name === LIST ? calls.map((args) => args.slice(0, 2)) : calls;
  }
}

function summary(over: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    id: 'S1',
    title: 'Weekly sync',
    createdAt: '2025-03-01T14:05:09+01:00',
    duration: 65.9,
    tags: ['work'],
    speakerCount: 2,
    segmentCount: 3,
    snippet: '',
    ...over,
  };
}

function session(over: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    id: 'S1',
    title: 'Weekly sync',
    summary: 'We agreed on the plan.',
    tags: ['work'],
    language: 'en',
    createdAt: '2025-03-01T14:05:09+01:00',
    updatedAt: '2025-03-01T14:15:00+01:00',
    duration: 65.9,
    audioPath: '/home/u/.config/vesko/sessions/S1/audio.wav',
    segments: [
      { text: 'Hello there.', startTime: 0, endTime: 1, speakerId: 'speaker-0' },
      { text: 'Hi.', startTime: 1, endTime: 2, speakerId: 'speaker-0' },
      { text: 'Let us start.', startTime: 2, endTime: 3, speakerId: 'speaker-1' },
    ],
    speakers: [
      { id: 'speaker-0', label: 'Speaker 1' },
      { id: 'speaker-1', label: 'Alice' },
    ],
    ...over,
  };
}

const byTestId = (id: string) => screen.queryByTestId(id);
const items = () => screen.queryAllByTestId('session-item');
const itemTitles = () => items().map((e) => e.querySelector('.item-title')?.textContent);
const text = (id: string) => byTestId(id)?.textContent?.replace(/\s+/g, ' ').trim() ?? null;

async function type(value: string) {
  await fireEvent.input(screen.getByTestId('search'), { target: { value } });
  await settle();
}

async function click(el: Element | null) {
  if (!el) throw new Error('nothing to click');
  await fireEvent.click(el);
  await settle();
}

async function selectFirst() {
  await click(items()[0]);
}

let shell: FakeShell;
let clipboard: { writeText: ReturnType<typeof vi.fn> };

beforeEach(() => {
  shell = new Shell()
    .handle(LIST, () => [summary()])
    .handle('SessionService.GetAllTags', () => ['work'])
    .handle('SessionService.GetSession', () => session());
  clipboard = { writeText: vi.fn().mockResolvedValue(undefined) };
  Object.defineProperty(navigator, 'clipboard', { value: clipboard, configurable: true });
  vi.spyOn(window, 'alert').mockImplementation(() => {});
  vi.spyOn(window, 'confirm').mockImplementation(() => true);
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  delete window.vesko;
  delete (navigator as { clipboard?: unknown }).clipboard;
});

describe('the list', () => {
  it('asks for the summaries and the tags when built, and shows each session', async () => {
    shell.handle(LIST, () => [
      summary(),
      summary({ id: 'S2', title: '', tags: [], speakerCount: 0, duration: 0, createdAt: undefined }),
    ]);
    render(SessionsView);
    await settle();
    expect(shell.callsOf(LIST)).toEqual([['', '']]);
    expect(shell.callsOf('SessionService.GetAllTags')).toEqual([[]]);
    // diarization:complete, four generation events and import:progress.
    expect(shell.subscriptions()).toBe(6);
    expect(itemTitles()).toEqual(['Weekly sync', 'Untitled']);
    const [first, second] = items();
    expect(first.querySelector('.item-meta')?.textContent).toMatch(/2025.*1:05\s*2 speakers/);
    expect(first.querySelector('.speaker-count')?.textContent).toBe('2 speakers');
    expect([...first.querySelectorAll('.chip')].map((c) => c.textContent)).toEqual(['work']);
    expect(second.querySelector('.item-meta')?.textContent?.trim()).toBe('0:00');
    expect(second.querySelector('.speaker-count')).toBeNull();
    expect(second.querySelector('.chips')).toBeNull();
    expect([...screen.getByTestId('tag-filter').querySelectorAll('button')].map((b) => b.textContent)).toEqual(['All', 'work']);
    expect(text('detail')).toBe('Select a session to view details.');
  });

  it('says it is loading until the first answer: the back end may still be reading the sessions', async () => {
    const answer = deferred<unknown>();
    shell.handle(LIST, () => answer.promise);
    render(SessionsView);
    await settle();
    expect(text('session-list')).toBe('Loading sessions...');
    answer.resolve([summary()]);
    await settle();
    expect(byTestId('list-loading')).toBeNull();
    expect(itemTitles()).toEqual(['Weekly sync']);
  });

  it('with no sessions says so and shows no tag filter', async () => {
    shell.handle(LIST, () => []).handle('SessionService.GetAllTags', () => []);
    render(SessionsView);
    await settle();
    expect(text('session-list')).toBe('No sessions yet. Record a session to get started.');
    expect(byTestId('tag-filter')).toBeNull();
  });

  it('asks on every keystroke, and a tag and the query apply together', async () => {
    render(SessionsView);
    await settle();
    await type('b');
    await type('bu');
    await click(screen.getByText('work', { selector: '.filter' }));
    expect(screen.getByText('work', { selector: '.filter' }).classList.contains('active')).toBe(true);
    await type('bud');
    await click(screen.getByText('All', { selector: '.filter' }));
    expect(shell.callsOf(LIST)).toEqual([
      ['', ''],
      ['b', ''],
      ['bu', ''],
      ['bu', 'work'],
      ['bud', 'work'],
      ['bud', ''],
    ]);
  });

  it('an answer arriving after a newer one is dropped; one arriving before it is shown until then', async () => {
    const pending = new Map<string, ReturnType<typeof deferred<unknown>>>();
    shell.handle(LIST, (q) => {
      if (q === '') return [summary()];
      const d = deferred<unknown>();
      pending.set(String(q), d);
      return d.promise;
    });
    render(SessionsView);
    await settle();
    await type('b');
    await type('bu');
    await type('bud');
    pending.get('bu')!.resolve([summary({ id: 'bu', title: 'from bu' })]);
    await settle();
    expect(itemTitles()).toEqual(['from bu']);
    pending.get('bud')!.resolve([summary({ id: 'bud', title: 'from bud' })]);
    await settle();
    pending.get('b')!.resolve([summary({ id: 'b', title: 'from b' })]);
    await settle();
    expect(itemTitles()).toEqual(['from bud']);
  });

  it('marks the hit in a snippet and shows no snippet line without one', async () => {
    shell.handle(LIST, (q) =>
      q === '' ? [summary()] : [summary({ snippet: 'we should move the Deadline by a week' }), summary({ id: 'S2', title: 'Deadline' })],
    );
    render(SessionsView);
    await settle();
    expect(screen.queryAllByTestId('snippet')).toHaveLength(0);
    await type('deadline');
    const [hit] = screen.getAllByTestId('snippet');
    expect(hit.textContent).toBe('we should move the Deadline by a week');
    expect(hit.querySelector('mark')?.textContent).toBe('Deadline');
    expect(screen.getAllByTestId('snippet')).toHaveLength(1);
  });

  it('a long list puts only a window of its items into the page', async () => {
    const many = Array.from({ length: 10000 }, (_, i) => summary({ id: `S${i}`, title: `Session ${i}` }));
    shell.handle(LIST, () => many);
    render(SessionsView);
    await settle();
    expect(byTestId('session-list')?.dataset.count).toBe('10000');
    expect(items().length).toBeGreaterThan(5);
    expect(items().length).toBeLessThan(60);
    expect(itemTitles()[0]).toBe('Session 0');
    const rows = byTestId('session-list')!.querySelector('.rows') as HTMLElement;
    expect(parseInt(rows.style.height, 10)).toBeGreaterThan(10000 * 60);
  });

  it('a failing list keeps what is shown', async () => {
    render(SessionsView);
    await settle();
    shell.handle(LIST, () => Promise.reject(runtimeError('boom')));
    await type('x');
    expect(itemTitles()).toEqual(['Weekly sync']);
    expect(console.error).toHaveBeenCalled();
  });
});

describe('the detail pane', () => {
  it('shows the selected session whole: meta, summary, tags, speakers and the transcript by speaker id, titled by label', async () => {
    render(SessionsView);
    await settle();
    await selectFirst();
    expect(shell.callsOf('SessionService.GetSession')).toEqual([['S1']]);
    expect(items()[0].classList.contains('selected')).toBe(true);
    expect(text('detail-title')).toBe('Weekly sync');
    expect(text('detail-meta')).toMatch(/2025.* 1:05 en Audio saved$/);
    expect(text('summary')).toBe('Summary We agreed on the plan.');
    expect(text('tags')).toBe('Tags work');
    const rows = screen.getAllByTestId('speaker-row');
    expect(rows.map((r) => r.dataset.key)).toEqual(['Speaker 1', 'Alice']);
    // Only the generic key can be saved as a profile.
    expect(rows.map((r) => within(r).queryByTestId('save-as-profile') !== null)).toEqual([true, false]);
    const groups = [...screen.getByTestId('transcript').querySelectorAll('.speaker-group')] as HTMLElement[];
    expect(
      groups.map((g) => [g.dataset.speaker, g.querySelector('.speaker')?.textContent, [...g.querySelectorAll('.line')].map((l) => l.textContent)]),
    ).toEqual([
      ['speaker-0', 'Speaker 1', ['Hello there.', 'Hi.']],
      ['speaker-1', 'Alice', ['Let us start.']],
    ]);
    // The dot and the transcript agree on a speaker's colour.
    const dots = rows.map((r) => (r.querySelector('.dot') as HTMLElement).style.backgroundColor);
    expect(groups.map((g) => g.style.borderLeftColor)).toEqual(dots);
    expect(dots[0]).not.toBe(dots[1]);
    expect(screen.getByTestId('detect').getAttribute('title')).toBe('Run speaker detection');
    expect((screen.getByTestId('export-format') as HTMLSelectElement).value).toBe('markdown');
    expect([...(screen.getByTestId('export-format') as HTMLSelectElement).options].map((o) => `${o.textContent}=${o.value}`)).toEqual([
      'Markdown=markdown',
      'Plain Text=text',
      'JSON=json',
      'Subtitles (SRT)=srt',
      'Subtitles (WebVTT)=vtt',
    ]);
  });

  it('an empty session: Untitled, no sections but the transcript, no language or audio badge', async () => {
    shell.handle('SessionService.GetSession', () => session({ title: '', summary: '', tags: [], language: '', audioPath: '', segments: [], speakers: undefined }));
    render(SessionsView);
    await settle();
    await selectFirst();
    expect(text('detail-title')).toBe('Untitled');
    expect(text('detail-meta')).toMatch(/1:05$/);
    expect(byTestId('summary')).toBeNull();
    expect(byTestId('tags')).toBeNull();
    expect(byTestId('speakers')).toBeNull();
    expect(text('transcript')).toBe('Transcript No transcript available.');
  });

  it('a session that cannot be read shows the list line and the reason', async () => {
    shell.handle('SessionService.GetSession', () => Promise.reject(runtimeError('session not found: S1')));
    render(SessionsView);
    await settle();
    await selectFirst();
    expect(text('detail-title')).toBe('Weekly sync');
    expect(text('action-error')).toBe('Failed to load session: RuntimeError: session not found: S1');
  });

  it('the latest click decides the pane even when an earlier answer comes last', async () => {
    shell.handle(LIST, () => [summary(), summary({ id: 'S2', title: 'Second' })]);
    const slow = deferred<unknown>();
    shell.handle('SessionService.GetSession', (id) => (id === 'S1' ? slow.promise : session({ id: 'S2', title: 'Second' })));
    render(SessionsView);
    await settle();
    await click(items()[0]);
    await click(items()[1]);
    slow.resolve(session());
    await settle();
    expect(text('detail-title')).toBe('Second');
    expect(items().map((e) => e.classList.contains('selected'))).toEqual([false, true]);
  });

  it.each([
    { event: 'diarization:complete', payload: { speakers: 2 }, tagReads: 0 },
    { event: 'generation:complete', payload: { title: 'Reloaded', summary: '', tags: [] }, tagReads: 1 },
  ])('"$event" reloads the selected session only when it is the one, and the list always', async ({ event, payload, tagReads }) => {
    render(SessionsView);
    await settle();
    await selectFirst();
    const tags = shell.callsOf('SessionService.GetAllTags').length;
    shell.handle('SessionService.GetSession', () => session({ title: 'Reloaded' }));
    shell.emit(event, { sessionId: 'other', ...payload });
    await settle();
    expect(text('detail-title')).toBe('Weekly sync');
    expect(shell.callsOf('SessionService.GetSession')).toHaveLength(1);
    expect(shell.callsOf(LIST)).toHaveLength(2);
    shell.emit(event, { sessionId: 'S1', ...payload });
    await settle();
    expect(text('detail-title')).toBe('Reloaded');
    expect(shell.callsOf(LIST)).toHaveLength(3);
    // Generated tags change the tag filter too.
    expect(shell.callsOf('SessionService.GetAllTags')).toHaveLength(tags + 2 * tagReads);
  });

  it('removes its subscriptions when discarded', async () => {
    const { unmount } = render(SessionsView);
    await settle();
    unmount();
    expect(shell.subscriptions()).toBe(0);
  });
});

describe('export', () => {
  it.each(['markdown', 'text', 'json'])('copies the %s export and says so', async (format) => {
    shell.handle('SessionService.ExportSession', (_id, f) => `exported as ${f}\n`);
    render(SessionsView);
    await settle();
    await selectFirst();
    await fireEvent.change(screen.getByTestId('export-format'), { target: { value: format } });
    await click(screen.getByTestId('export'));
    expect(shell.callsOf('SessionService.ExportSession')).toEqual([['S1', format]]);
    expect(clipboard.writeText).toHaveBeenCalledWith(`exported as ${format}\n`);
    expect(window.alert).toHaveBeenCalledWith(`Session exported as ${format} and copied to clipboard.`);
    expect(byTestId('action-error')).toBeNull();
  });

  it.each([
    { name: 'the export fails', setup: () => shell.handle('SessionService.ExportSession', () => Promise.reject(runtimeError('unsupported export format: x'))), want: 'Export failed: RuntimeError: unsupported export format: x' },
    {
      name: 'no clipboard takes the text',
      setup: () => {
        shell.handle('SessionService.ExportSession', () => 'x');
        clipboard.writeText.mockRejectedValue(new Error('NotAllowedError'));
      },
      want: 'Export failed: RuntimeError: the clipboard is not available',
    },
  ])('shows the failure in the pane when $name', async ({ setup, want }) => {
    setup();
    render(SessionsView);
    await settle();
    await selectFirst();
    await click(screen.getByTestId('export'));
    expect(text('action-error')).toBe(want);
    expect(window.alert).not.toHaveBeenCalled();
  });
});

describe('save as', () => {
  it('writes the chosen format through the back end and shows where; a cancel shows nothing', async () => {
    const answers: unknown[] = ['/home/u/Weekly sync.srt', null];
    shell.handle('SessionService.ExportSessionToFile', () => answers.shift());
    render(SessionsView);
    await settle();
    await selectFirst();
    await fireEvent.change(screen.getByTestId('export-format'), { target: { value: 'srt' } });
    await click(screen.getByTestId('save-as'));
    expect(shell.callsOf('SessionService.ExportSessionToFile')).toEqual([['S1', 'srt']]);
    expect(text('saved-path')).toBe('Saved to /home/u/Weekly sync.srt');
    await click(screen.getByTestId('save-as'));
    expect(byTestId('saved-path')).toBeNull();
    expect(byTestId('action-error')).toBeNull();
    expect(clipboard.writeText).not.toHaveBeenCalled();
  });

  it('shows a failure in the pane', async () => {
    shell.handle('SessionService.ExportSessionToFile', () => Promise.reject(runtimeError('failed to save export: open /x: permission denied')));
    render(SessionsView);
    await settle();
    await selectFirst();
    await click(screen.getByTestId('save-as'));
    expect(text('action-error')).toBe('Save failed: RuntimeError: failed to save export: open /x: permission denied');
  });
});

describe('import', () => {
  const imported = () =>
    session({
      id: 'S9',
      title: 'meeting',
      summary: '',
      tags: [],
      speakers: [],
      segments: [{ text: 'hello world, this is the imported meeting', startTime: 0, endTime: 3, speakerId: '' }],
    });

  it('imports the chosen file with its progress, shows the new session, and its generation events fill it in', async () => {
    const done = deferred<unknown>();
    shell
      .handle('ImportService.ChooseAudioFile', () => '/home/u/meeting.mp3')
      .handle('ImportService.ImportAudioFile', () => done.promise)
      .handle('SessionService.GetSession', (id) => (id === 'S9' ? imported() : session()));
    render(SessionsView);
    await settle();
    await click(screen.getByTestId('import'));
    expect(shell.callsOf('ImportService.ImportAudioFile')).toEqual([['/home/u/meeting.mp3', 'auto']]);
    expect(text('import-status')).toBe('Importing...');
    expect((screen.getByTestId('import') as HTMLButtonElement).disabled).toBe(true);
    shell.emit('import:progress', { path: '/other.wav', progress: 0.5, status: 'decoding' });
    expect(text('import-status')).toBe('Importing...');
    shell.emit('import:progress', { path: '/home/u/meeting.mp3', progress: 0.04, status: 'decoding' });
    expect(text('import-status')).toBe('Reading audio meeting.mp3... 4%');
    shell.emit('import:progress', { path: '/home/u/meeting.mp3', progress: 0.1, status: 'transcribing' });
    expect(text('import-status')).toBe('Transcribing meeting.mp3... 10%');
    shell.emit('import:progress', { path: '/home/u/meeting.mp3', progress: 0.9, status: 'diarizing' });
    expect(text('import-status')).toBe('Detecting speakers meeting.mp3... 90%');
    done.resolve('S9');
    await settle();
    expect(byTestId('import-status')).toBeNull();
    expect(shell.callsOf(LIST).length).toBeGreaterThan(1);
    expect(text('detail-title')).toBe('meeting');

    shell.handle('SessionService.GetSession', () => ({ ...imported(), title: 'Imported meeting', summary: 'Said hello.' }));
    shell.emit('generation:complete', { sessionId: 'S9', title: 'Imported meeting', summary: 'Said hello.', tags: [] });
    await settle();
    expect(text('detail-title')).toBe('Imported meeting');
    expect(text('summary')).toBe('Summary Said hello.');
    // The back end generates and stores; the page only shows.
    expect(shell.methods().filter((m) => m.startsWith('LLMService.') || m === 'SessionService.SaveSession')).toEqual([]);
  });

  it('a generation that ends while the new session is being read is read again', async () => {
    const read = deferred<unknown>();
    shell
      .handle('ImportService.ChooseAudioFile', () => '/home/u/meeting.mp3')
      .handle('ImportService.ImportAudioFile', () => 'S9')
      .handle('SessionService.GetSession', () => read.promise);
    render(SessionsView);
    await settle();
    await click(screen.getByTestId('import'));
    // The read began before the generation stored its fields.
    shell.emit('generation:complete', { sessionId: 'S9', title: 'Imported meeting', summary: '', tags: [] });
    shell.handle('SessionService.GetSession', () => ({ ...imported(), title: 'Imported meeting' }));
    read.resolve(imported());
    await settle();
    expect(shell.callsOf('SessionService.GetSession')).toEqual([['S9'], ['S9']]);
    expect(text('detail-title')).toBe('Imported meeting');
  });

  it.each([
    { name: 'the user cancels', choose: () => null, want: null, imports: 0 },
    { name: 'the chooser fails', choose: () => Promise.reject(runtimeError('no file chooser available')), want: 'Import failed: RuntimeError: no file chooser available', imports: 0 },
    { name: 'the file is not audio', choose: () => '/home/u/notes.mp3', want: 'Import failed: RuntimeError: failed to import audio file: /home/u/notes.mp3 is empty', imports: 1 },
  ])('shows nothing new when $name', async ({ choose, want, imports }) => {
    shell
      .handle('ImportService.ChooseAudioFile', choose)
      .handle('ImportService.ImportAudioFile', () => Promise.reject(runtimeError('failed to import audio file: /home/u/notes.mp3 is empty')));
    render(SessionsView);
    await settle();
    await click(screen.getByTestId('import'));
    expect(shell.callsOf('ImportService.ImportAudioFile').length).toBe(imports);
    expect(text('import-error')).toBe(want);
    expect(byTestId('import-status')).toBeNull();
    expect(byTestId('detail-title')).toBeNull();
    expect((screen.getByTestId('import') as HTMLButtonElement).disabled).toBe(false);
  });
});

describe('detect speakers', () => {
  it('without saved audio says why and calls nothing', async () => {
    shell.handle('SessionService.GetSession', () => session({ audioPath: '' }));
    render(SessionsView);
    await settle();
    await selectFirst();
    const button = screen.getByTestId('detect');
    expect(button.getAttribute('title')).toBe('No saved audio');
    expect(button.getAttribute('aria-disabled')).toBe('true');
    const before = shell.calls.length;
    await click(button);
    expect(text('detection-error')).toBe('No saved audio for this session. Enable "Save audio recordings" in Settings > Speakers.');
    expect(shell.calls.length).toBe(before);
  });

  it('runs the detection, shows it running, then reloads the session and the list', async () => {
    const run = deferred<unknown>();
    shell.handle('DiarizationService.DiarizeExistingSession', () => run.promise);
    render(SessionsView);
    await settle();
    await selectFirst();
    await click(screen.getByTestId('detect'));
    expect(screen.getByTestId('detect').textContent).toBe('Detecting...');
    expect((screen.getByTestId('detect') as HTMLButtonElement).disabled).toBe(true);
    shell.handle('SessionService.GetSession', () => session({ title: 'After detection' }));
    run.resolve([{ id: 'speaker-0', label: 'Speaker 1' }]);
    await settle();
    expect(shell.callsOf('DiarizationService.DiarizeExistingSession')).toEqual([['S1']]);
    expect(text('detail-title')).toBe('After detection');
    expect(screen.getByTestId('detect').textContent).toBe('Detect Speakers');
    expect(shell.callsOf(LIST)).toHaveLength(2);
  });

  it('a failed detection shows its text form', async () => {
    shell.handle('DiarizationService.DiarizeExistingSession', () =>
      Promise.reject(runtimeError('failed to load session audio: open audio.wav: No such file or directory')),
    );
    render(SessionsView);
    await settle();
    await selectFirst();
    await click(screen.getByTestId('detect'));
    expect(text('detection-error')).toBe(
      'Diarization failed: RuntimeError: failed to load session audio: open audio.wav: No such file or directory',
    );
    expect((screen.getByTestId('detect') as HTMLButtonElement).disabled).toBe(false);
  });
});

describe('regenerate', () => {
  it('does nothing for a session without transcript', async () => {
    shell.handle('SessionService.GetSession', () => session({ segments: [] }));
    render(SessionsView);
    await settle();
    await selectFirst();
    const before = shell.calls.length;
    await click(screen.getByTestId('regenerate'));
    expect(shell.calls.length).toBe(before);
  });

  it('asks the recording service, shows the session it stored, and refreshes list and tags', async () => {
    const regenerated = deferred<unknown>();
    shell.handle('RecordingService.Regenerate', () => regenerated.promise);
    render(SessionsView);
    await settle();
    await selectFirst();
    await click(screen.getByTestId('regenerate'));
    expect(screen.getByTestId('regenerate').textContent).toBe('Generating...');
    expect((screen.getByTestId('regenerate') as HTMLButtonElement).disabled).toBe(true);
    regenerated.resolve(session({ title: 'New title', tags: [], speakers: [{ id: 'speaker-0', label: 'Bob' }] }));
    await settle();
    expect(shell.callsOf('RecordingService.Regenerate')).toEqual([['S1']]);
    expect(text('detail-title')).toBe('New title');
    expect(text('summary')).toBe('Summary We agreed on the plan.');
    expect(byTestId('tags')).toBeNull();
    expect(screen.getAllByTestId('speaker-row').map((r) => r.dataset.key)).toEqual(['Bob']);
    expect(shell.callsOf(LIST)).toHaveLength(2);
    expect(shell.callsOf('SessionService.GetAllTags')).toHaveLength(2);
    expect(screen.getByTestId('regenerate').textContent).toBe('Regenerate AI');
    expect(shell.methods().filter((m) => m.startsWith('LLMService.') || m === 'SessionService.SaveSession')).toEqual([]);
  });

  it('a failure shows its text in the pane', async () => {
    shell.handle('RecordingService.Regenerate', () => Promise.reject(runtimeError('ollama is not running')));
    render(SessionsView);
    await settle();
    await selectFirst();
    await click(screen.getByTestId('regenerate'));
    expect(text('action-error')).toBe('Regeneration failed: RuntimeError: ollama is not running');
    expect(text('detail-title')).toBe('Weekly sync');
    expect(screen.getByTestId('regenerate').textContent).toBe('Regenerate AI');
  });

  const regenerateButton = () => screen.getByTestId('regenerate') as HTMLButtonElement;
  const button = () => ({ text: regenerateButton().textContent, disabled: regenerateButton().disabled });

  it('a long regeneration shows its part on the button; other sessions\' parts change nothing', async () => {
    const regenerated = deferred<unknown>();
    shell.handle('RecordingService.Regenerate', () => regenerated.promise);
    render(SessionsView);
    await settle();
    await selectFirst();
    await click(regenerateButton());
    shell.emit('generation:started', { sessionId: 'S1' });
    expect(button()).toEqual({ text: 'Generating...', disabled: true });
    shell.emit('generation:progress', { sessionId: 'S1', part: 3, parts: 7 });
    expect(button()).toEqual({ text: 'Summarizing part 3 of 7...', disabled: true });
    shell.emit('generation:progress', { sessionId: 'S2', part: 1, parts: 2 });
    expect(button().text).toBe('Summarizing part 3 of 7...');
    shell.emit('generation:progress', { sessionId: 'S1', part: 7, parts: 7 });
    expect(button().text).toBe('Summarizing part 7 of 7...');
    shell.emit('generation:complete', { sessionId: 'S1', title: 'New title', summary: '', tags: [] });
    await settle();
    expect(button()).toEqual({ text: 'Generating...', disabled: true });
    regenerated.resolve(session({ title: 'New title' }));
    await settle();
    expect(button()).toEqual({ text: 'Regenerate AI', disabled: false });
  });

  it('the answer ends the parts shown even when no closing event came', async () => {
    const regenerated = deferred<unknown>();
    shell.handle('RecordingService.Regenerate', () => regenerated.promise);
    render(SessionsView);
    await settle();
    await selectFirst();
    await click(regenerateButton());
    shell.emit('generation:progress', { sessionId: 'S1', part: 2, parts: 4 });
    regenerated.reject(runtimeError('ollama is not running'));
    await settle();
    expect(button()).toEqual({ text: 'Regenerate AI', disabled: false });
    expect(text('action-error')).toBe('Regeneration failed: RuntimeError: ollama is not running');
  });

  it.each([
    { end: 'generation:complete', data: { sessionId: 'S2', title: 'Second', summary: '', tags: [] } },
    { end: 'generation:error', data: { sessionId: 'S2', error: 'ollama is not running' } },
    { end: 'generation:started', data: { sessionId: 'S2' } },
  ])('a generation started elsewhere shows its part for its session only, until "$end"', async ({ end, data }) => {
    shell.handle(LIST, () => [summary(), summary({ id: 'S2', title: 'Second' })]);
    shell.handle('SessionService.GetSession', (id) => session({ id, title: id === 'S1' ? 'Weekly sync' : 'Second' }));
    render(SessionsView);
    await settle();
    await click(items()[0]);
    shell.emit('generation:started', { sessionId: 'S2' });
    shell.emit('generation:progress', { sessionId: 'S2', part: 2, parts: 5 });
    expect(button()).toEqual({ text: 'Regenerate AI', disabled: false });
    // Chosen while its generation runs, it shows the part at once.
    await click(items()[1]);
    expect(button()).toEqual({ text: 'Summarizing part 2 of 5...', disabled: true });
    await click(items()[0]);
    expect(button()).toEqual({ text: 'Regenerate AI', disabled: false });
    await click(items()[1]);
    shell.emit(end, data);
    await settle();
    expect(button()).toEqual({ text: 'Regenerate AI', disabled: false });
    expect(shell.callsOf('RecordingService.Regenerate')).toEqual([]);
  });

  it('an answer for a session no longer shown leaves the pane alone', async () => {
    shell.handle(LIST, () => [summary(), summary({ id: 'S2', title: 'Second' })]);
    shell.handle('SessionService.GetSession', (id) => session({ id, title: id === 'S1' ? 'Weekly sync' : 'Second' }));
    const regenerated = deferred<unknown>();
    shell.handle('RecordingService.Regenerate', () => regenerated.promise);
    render(SessionsView);
    await settle();
    await click(items()[0]);
    await click(screen.getByTestId('regenerate'));
    await click(items()[1]);
    regenerated.resolve(session({ title: 'New title' }));
    await settle();
    expect(text('detail-title')).toBe('Second');
  });
});

describe('delete', () => {
  it('asks first; no keeps everything', async () => {
    vi.mocked(window.confirm).mockReturnValue(false);
    render(SessionsView);
    await settle();
    await selectFirst();
    await click(screen.getByTestId('delete'));
    expect(window.confirm).toHaveBeenCalledWith('Delete this session permanently?');
    expect(shell.callsOf('SessionService.DeleteSession')).toEqual([]);
    expect(text('detail-title')).toBe('Weekly sync');
  });

  it('yes deletes, empties the pane and refreshes the list and the tags', async () => {
    shell.handle('SessionService.DeleteSession', () => {
      shell.handle(LIST, () => []).handle('SessionService.GetAllTags', () => []);
      return null;
    });
    render(SessionsView);
    await settle();
    await selectFirst();
    await click(screen.getByTestId('delete'));
    expect(shell.callsOf('SessionService.DeleteSession')).toEqual([['S1']]);
    expect(text('detail')).toBe('Select a session to view details.');
    expect(items()).toHaveLength(0);
    expect(byTestId('tag-filter')).toBeNull();
  });

  it('a filter by a tag that is gone is dropped, so the list is not stuck empty', async () => {
    render(SessionsView);
    await settle();
    await click(screen.getByText('work', { selector: '.filter' }));
    shell.handle('SessionService.DeleteSession', () => {
      shell.handle('SessionService.GetAllTags', () => []);
      return null;
    });
    await selectFirst();
    await click(screen.getByTestId('delete'));
    expect(shell.callsOf(LIST).at(-1)).toEqual(['', '']);
  });

  it('a failed deletion keeps the session and shows why', async () => {
    shell.handle('SessionService.DeleteSession', () => Promise.reject(runtimeError('failed to delete session dir: permission denied')));
    render(SessionsView);
    await settle();
    await selectFirst();
    await click(screen.getByTestId('delete'));
    expect(text('action-error')).toBe('Delete failed: RuntimeError: failed to delete session dir: permission denied');
    expect(text('detail-title')).toBe('Weekly sync');
    expect(screen.getByTestId('delete').textContent).toBe('Delete');
  });
});

describe('naming a speaker', () => {
  async function openForm(speakers: unknown[] = [{ id: 'speaker-1', label: 'Speaker 2' }]) {
    shell.handle('SessionService.GetSession', () => session({ speakers }));
    render(SessionsView);
    await settle();
    await selectFirst();
    await click(screen.getByTestId('save-as-profile'));
    return screen.getByTestId('profile-name') as HTMLInputElement;
  }

  it('opens with an empty name for "Speaker 2" and with the label otherwise', async () => {
    expect((await openForm()).value).toBe('');
    cleanup();
    expect((await openForm([{ id: 'speaker-1', label: 'speaker 2' }])).value).toBe('speaker 2');
  });

  it('an empty name is refused without a call', async () => {
    const box = await openForm();
    await fireEvent.input(box, { target: { value: '   ' } });
    await click(screen.getByTestId('profile-save'));
    expect(text('profile-error')).toBe('Please enter a name.');
    expect(shell.callsOf('DiarizationService.CreateVoiceProfileFromSession')).toEqual([]);
  });

  it('saves the profile and renames the speaker by its id with the trimmed name; the transcript follows the new label', async () => {
    const made = deferred<unknown>();
    shell
      .handle('DiarizationService.CreateVoiceProfileFromSession', () => made.promise)
      .handle('DiarizationService.RenameSpeaker', () => null);
    const box = await openForm([
      { id: 'speaker-0', label: 'Alice' },
      { id: 'speaker-1', label: 'Speaker 2' },
    ]);
    expect(screen.getAllByTestId('speaker-row').map((r) => r.dataset.key)).toEqual(['Alice', 'Speaker 2']);
    await fireEvent.input(box, { target: { value: '  Carol ' } });
    await click(screen.getByTestId('profile-save'));
    expect(screen.getByTestId('profile-save').textContent).toBe('Saving...');
    expect(box.disabled).toBe(true);
    // The store changes the label only; the segments keep the id.
    shell.handle('SessionService.GetSession', () =>
      session({
        speakers: [
          { id: 'speaker-0', label: 'Alice' },
          { id: 'speaker-1', label: 'Carol' },
        ],
      }),
    );
    made.resolve({ id: 'P1', name: 'Carol', embedding: [0.1], createdAt: '2025-03-01T15:00:00+01:00' });
    await settle();
    expect(shell.callsOf('DiarizationService.CreateVoiceProfileFromSession')).toEqual([['S1', 'speaker-1', 'Carol']]);
    expect(shell.callsOf('DiarizationService.RenameSpeaker')).toEqual([['S1', 'speaker-1', 'Carol']]);
    expect(byTestId('profile-name')).toBeNull();
    expect(screen.getAllByTestId('speaker-row').map((r) => r.dataset.key)).toEqual(['Alice', 'Carol']);
    expect(byTestId('save-as-profile')).toBeNull();
    const titles = [...screen.getByTestId('transcript').querySelectorAll('.speaker-group')].map((g) => [
      (g as HTMLElement).dataset.speaker,
      g.querySelector('.speaker')?.textContent,
    ]);
    expect(titles).toEqual([
      ['speaker-0', 'Alice'],
      ['speaker-1', 'Carol'],
    ]);
  });

  it.each([
    { name: 'no profile came back: the form stays, silent', create: () => null, error: null },
    {
      name: 'the creation fails: its text form shows in the form',
      create: () => Promise.reject(runtimeError("not enough audio for speaker 'Speaker 2' (need at least 1 second)")),
      error: "Failed: RuntimeError: not enough audio for speaker 'Speaker 2' (need at least 1 second)",
    },
  ])('$name', async ({ create, error }) => {
    shell.handle('DiarizationService.CreateVoiceProfileFromSession', create);
    const box = await openForm();
    await fireEvent.input(box, { target: { value: 'Carol' } });
    await click(screen.getByTestId('profile-save'));
    expect(shell.callsOf('DiarizationService.RenameSpeaker')).toEqual([]);
    expect((screen.getByTestId('profile-name') as HTMLInputElement).value).toBe('Carol');
    expect(text('profile-error')).toBe(error);
    expect((screen.getByTestId('profile-save') as HTMLButtonElement).disabled).toBe(false);
  });

  it('cancel closes the form and forgets name and error', async () => {
    const box = await openForm();
    await click(screen.getByTestId('profile-save'));
    expect(text('profile-error')).toBe('Please enter a name.');
    await fireEvent.input(box, { target: { value: 'X' } });
    await click(screen.getByTestId('profile-cancel'));
    expect(byTestId('profile-name')).toBeNull();
    await click(screen.getByTestId('save-as-profile'));
    expect((screen.getByTestId('profile-name') as HTMLInputElement).value).toBe('');
    expect(byTestId('profile-error')).toBeNull();
  });
});

describe('checking and correcting a transcript', () => {
  const lineRows = () => [...document.querySelectorAll('.line-row')];
  const lineTexts = () => screen.queryAllByTestId('line-text').map((e) => e.textContent);

  it('shows each line with its time, and a list line with one speaker says so', async () => {
    shell.handle(LIST, () => [summary({ speakerCount: 1 })]);
    render(SessionsView);
    await settle();
    expect(items()[0].querySelector('.speaker-count')?.textContent).toBe('1 speaker');
    await selectFirst();
    expect(screen.getAllByTestId('line-time').map((b) => b.textContent)).toEqual(['0:00', '0:01', '0:02']);
    expect(screen.getAllByTestId('line-time').map((b) => b.getAttribute('aria-label'))).toContain('Play from 0:02');
    expect(byTestId('player')).not.toBeNull();
  });

  it('edits a line in place: Enter saves it and the pane shows it as saved, Escape leaves it', async () => {
    let saved = session();
    shell
      .handle('SessionService.GetSession', () => saved)
      .handle('SessionService.UpdateSegmentText', (id, index, t) => {
        const segments = [...(saved.segments as Record<string, unknown>[])];
        segments[index as number] = { ...segments[index as number], text: t, edited: true };
        saved = { ...saved, segments };
        return null;
      });
    render(SessionsView);
    await settle();
    await selectFirst();
    await click(screen.getAllByTestId('line-edit')[1]);
    const editor = screen.getByTestId('line-editor') as HTMLInputElement;
    expect(editor.value).toBe('Hi.');
    await fireEvent.input(editor, { target: { value: 'Hi, everyone.' } });
    await fireEvent.keyDown(editor, { key: 'Enter' });
    await settle();
    expect(shell.callsOf('SessionService.UpdateSegmentText')).toEqual([['S1', 1, 'Hi, everyone.']]);
    expect(lineTexts()).toEqual(['Hello there.', 'Hi, everyone.', 'Let us start.']);
    expect(lineRows()[1].textContent).toContain('edited');
    expect(document.activeElement).toBe(screen.getAllByTestId('line-edit')[1]);

    await click(screen.getAllByTestId('line-edit')[0]);
    await fireEvent.input(screen.getByTestId('line-editor'), { target: { value: 'dropped' } });
    await fireEvent.keyDown(screen.getByTestId('line-editor'), { key: 'Escape' });
    await settle();
    expect(byTestId('line-editor')).toBeNull();
    expect(lineTexts()[0]).toBe('Hello there.');
    expect(document.activeElement).toBe(screen.getAllByTestId('line-edit')[0]);
    expect(shell.callsOf('SessionService.UpdateSegmentText')).toHaveLength(1);
  });

  it('a refused edit says why and keeps the editor open', async () => {
    shell.handle('SessionService.UpdateSegmentText', () => Promise.reject(runtimeError('a segment needs some text')));
    render(SessionsView);
    await settle();
    await selectFirst();
    await click(screen.getAllByTestId('line-edit')[0]);
    await fireEvent.input(screen.getByTestId('line-editor'), { target: { value: '   ' } });
    await fireEvent.keyDown(screen.getByTestId('line-editor'), { key: 'Enter' });
    await settle();
    expect(text('line-error')).toBe('a segment needs some text');
    expect(byTestId('line-editor')).not.toBeNull();
  });

  it('moves a line to another speaker, or to a new one named on the spot in one call', async () => {
    shell
      .handle('SessionService.SetSegmentSpeaker', () => null)
      .handle('SessionService.SetSegmentNewSpeaker', () => 'speaker-2');
    render(SessionsView);
    await settle();
    await selectFirst();
    const selects = () => screen.getAllByTestId('line-speaker') as HTMLSelectElement[];
    const pick = (i: number, value: string) => fireEvent.change(selects()[i], { target: { value } });
    expect([...selects()[0].options].map((o) => o.textContent)).toEqual(['Speaker 1', 'Alice', 'New speaker…']);
    await pick(0, 'speaker-1');
    await settle();
    expect(shell.callsOf('SessionService.SetSegmentSpeaker')).toEqual([['S1', 0, 'speaker-1']]);

    const last = selects()[2].options;
    await pick(2, last[last.length - 1].value);
    await settle();
    const name = screen.getByTestId('new-speaker-name');
    await fireEvent.input(name, { target: { value: 'Carla' } });
    await fireEvent.keyDown(name, { key: 'Enter' });
    await settle();
    // The speaker is made and given the line in one write: none is left without a line.
    expect(shell.callsOf('SessionService.SetSegmentNewSpeaker')).toEqual([['S1', 2, 'Carla']]);
    expect(shell.callsOf('SessionService.AddSpeaker')).toEqual([]);
    expect(byTestId('new-speaker-name')).toBeNull();
    expect(document.activeElement).toBe(selects()[2]);
  });

  it('"New speaker…" cancelled, or refused, leaves the select on the line\'s speaker', async () => {
    shell.handle('SessionService.SetSegmentNewSpeaker', () => Promise.reject(runtimeError('a speaker needs a name')));
    render(SessionsView);
    await settle();
    await selectFirst();
    const selects = () => screen.getAllByTestId('line-speaker') as HTMLSelectElement[];
    const newSpeaker = selects()[1].options[selects()[1].options.length - 1].value;
    await fireEvent.change(selects()[1], { target: { value: newSpeaker } });
    await settle();
    await fireEvent.keyDown(screen.getByTestId('new-speaker-name'), { key: 'Escape' });
    await settle();
    expect(byTestId('new-speaker-name')).toBeNull();
    expect(selects()[1].value).toBe('speaker-0');
    expect(document.activeElement).toBe(selects()[1]);

    await fireEvent.change(selects()[1], { target: { value: newSpeaker } });
    await settle();
    await fireEvent.keyDown(screen.getByTestId('new-speaker-name'), { key: 'Enter' });
    await settle();
    expect(text('line-error')).toBe('a speaker needs a name');
    expect(byTestId('new-speaker-name')).not.toBeNull();
  });

  it('a speaker chosen with arrow keys is saved on Enter or when the focus leaves, Escape takes it back', async () => {
    shell.handle('SessionService.SetSegmentSpeaker', () => null);
    render(SessionsView);
    await settle();
    await selectFirst();
    const selects = () => screen.getAllByTestId('line-speaker') as HTMLSelectElement[];
    const calls = () => shell.callsOf('SessionService.SetSegmentSpeaker');
    // WebKitGTK says "change" at each arrow key on a closed select.
    const arrow = async (i: number, value: string) => {
      await fireEvent.keyDown(selects()[i], { key: 'ArrowDown' });
      await fireEvent.change(selects()[i], { target: { value } });
      await settle();
    };
    await arrow(0, 'speaker-1');
    expect(calls()).toEqual([]);
    await fireEvent.keyDown(selects()[0], { key: 'Enter' });
    await settle();
    expect(calls()).toEqual([['S1', 0, 'speaker-1']]);

    await arrow(1, 'speaker-1');
    await fireEvent.blur(selects()[1]);
    await settle();
    expect(calls().at(-1)).toEqual(['S1', 1, 'speaker-1']);

    await arrow(2, 'speaker-0');
    await fireEvent.keyDown(selects()[2], { key: 'Escape' });
    await fireEvent.blur(selects()[2]);
    await settle();
    expect(selects()[2].value).toBe('speaker-1');
    expect(calls()).toHaveLength(2);
  });

  it('a session without speakers can still give a line its first one', async () => {
    shell.handle('SessionService.GetSession', () =>
      session({ speakers: [], segments: [{ text: 'Alone.', startTime: 0, endTime: 1, speakerId: '' }] }),
    );
    render(SessionsView);
    await settle();
    await selectFirst();
    const select = screen.getByTestId('line-speaker') as HTMLSelectElement;
    expect([...select.options].map((o) => o.textContent)).toEqual(['No speaker', 'New speaker…']);
  });

  it('Space plays and pauses unless a text field or a list has the focus, and a button does not also act', async () => {
    const toggle = vi.spyOn(Playback.prototype, 'toggle').mockImplementation(() => {});
    render(SessionsView);
    await settle();
    await selectFirst();
    await click(screen.getAllByTestId('line-edit')[0]);
    const cases: [string, Element, boolean][] = [
      ['a line\'s time', screen.getAllByTestId('line-time')[2], true],
      ['the play button', screen.getByTestId('play'), true],
      ['the position bar', screen.getByTestId('position'), true],
      ['the page', document.body, true],
      ['the search field', screen.getByTestId('search'), false],
      ['the line editor', screen.getByTestId('line-editor'), false],
      ['the speed list', screen.getByTestId('speed'), false],
    ];
    for (const [where, el, toggles] of cases) {
      toggle.mockClear();
      const down = await fireEvent.keyDown(el, { key: ' ' });
      const up = await fireEvent.keyUp(el, { key: ' ' });
      expect([where, toggle.mock.calls.length, down, up]).toEqual([where, toggles ? 1 : 0, !toggles, !toggles]);
    }
  });

  it('a search hit opens its session at the segment the back end found; a line without its index is searched here', async () => {
    const cases: [Record<string, unknown>, boolean[]][] = [
      // The back end's own case folding found segment 1, where the page's would find 2.
      [{ snippet: 'Hi.', hitSegment: 1 }, [false, true, false]],
      [{ snippet: 'Let us start.' }, [false, false, true]],
      [{ snippet: 'Let us start.', hitSegment: 9 }, [false, false, false]],
    ];
    for (const [line, marked] of cases) {
      shell.handle(LIST, () => [summary(line)]);
      render(SessionsView);
      await settle();
      await type('start');
      await selectFirst();
      expect(lineRows().map((r) => r.classList.contains('marked'))).toEqual(marked);
      // The sound is set at the hit, so it is the line heard.
      expect(lineRows().map((r) => r.getAttribute('aria-current') === 'time')).toEqual(marked);
      cleanup();
    }
  });

});
