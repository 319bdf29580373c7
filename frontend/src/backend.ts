// The one way the front end talks to the back end. It runs behind either door of the hub:
//  - inside the desktop window, commands go through the WebKit script-message handler "kalvory"
//    and answers and events come back through window.__kalvoryShell;
//  - in a browser, commands are POSTed to the loopback bridge with the token from the page's
//    address (#token=...) and events arrive on the bridge's WebSocket.
// Callers see one interface: invoke a command by name with camelCase arguments, listen to
// "glint://" events.

export type Unlisten = () => void;
export type EventHandler<T = unknown> = (payload: T) => void;

export interface Backend {
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;
  listen<T = unknown>(event: string, handler: EventHandler<T>): Unlisten;
  door: "window" | "bridge";
}

// What the module needs of its surroundings; the page passes `window`, tests a fake.
export interface Surroundings {
  location: { protocol: string; host: string; hash: string };
  webkit?: { messageHandlers?: { kalvory?: { postMessage(message: string): void } } };
  fetch?: (url: string, init: { method: string; headers: Record<string, string>; body: string }) => Promise<{
    status: number;
    text(): Promise<string>;
  }>;
  WebSocket?: new (url: string) => SocketLike;
  setTimeout(fn: () => void, ms: number): unknown;
  __kalvoryShell?: ShellReceiver;
}

export interface SocketLike {
  onmessage: ((ev: { data: unknown }) => void) | null;
  onclose: (() => void) | null;
  onerror: (() => void) | null;
  close(): void;
}

// What the desktop window calls with evaluate_javascript.
export interface ShellReceiver {
  reply(id: number, ok: boolean, value: unknown): void;
  event(message: { event: string; payload: unknown }): void;
}

const EVENT_PREFIX = "glint://";

// Keeps the listeners of each event and hands every delivered event to them.
export class Listeners {
  private handlers = new Map<string, Set<EventHandler>>();

  add(event: string, handler: EventHandler): Unlisten {
    if (!event.startsWith(EVENT_PREFIX)) throw new Error(`not a hub event: ${event}`);
    let set = this.handlers.get(event);
    if (!set) {
      set = new Set();
      this.handlers.set(event, set);
    }
    set.add(handler);
    return () => {
      set?.delete(handler);
    };
  }

  deliver(message: unknown): void {
    if (typeof message !== "object" || message === null) return;
    const { event, payload } = message as { event?: unknown; payload?: unknown };
    if (typeof event !== "string" || !event.startsWith(EVENT_PREFIX)) return;
    for (const handler of [...(this.handlers.get(event) ?? [])]) {
      try {
        handler(payload);
      } catch (err) {
        console.error(`listener of ${event} failed`, err);
      }
    }
  }

  get size(): number {
    let n = 0;
    for (const set of this.handlers.values()) n += set.size;
    return n;
  }
}

// The token the hub printed in the page's address, if any.
export function tokenFromHash(hash: string): string | null {
  const params = new URLSearchParams(hash.startsWith("#") ? hash.slice(1) : hash);
  const token = params.get("token");
  return token && /^[0-9a-f]{64}$/.test(token) ? token : null;
}

function windowBackend(env: Surroundings): Backend {
  const handler = env.webkit!.messageHandlers!.kalvory!;
  const pending = new Map<number, { resolve(v: unknown): void; reject(e: unknown): void }>();
  const listeners = new Listeners();
  let nextId = 1;
  env.__kalvoryShell = {
    reply(id, ok, value) {
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      if (ok) call.resolve(value);
      else call.reject(value);
    },
    event(message) {
      listeners.deliver(message);
    },
  };
  return {
    door: "window",
    invoke<T>(command: string, args: Record<string, unknown> = {}) {
      return new Promise<T>((resolve, reject) => {
        const id = nextId++;
        pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
        handler.postMessage(JSON.stringify({ id, command, args }));
      });
    },
    listen<T>(event: string, handler: EventHandler<T>) {
      return listeners.add(event, handler as EventHandler);
    },
  };
}

function bridgeBackend(env: Surroundings): Backend {
  const token = tokenFromHash(env.location.hash) ?? "";
  const listeners = new Listeners();
  let socket: SocketLike | null = null;
  let retryMs = 250;

  const connect = () => {
    if (!env.WebSocket || socket) return;
    const ws = new env.WebSocket(`ws://${env.location.host}/ipc/events?token=${token}`);
    socket = ws;
    ws.onmessage = (ev) => {
      retryMs = 250;
      if (typeof ev.data !== "string") return;
      try {
        listeners.deliver(JSON.parse(ev.data));
      } catch {
        // a message that is no JSON is not an event
      }
    };
    ws.onclose = () => {
      socket = null;
      if (listeners.size > 0) {
        env.setTimeout(connect, retryMs);
        retryMs = Math.min(retryMs * 2, 5000);
      }
    };
    ws.onerror = () => ws.close();
  };

  return {
    door: "bridge",
    async invoke<T>(command: string, args: Record<string, unknown> = {}) {
      if (!env.fetch) throw "this page cannot reach the hub";
      const res = await env.fetch(`/ipc/${encodeURIComponent(command)}`, {
        method: "POST",
        headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
        body: JSON.stringify(args),
      });
      const text = await res.text();
      let body: unknown = null;
      try {
        body = text ? JSON.parse(text) : null;
      } catch {
        throw `unreadable answer from the hub (HTTP ${res.status})`;
      }
      if (res.status === 200) return body as T;
      const error = (body as { error?: unknown } | null)?.error;
      throw typeof error === "string" ? error : `HTTP ${res.status}`;
    },
    listen<T>(event: string, handler: EventHandler<T>) {
      const unlisten = listeners.add(event, handler as EventHandler);
      connect();
      return unlisten;
    },
  };
}

// Picks the door the page runs behind.
export function createBackend(env: Surroundings): Backend {
  if (env.webkit?.messageHandlers?.kalvory) return windowBackend(env);
  return bridgeBackend(env);
}

let shared: Backend | null = null;

// The page's one backend: both doors keep per-page state (pending replies, the event socket).
export function sharedBackend(): Backend {
  shared ??= createBackend(window as unknown as Surroundings);
  return shared;
}

export function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return sharedBackend().invoke<T>(command, args);
}

export function listen<T = unknown>(event: string, handler: EventHandler<T>): Unlisten {
  return sharedBackend().listen<T>(event, handler);
}
