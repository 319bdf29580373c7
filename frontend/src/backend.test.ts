import { describe, expect, it } from "vitest";
import { createBackend, Listeners, tokenFromHash, type SocketLike, type Surroundings } from "./backend";

const TOKEN = "ab".repeat(32);

function fakeBridge(answers: Record<string, { status: number; body: string }>) {
  const calls: { url: string; headers: Record<string, string>; body: string }[] = [];
  const sockets: (SocketLike & { url: string })[] = [];
  const timers: (() => void)[] = [];
  class FakeSocket implements SocketLike {
    onmessage: ((ev: { data: unknown }) => void) | null = null;
    onclose: (() => void) | null = null;
    onerror: (() => void) | null = null;
    constructor(public url: string) {
      sockets.push(this);
    }
    close() {
      this.onclose?.();
    }
  }
  const env: Surroundings = {
    location: { protocol: "http:", host: "127.0.0.1:4000", hash: `#token=${TOKEN}` },
    fetch: async (url, init) => {
      calls.push({ url, headers: init.headers, body: init.body });
      const name = url.replace("/ipc/", "");
      const answer = answers[name] ?? { status: 404, body: JSON.stringify({ error: `command ${name} not found` }) };
      return { status: answer.status, text: async () => answer.body };
    },
    WebSocket: FakeSocket,
    setTimeout: (fn) => timers.push(fn),
  };
  return { env, calls, sockets, timers };
}

describe("tokenFromHash", () => {
  it.each([
    [`#token=${TOKEN}`, TOKEN],
    [`#x=1&token=${TOKEN}`, TOKEN],
    ["#token=short", null],
    ["", null],
    [`#token=${TOKEN.toUpperCase()}`, null],
  ])("%s", (hash, token) => {
    expect(tokenFromHash(hash)).toBe(token);
  });
});

describe("bridge door", () => {
  it("posts commands with camelCase arguments and the token", async () => {
    const { env, calls } = fakeBridge({ play_voice_clip: { status: 200, body: "null" } });
    const backend = createBackend(env);
    expect(backend.door).toBe("bridge");
    await expect(backend.invoke("play_voice_clip", { wavPath: "/a.wav" })).resolves.toBeNull();
    expect(calls[0]).toEqual({
      url: "/ipc/play_voice_clip",
      headers: { Authorization: `Bearer ${TOKEN}`, "Content-Type": "application/json" },
      body: '{"wavPath":"/a.wav"}',
    });
  });

  it("rejects with the hub's error text", async () => {
    const { env } = fakeBridge({ save_desktop_settings: { status: 400, body: '{"error":"Failed to write desktop_config.json: full"}' } });
    const backend = createBackend(env);
    await expect(backend.invoke("save_desktop_settings", {})).rejects.toBe("Failed to write desktop_config.json: full");
    await expect(backend.invoke("nope")).rejects.toBe("command nope not found");
  });

  it("opens the events socket on the first listener and reconnects after a close", () => {
    const { env, sockets, timers } = fakeBridge({});
    const backend = createBackend(env);
    const seen: unknown[] = [];
    const unlisten = backend.listen("glint://state", (p) => seen.push(p));
    expect(sockets).toHaveLength(1);
    expect(sockets[0].url).toBe(`ws://127.0.0.1:4000/ipc/events?token=${TOKEN}`);
    sockets[0].onmessage?.({ data: '{"event":"glint://state","payload":{"connected":true}}' });
    sockets[0].onmessage?.({ data: '{"event":"glint://settings","payload":{}}' });
    sockets[0].onmessage?.({ data: "not json" });
    expect(seen).toEqual([{ connected: true }]);
    sockets[0].close();
    expect(timers).toHaveLength(1);
    timers[0]();
    expect(sockets).toHaveLength(2);
    unlisten();
    sockets[1].onmessage?.({ data: '{"event":"glint://state","payload":{"connected":false}}' });
    expect(seen).toHaveLength(1);
  });
});

describe("window door", () => {
  it("posts each call to the script-message handler and settles it by id", async () => {
    const posted: string[] = [];
    const env: Surroundings = {
      location: { protocol: "kalvory:", host: "app", hash: "" },
      webkit: { messageHandlers: { kalvory: { postMessage: (m) => posted.push(m) } } },
      setTimeout: () => 0,
    };
    const backend = createBackend(env);
    expect(backend.door).toBe("window");
    const first = backend.invoke("get_settings");
    const second = backend.invoke("play_voice_clip", { wavPath: "/missing.wav" });
    expect(posted.map((m) => JSON.parse(m))).toEqual([
      { id: 1, command: "get_settings", args: {} },
      { id: 2, command: "play_voice_clip", args: { wavPath: "/missing.wav" } },
    ]);
    env.__kalvoryShell!.reply(2, false, "Recording file missing: /missing.wav");
    env.__kalvoryShell!.reply(1, true, { language: "en" });
    await expect(first).resolves.toEqual({ language: "en" });
    await expect(second).rejects.toBe("Recording file missing: /missing.wav");

    const states: unknown[] = [];
    backend.listen("glint://state", (p) => states.push(p));
    env.__kalvoryShell!.event({ event: "glint://state", payload: { connected: true } });
    expect(states).toEqual([{ connected: true }]);
  });
});

describe("Listeners", () => {
  it("refuses names that are no hub events and survives a failing handler", () => {
    const listeners = new Listeners();
    expect(() => listeners.add("state", () => {})).toThrow();
    const seen: unknown[] = [];
    listeners.add("glint://mirror", () => {
      throw new Error("broken");
    });
    listeners.add("glint://mirror", (p) => seen.push(p));
    listeners.deliver({ event: "glint://mirror", payload: 1 });
    expect(seen).toEqual([1]);
  });
});
