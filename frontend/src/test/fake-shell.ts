// A stand-in for the desktop shell in page tests: answers calls from per-method handlers,
// records them, and delivers events.
import { flushSync } from 'svelte';
import { vi } from 'vitest';
import type { BridgeEvent } from '../lib/bridge';

export type Handler = (...args: unknown[]) => unknown;

/** Stands in for the shell: answers calls from per-method handlers, records them, delivers events. */
export class FakeShell {
  readonly calls: { method: string; args: unknown[] }[] = [];
  private readonly handlers = new Map<string, Handler>();
  private readonly listeners = new Map<string, Set<(e: BridgeEvent) => void>>();

  constructor() {
    window.vesko = {
      call: (service, method, args) => {
        const name = `${service}.${method}`;
        this.calls.push({ method: name, args });
        const handler = this.handlers.get(name);
        if (!handler) return Promise.reject(runtimeError(`no handler for ${name}`));
        try {
          return Promise.resolve(handler(...args));
        } catch (e) {
          return Promise.reject(e);
        }
      },
      on: (name, handler) => {
        let set = this.listeners.get(name);
        if (!set) this.listeners.set(name, (set = new Set()));
        set.add(handler);
        return () => set.delete(handler);
      },
    };
  }

  handle(name: string, handler: Handler): this {
    this.handlers.set(name, handler);
    return this;
  }

  emit(name: string, data: unknown) {
    for (const h of this.listeners.get(name) ?? []) h({ name, data });
    flushSync();
  }

  methods(): string[] {
    return this.calls.map((c) => c.method);
  }

  callsOf(name: string): unknown[][] {
    return this.calls.filter((c) => c.method === name).map((c) => c.args);
  }

  subscriptions(): number {
    let n = 0;
    for (const set of this.listeners.values()) n += set.size;
    return n;
  }
}

/**
 * Answers ListSessionPage from a handler that gives the whole list (or null), as the
 * back end pages it: arguments query, tag, offset, limit.
 */
export function pagedList(whole: Handler): Handler {
  return (...args) =>
    Promise.resolve(whole(args[0], args[1])).then((list) => {
      const all = Array.isArray(list) ? list : [];
      const offset = Number(args[2] ?? 0);
      const limit = Number(args[3] ?? all.length);
      return { total: all.length, offset, items: all.slice(offset, offset + limit) };
    });
}

export function runtimeError(message: string): Error {
  return Object.assign(new Error(message), { name: 'RuntimeError' });
}

export function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** Lets pending call chains run to their end and the DOM catch up. */
export async function settle() {
  for (let i = 0; i < 30; i++) await Promise.resolve();
  flushSync();
}

export async function advance(ms: number) {
  await vi.advanceTimersByTimeAsync(ms);
  await settle();
}

