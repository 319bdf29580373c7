import { describe, expect, it } from "vitest";
import {
  CHIME_NOTES,
  presetLabel,
  randomChime,
  renderChimeAdpcm,
  renderChimePcm,
  resolveChimeSpec,
  timbreProfile,
  type ChimeRequest,
  type ChimeSpec,
} from "./chime";
import { decodeImaAdpcm } from "./imaAdpcm";

describe("resolving a chime request", () => {
  const cases: [string, ChimeRequest, ChimeSpec][] = [
    ["none is silent", { signatureSound: "none", notes: [440] }, { notes: [0], timbre: "sine", tempoMs: 80, silent: true }],
    ["a preset ignores the request's notes", { signatureSound: "zen_bowl", notes: [1], tempoMs: 9 }, { notes: [294, 440, 587, 0], timbre: "bowl", tempoMs: 190, silent: false }],
    ["an unknown id takes crystal_chord", { signatureSound: "harp" }, { notes: [523, 659, 784, 988], timbre: "bell", tempoMs: 95, silent: false }],
    ["custom without notes", { signatureSound: "custom", notes: [] }, { notes: [523, 659, 784, 988], timbre: "bell", tempoMs: 95, silent: false }],
    [
      "custom notes are rounded, rests kept, clamped",
      { signatureSound: "custom", notes: [-5, 0, 100, 440.5, 9000], timbre: "square", tempoMs: 12.4 },
      { notes: [0, 0, 130, 441, 4000], timbre: "square", tempoMs: 40, silent: false },
    ],
    ["an unknown timbre is bell, a slow tempo is capped", { signatureSound: "custom", notes: [440], timbre: "harp", tempoMs: 900 }, { notes: [440], timbre: "bell", tempoMs: 500, silent: false }],
  ];
  it.each(cases)("%s", (_name, request, resolved) => expect(resolveChimeSpec(request)).toEqual(resolved));

  it("keeps only the first 16 custom notes", () => {
    expect(resolveChimeSpec({ signatureSound: "custom", notes: Array(20).fill(440) }).notes).toHaveLength(16);
  });
});

describe("rendering a chime", () => {
  it.each([
    // [request, samples]: step × notes + tail, at least 800, at most 32000.
    [{ signatureSound: "crystal_chord" }, 12800],
    [{ signatureSound: "zen_bowl" }, 20960],
    [{ signatureSound: "none" }, 160],
    [{ signatureSound: "custom", notes: [440], timbre: "sine", tempoMs: 40 }, 3520],
    [{ signatureSound: "custom", notes: [0], timbre: "square", tempoMs: 40 }, 3200],
    [{ signatureSound: "custom", notes: Array(16).fill(1000), timbre: "bowl", tempoMs: 500 }, 32000],
  ] as [ChimeRequest, number][])("%j renders %i samples", (request, samples) => {
    expect(renderChimePcm(request).length).toBe(samples);
  });

  it("stays within the output scale, starts and ends at rest", () => {
    const pcm = renderChimePcm({ signatureSound: "retro_arcade" });
    expect(pcm[0]).toBe(0);
    expect(pcm[pcm.length - 1]).toBe(0);
    const peak = pcm.reduce((m, x) => Math.max(m, Math.abs(x)), 0);
    expect(peak).toBeGreaterThan(5000);
    expect(peak).toBeLessThanOrEqual(18000);
  });

  it("encodes the default chime into a clock clip", () => {
    const chime = renderChimeAdpcm({ signatureSound: "crystal_chord" });
    expect(chime.adpcmBytes.length).toBe(6404);
    expect(chime.durationMs).toBe(800);
    expect(chime.adpcmB64.length).toBe(Math.ceil(6404 / 3) * 4);
    // The decoded clip follows the rendered samples closely.
    const decoded = decodeImaAdpcm(chime.adpcmBytes);
    let err = 0;
    for (let i = 0; i < chime.pcm16.length; i++) err = Math.max(err, Math.abs(decoded[i] - chime.pcm16[i]));
    expect(err).toBeLessThan(2500);
  });

  it("keeps the longest chime within the clip limit", () => {
    const chime = renderChimeAdpcm({ signatureSound: "custom", notes: Array(16).fill(660), tempoMs: 500 });
    expect(chime.adpcmBytes.length).toBe(16004);
    expect(chime.durationMs).toBe(2000);
  });
});

describe("catalogues of the composer", () => {
  it("names the notes and timbres", () => {
    expect(CHIME_NOTES).toHaveLength(19);
    expect(CHIME_NOTES[0]).toEqual({ freq: 0, label: "Rest (0 Hz)" });
    expect(CHIME_NOTES[1].label).toBe("C4 · 262 Hz");
    expect(CHIME_NOTES[18].label).toBe("G6 · 1568 Hz");
    expect(CHIME_NOTES.some((n) => n.label.startsWith("F6"))).toBe(false);
    expect(timbreProfile("bowl").harmonics[1]).toEqual({ ratio: 2.756, gain: 0.28, decayRate: 3 });
    expect(timbreProfile("harp")).toEqual(timbreProfile("sine"));
  });

  it("labels presets in the interface language", () => {
    expect(presetLabel("crystal_chord", "zh-TW").label).toBe("水晶和弦 (預設)");
    expect(presetLabel("none", "en")).toEqual({ label: "Skip completion chime", hint: "Task completion can still speak" });
    expect(presetLabel("mystery", "zh-CN")).toEqual({ label: "mystery", hint: "" });
  });

  it("walks the random families in turn", () => {
    const timbres = Array.from({ length: 5 }, () => randomChime(() => 0).timbre);
    expect(new Set(timbres).size).toBe(5);
    const high = randomChime(() => 0.999);
    expect(high.tempoMs % 5).toBe(0);
    expect(high.tempoMs).toBeGreaterThanOrEqual(45);
    expect(high.tempoMs).toBeLessThanOrEqual(400);
  });
});
