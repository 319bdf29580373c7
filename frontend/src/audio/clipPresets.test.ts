import { describe, expect, it } from "vitest";
import { CLIP_PRESETS, renderClipPresetWav, type ClipPresetId } from "./clipPresets";

// Node's file reader, without pulling Node's types into the page's build.
const fsModule = "node:fs";
const { readFileSync } = (await import(/* @vite-ignore */ fsModule)) as { readFileSync(path: URL): Uint8Array };

describe("music-clip presets", () => {
  it.each([
    ["rock-launch", 27360],
    ["arcade-victory", 17920],
  ] as [ClipPresetId, number][])("%s ships as rendered: %i samples, 16 kHz mono PCM", (id, samples) => {
    const shipped = new Uint8Array(readFileSync(new URL(`../../public/clips/${id}.wav`, import.meta.url)));
    const view = new DataView(shipped.buffer, shipped.byteOffset);
    expect(shipped.length).toBe(44 + 2 * samples);
    expect([view.getUint16(20, true), view.getUint16(22, true), view.getUint32(24, true), view.getUint16(34, true)]).toEqual([1, 1, 16000, 16]);
    expect(Array.from(shipped)).toEqual(Array.from(renderClipPresetWav(id)));
    expect(CLIP_PRESETS[id].timbre).toBe("square");
  });
});
