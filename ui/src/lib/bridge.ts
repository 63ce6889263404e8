// The one channel to the native shell.
//
// Commands: window.webkit.messageHandlers.qm.postMessage({cmd, args}) returns a Promise that
// resolves with the answer (a JSON value) or rejects with the error text.
// Events: the shell calls window.__QM__.dispatch(name, payload); every event reaches every page.

export type EventHandler<T = unknown> = (payload: T) => void;
export type Unlisten = () => void;

interface MessageHandler {
  postMessage(message: { cmd: string; args: Record<string, unknown> }): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { qm?: MessageHandler } };
    __QM__?: { dispatch(name: string, payload: unknown): void };
  }
}

const handlers = new Map<string, Set<EventHandler>>();

/** The text of a refusal, whatever shape the web view gave it. */
export function errorText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  if (reason && typeof reason === "object" && "message" in reason) {
    const m = (reason as { message: unknown }).message;
    if (typeof m === "string") return m;
  }
  return String(reason);
}

/** Calls a program or platform command; rejects with the error text. */
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const handler = window.webkit?.messageHandlers?.qm;
  if (!handler) throw "Native bridge is not available";
  try {
    return (await handler.postMessage({ cmd, args })) as T;
  } catch (reason) {
    throw errorText(reason);
  }
}

/** Subscribes to an event; the returned function ends the subscription. */
export function listen<T = unknown>(event: string, handler: EventHandler<T>): Unlisten {
  let set = handlers.get(event);
  if (!set) {
    set = new Set();
    handlers.set(event, set);
  }
  // A wrapper per call, so the same function subscribed twice is two subscriptions.
  const entry: EventHandler = (payload) => handler(payload as T);
  set.add(entry);
  return () => {
    const current = handlers.get(event);
    if (!current) return;
    current.delete(entry);
    if (current.size === 0) handlers.delete(event);
  };
}

/** Delivers an event to its listeners; one failing listener does not stop the others. */
export function dispatch(name: string, payload: unknown): void {
  const set = handlers.get(name);
  if (!set) return;
  for (const handler of [...set]) {
    // Skip a listener that an earlier one removed during this delivery.
    if (!set.has(handler)) continue;
    try {
      handler(payload === undefined ? null : payload);
    } catch (err) {
      console.error(`Listener for "${name}" failed:`, err);
    }
  }
}

if (typeof window !== "undefined" && !Object.prototype.hasOwnProperty.call(window, "__QM__")) {
  Object.defineProperty(window, "__QM__", {
    value: Object.freeze({ dispatch }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
}
