// The one place that talks to the shell. Views import these helpers and never touch
// window.vesko themselves, so the transport can change without touching them.

export interface BridgeEvent {
  name: string;
  data: unknown;
}

export interface VeskoBridge {
  call(service: string, method: string, args: unknown[]): Promise<unknown>;
  on(event: string, handler: (e: BridgeEvent) => void): () => void;
  startDrag?: () => void;
}

declare global {
  interface Window {
    vesko?: VeskoBridge;
  }
}

// Looked up on every use: the shell injects the object before load, and tests swap it.
function bridge(): VeskoBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.vesko;
}

/** Calls a service method; resolves with its result, rejects with the back end's error. */
export function call<T = unknown>(service: string, method: string, ...args: unknown[]): Promise<T> {
  const b = bridge();
  if (!b) {
    return Promise.reject(new Error(`the desktop shell is not available, cannot call ${service}.${method}`));
  }
  try {
    return b.call(service, method, args) as Promise<T>;
  } catch (e) {
    // A throwing transport must still look like a rejected call to the views.
    return Promise.reject(e);
  }
}

/**
 * Subscribes to a back-end event; the handler receives the payload.
 * Returns the function that removes the subscription.
 */
export function on<T = unknown>(event: string, handler: (data: T, name: string) => void): () => void {
  const b = bridge();
  if (!b) return () => {};
  return b.on(event, (e) => handler(e?.data as T, e?.name ?? event));
}

/** The text form of a failed call as the views show it: "RuntimeError: <message>". */
export function errorText(e: unknown): string {
  let message: string;
  if (e instanceof Error) message = e.message;
  else if (e && typeof e === 'object' && typeof (e as { message?: unknown }).message === 'string') {
    message = (e as { message: string }).message;
  } else message = String(e);
  return `RuntimeError: ${message}`;
}

/** Lets the shell move the frameless window from a press on the title bar. */
export function startWindowDrag(): void {
  bridge()?.startDrag?.();
}
