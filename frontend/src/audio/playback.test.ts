// Page playback against a stand-in for the browser's audio engine whose decoding finishes when
// the test says so: one playback at a time, whatever order the decoders finish in.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { decodeAtClockRate } from "./musicClip";
import { playAudioBase64, stopAudioPlayback } from "./playback";

interface StandInSource {
  buffer: unknown;
  onended: (() => void) | null;
  started: boolean;
  stopped: boolean;
  connect(): void;
  disconnect(): void;
  start(): void;
  stop(): void;
}

class StandInContext {
  static made: StandInContext[] = [];
  state = "running";
  closed = false;
  destination = {};
  sources: StandInSource[] = [];
  decoding: { resolve(buffer: unknown): void; reject(error: Error): void } | null = null;

  constructor(public options?: AudioContextOptions) {
    StandInContext.made.push(this);
  }
  resume() {
    return Promise.resolve();
  }
  decodeAudioData() {
    return new Promise((resolve, reject) => {
      this.decoding = { resolve, reject };
    });
  }
  createBufferSource() {
    const source: StandInSource = {
      buffer: null,
      onended: null,
      started: false,
      stopped: false,
      connect() {},
      disconnect() {},
      start() {
        this.started = true;
      },
      stop() {
        this.stopped = true;
      },
    };
    this.sources.push(source);
    return source;
  }
  createGain() {
    return { gain: { value: 1 }, connect() {} };
  }
  close() {
    this.closed = true;
    return Promise.resolve();
  }
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
const sounding = () => StandInContext.made.flatMap((c) => c.sources).filter((s) => s.started && !s.stopped);

describe("page playback", () => {
  const globals = globalThis as unknown as { AudioContext?: unknown };
  beforeEach(() => {
    StandInContext.made = [];
    globals.AudioContext = StandInContext;
  });
  afterEach(() => {
    stopAudioPlayback();
    delete globals.AudioContext;
  });

  it.each([
    ["the older decode finishes last", [1, 0]],
    ["the older decode finishes first", [0, 1]],
  ])("a superseded clip never plays nor takes the newer one's completion (%s)", async (_name, order) => {
    const done: string[] = [];
    const older = playAudioBase64("AAAA", "audio/wav", () => done.push("older"));
    await settle();
    const newer = playAudioBase64("BBBB", "audio/wav", () => done.push("newer"));
    await settle();
    const [olderCtx, newerCtx] = StandInContext.made;
    for (const which of order) {
      (which === 0 ? olderCtx : newerCtx).decoding?.resolve({ length: 1 });
      await settle();
    }
    await Promise.all([older, newer]);
    expect(olderCtx.sources.filter((s) => s.started)).toHaveLength(0);
    expect(sounding()).toHaveLength(1);
    expect(olderCtx.closed).toBe(true);
    newerCtx.sources[0].onended?.();
    expect(done).toEqual(["newer"]);
  });

  it("a stop during decoding keeps the clip silent", async () => {
    const done: string[] = [];
    const playing = playAudioBase64("AAAA", "audio/wav", () => done.push("clip"));
    await settle();
    stopAudioPlayback();
    StandInContext.made[0].decoding?.resolve({ length: 1 });
    await playing;
    expect(sounding()).toHaveLength(0);
    expect(done).toEqual([]);
  });

  it("decodes a music clip at the clock's rate and closes the decoder", async () => {
    const decoded = decodeAtClockRate(StandInContext as never, new ArrayBuffer(8));
    await settle();
    StandInContext.made[0].decoding?.resolve({ length: 3 });
    await expect(decoded).resolves.toEqual({ length: 3 });
    expect(StandInContext.made[0].options).toEqual({ sampleRate: 16000 });
    expect(StandInContext.made[0].closed).toBe(true);
  });
});
