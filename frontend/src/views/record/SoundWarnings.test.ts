// The Record view's lines about sound the recording misses: shown while the recording
// runs, each gone when the back end clears it or the recording ends, and the button that
// moves system audio to the output where the sound plays.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { FakeShell, deferred, runtimeError, settle } from '../../test/fake-shell';
import RecordView from '../RecordView.svelte';

const IDLE = { recording: false, sessionId: '', startedAt: '', duration: 0, audioLevel: 0 };
const RUNNING = { recording: true, sessionId: 'S1', startedAt: '2025-03-01T14:05:09+01:00', duration: 0, audioLevel: 0 };
const ELSEWHERE = { kind: 'system-audio-elsewhere', recording: 'Built-in Speakers', playing: 'USB Headset' };
const SILENT = { kind: 'microphone-silent' };

const lines = () => screen.queryAllByTestId('sound-warning').map((l) => l.querySelector('.text')?.textContent?.trim());
const moveButton = () => screen.getByTestId('move-system-audio') as HTMLButtonElement;

let shell: FakeShell;
let backEnd: Record<string, unknown>;

beforeEach(async () => {
  vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'setTimeout', 'clearTimeout'] });
  backEnd = RUNNING;
  shell = new FakeShell()
    .handle('RecordingService.GetState', () => backEnd)
    .handle('RecordingService.GetTranscript', () => [])
    .handle('RecordingService.Stop', () => {
      backEnd = IDLE;
      return null;
    })
    .handle('AudioService.MoveSystemAudio', () => null);
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
  render(RecordView);
  await settle();
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
  delete window.vesko;
});

describe('sound warnings while recording', () => {
  it('shows each warning in its words until the back end clears it', () => {
    expect(lines()).toEqual([]);
    shell.emit('audio:warning', ELSEWHERE);
    shell.emit('audio:warning', SILENT);
    expect(lines()).toEqual([
      'Sound is playing on USB Headset, but Vesko records Built-in Speakers.',
      'The microphone sends only silence. Is it muted?',
    ]);
    // A second word of the same kind replaces the first.
    shell.emit('audio:warning', { ...ELSEWHERE, playing: 'HDMI' });
    expect(lines()).toEqual([
      'The microphone sends only silence. Is it muted?',
      'Sound is playing on HDMI, but Vesko records Built-in Speakers.',
    ]);
    shell.emit('audio:warning-cleared', SILENT);
    expect(lines()).toEqual(['Sound is playing on HDMI, but Vesko records Built-in Speakers.']);
    shell.emit('audio:warning-cleared', { kind: 'system-audio-elsewhere' });
    expect(lines()).toEqual([]);
    // Kinds the page does not know are not shown.
    shell.emit('audio:warning', { kind: 'something-new' });
    expect(lines()).toEqual([]);
  });

  it('the button moves system audio to the output where the sound plays, once at a time; the recording goes on', async () => {
    const answer = deferred<unknown>();
    shell.handle('AudioService.MoveSystemAudio', () => answer.promise);
    shell.emit('audio:warning', ELSEWHERE);
    expect(moveButton().textContent?.trim()).toBe('Record USB Headset');
    await fireEvent.click(moveButton());
    await fireEvent.click(moveButton());
    expect(shell.callsOf('AudioService.MoveSystemAudio')).toEqual([['USB Headset']]);
    expect(moveButton().disabled).toBe(true);
    answer.resolve(null);
    await settle();
    expect(moveButton().disabled).toBe(false);
    expect(shell.methods()).not.toContain('RecordingService.Stop');
    // The back end's watch sees the recording on that output now.
    shell.emit('audio:warning-cleared', { kind: 'system-audio-elsewhere' });
    expect(screen.queryByTestId('move-system-audio')).toBeNull();
  });

  it('a failed move says why beside the warning, which stays', async () => {
    shell.handle('AudioService.MoveSystemAudio', () => Promise.reject(runtimeError('no output named "USB Headset"')));
    shell.emit('audio:warning', ELSEWHERE);
    await fireEvent.click(moveButton());
    await settle();
    expect(screen.getByTestId('move-error').textContent).toBe('Failed to record USB Headset: no output named "USB Headset"');
    expect(lines()).toEqual(['Sound is playing on USB Headset, but Vesko records Built-in Speakers.']);
    expect(screen.getByTestId('status').dataset.status).toBe('recording');
  });

  it('the recording ending takes the warnings with it, and late ones are not shown', async () => {
    shell.emit('audio:warning', ELSEWHERE);
    shell.emit('audio:warning', SILENT);
    shell.emit('recording:stopped', { sessionId: 'S1' });
    await settle();
    expect(lines()).toEqual([]);
    shell.emit('audio:warning', SILENT);
    expect(lines()).toEqual([]);
  });
});
