import { afterEach, describe, expect, it, vi } from 'vitest';
import { call, errorText, on, startWindowDrag, type VeskoBridge } from './bridge';

function runtimeError(message: string): Error {
  const e = new Error(message);
  e.name = 'RuntimeError';
  return e;
}

afterEach(() => {
  delete window.vesko;
});

describe('bridge with the shell present', () => {
  it('passes service, method and arguments through and resolves with the result', async () => {
    const fake = { call: vi.fn().mockResolvedValue({ id: 'x' }), on: vi.fn() };
    window.vesko = fake;
    await expect(call('SessionService', 'ListSessions', 'q', '')).resolves.toEqual({ id: 'x' });
    expect(fake.call).toHaveBeenCalledWith('SessionService', 'ListSessions', ['q', '']);
  });

  it('rejects with the back end error and renders it as RuntimeError text', async () => {
    window.vesko = { call: vi.fn().mockRejectedValue(runtimeError('session not found')), on: vi.fn() };
    const err = await call('SessionService', 'GetSession', 'nope').catch((e) => e);
    expect(errorText(err)).toBe('RuntimeError: session not found');
  });

  it('turns a synchronous throw of the transport into a rejection', async () => {
    window.vesko = {
      call: () => {
        throw runtimeError('boom');
      },
      on: vi.fn(),
    };
    await expect(call('A', 'B')).rejects.toThrow('boom');
  });

  it('hands the event payload to the handler and returns the unsubscribe handle', () => {
    const unsubscribe = vi.fn();
    let registered: Parameters<VeskoBridge['on']>[1] | undefined;
    window.vesko = {
      call: vi.fn(),
      on: vi.fn((_name, handler) => {
        registered = handler;
        return unsubscribe;
      }),
    };
    const handler = vi.fn();
    const off = on('asr:segment', handler);
    registered!({ name: 'asr:segment', data: { text: 'hi' } });
    expect(handler).toHaveBeenCalledWith({ text: 'hi' }, 'asr:segment');
    off();
    expect(unsubscribe).toHaveBeenCalledOnce();
  });

  it('starts a window drag only where the shell offers it', () => {
    const startDrag = vi.fn();
    window.vesko = { call: vi.fn(), on: vi.fn(), startDrag };
    startWindowDrag();
    expect(startDrag).toHaveBeenCalledOnce();
    window.vesko = { call: vi.fn(), on: vi.fn() };
    expect(() => startWindowDrag()).not.toThrow();
  });
});

describe('bridge without the shell', () => {
  it('rejects calls with a clear error and ignores subscriptions and drags', async () => {
    await expect(call('PreferencesService', 'GetVersion')).rejects.toThrow(/shell is not available.*PreferencesService\.GetVersion/);
    const off = on('llm:ready', () => {});
    expect(off).toBeTypeOf('function');
    expect(() => off()).not.toThrow();
    expect(() => startWindowDrag()).not.toThrow();
  });
});

describe('errorText', () => {
  it.each([
    ['an Error', runtimeError('failed to load ASR model: no such file'), 'RuntimeError: failed to load ASR model: no such file'],
    ['a plain object with a message', { message: 'model not installed' }, 'RuntimeError: model not installed'],
    ['a string', 'oops', 'RuntimeError: oops'],
  ])('formats %s', (_name, e, want) => {
    expect(errorText(e)).toBe(want);
  });
});
