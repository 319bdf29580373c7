import { describe, expect, it } from "vitest";
import { CLIP_PRESETS, renderClipPresetWav, type ClipPresetId } from "./clipPresets";
import { decodeImaAdpcm } from "./imaAdpcm";
import { musicClipFromBuffer } from "./musicClip";
import { base64ToBytes } from "./wav";

// Node's file reader, without pulling Node's types into the page's build.
const fsModule = "node:fs";
const { readFileSync } = (await import(/* @vite-ignore */ fsModule)) as { readFileSync(path: URL): Uint8Array };

function firstDifference(a: Uint8Array, b: Uint8Array): number {
  for (let i = 0; i < Math.min(a.length, b.length); i++) if (a[i] !== b[i]) return i;
  return a.length === b.length ? -1 : Math.min(a.length, b.length);
}

describe("music-clip presets", () => {
  it.each([
    ["rock-launch", 27360],
    ["arcade-victory", 17920],
  ] as [ClipPresetId, number][])("%s ships as rendered: %i samples, 16 kHz mono PCM", (id, samples) => {
    const shipped = new Uint8Array(readFileSync(new URL(`../../public/clips/${id}.wav`, import.meta.url)));
    const view = new DataView(shipped.buffer, shipped.byteOffset);
    expect(shipped.length).toBe(44 + 2 * samples);
    expect([view.getUint16(20, true), view.getUint16(22, true), view.getUint32(24, true), view.getUint16(34, true)]).toEqual([1, 1, 16000, 16]);
    // Compare byte by byte in one pass: a deep equality over 50,000 array items is slow enough to
    // time out on a busy machine.
    const rendered = renderClipPresetWav(id);
    expect(rendered.length).toBe(shipped.length);
    expect(firstDifference(shipped, rendered)).toBe(-1);
    expect(CLIP_PRESETS[id].timbre).toBe("square");
  });
});

describe("a music clip from a decoded buffer", () => {
  // The cut itself is pure sample work: imported at the top so the picker's view (React, the back
  // end, the text tables) is not loaded inside the test's time limit.
  it("takes the chosen stretch at half level, at most two seconds", () => {
    const rate = 48000;
    const left = new Float32Array(rate * 3);
    for (let i = rate; i < left.length; i++) left[i] = Math.sin(i / 7);
    const buffer = { numberOfChannels: 2, length: left.length, sampleRate: rate, duration: 3, getChannelData: () => left };
    // One second of silence, then the tone: starting at 1 s keeps the tone only.
    const clip = decodeImaAdpcm(base64ToBytes(musicClipFromBuffer(buffer, 1, 2)));
    expect(clip.length).toBe(32000);
    const peak = clip.reduce((m, x) => Math.max(m, Math.abs(x)), 0);
    expect(peak).toBeGreaterThan(8500);
    expect(peak).toBeLessThan(10000);
    const silent = decodeImaAdpcm(base64ToBytes(musicClipFromBuffer(buffer, 0, 0.5)));
    expect(silent.length).toBe(8000);
    expect(silent.every((x) => Math.abs(x) < 64)).toBe(true);
  });
});
