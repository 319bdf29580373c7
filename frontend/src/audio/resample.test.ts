import { describe, expect, it } from "vitest";
import { mixToMono, normalizePcm, resampleAndNormalize, resamplePcm } from "./resample";
import { base64ToBytes, buildWavBytes, stripBase64Prefix, strictBase64ToBytes } from "./wav";

const near = (got: ArrayLike<number>, want: number[]) => {
  expect(got.length).toBe(want.length);
  want.forEach((w, i) => expect(got[i]).toBeCloseTo(w, 5));
};

describe("resampling", () => {
  it.each([
    ["no input", [], 16000, 16000, undefined, []],
    ["same rate copies", [0.1, 0.2, 0.3], 16000, 16000, undefined, [0.1, 0.2, 0.3]],
    ["a cap cuts the output", [0.1, 0.2, 0.3], 16000, 16000, 2.9, [0.1, 0.2]],
    ["upsampling interpolates", [0, 1], 8000, 16000, undefined, [0, 0.5, 1, 1]],
    ["one sample stays one sample", [0.5], 48000, 16000, undefined, [0.5]],
  ] as [string, number[], number, number, number | undefined, number[]][])("%s", (_n, input, from, to, cap, want) => {
    near(resamplePcm(input, from, to, cap), want);
  });

  it("downsamples with the triangle filter, then smooths the inner samples", () => {
    // r = 2, w = 2: output j averages inputs 2j-1..2j+1 with weights ½, 1, ½.
    const out = resamplePcm([0, 0, 1, 0, 0, 0, 0, 0], 32000, 16000);
    const raw = [0, 0.5, 0, 0];
    near(out, [raw[0], 0.15 * raw[0] + 0.7 * raw[1] + 0.15 * raw[2], 0.15 * raw[1] + 0.7 * raw[2] + 0.15 * raw[3], raw[3]]);
  });

  it("clamps the target rate and keeps a DC level through a 44.1 kHz conversion", () => {
    expect(resamplePcm(new Array(1000).fill(0), 1000, 1000).length).toBe(8000);
    const out = resamplePcm(new Array(4410).fill(0.25), 44100);
    expect(out.length).toBe(1600);
    out.forEach((x) => expect(x).toBeCloseTo(0.25, 6));
  });

  it("mixes channels to their mean", () => {
    const buffer = { numberOfChannels: 2, length: 2, getChannelData: (c: number) => Float32Array.from(c ? [1, 0] : [0, 0.5]) };
    near(mixToMono(buffer), [0.5, 0.25]);
  });
});

describe("normalising", () => {
  it("converts short or quiet input without raising it", () => {
    expect(Array.from(normalizePcm([0.5, -0.25, 1e-5]))).toEqual([16384, -8192, 0]);
    const quiet = normalizePcm(new Array(200).fill(0).map((_, i) => (i % 2 ? 0.001 : -0.001)));
    expect(Math.max(...quiet.map(Math.abs))).toBeLessThanOrEqual(33);
  });

  it("removes DC, caps the peak and fades both ends of long input", () => {
    const input = Array.from({ length: 1600 }, (_, i) => 0.5 + (i % 2 ? 0.9 : -0.9));
    const out = normalizePcm(input);
    expect(out[0]).toBe(0);
    expect(out[1599]).toBe(0);
    expect(Math.abs(out[800])).toBe(19000);
    expect(out[800] + out[801]).toBe(0);
    // A ceiling above the input (clamped to 32767) leaves it as it is.
    expect(Math.abs(normalizePcm(input, 16000, { maxPeak: 99999 })[800])).toBe(29490);
    expect(Math.abs(normalizePcm(input, 16000, { maxPeak: 5 })[800])).toBe(1000);
  });

  it("resamples to 16 kHz under a length cap in seconds", () => {
    const out = resampleAndNormalize(new Float32Array(48000 * 3).fill(0.9), 48000, 16000, 2);
    expect(out.length).toBe(32000);
  });
});

describe("WAV and Base64 text", () => {
  it("clamps the WAV rate", () => {
    const view = (rate: number) => new DataView(buildWavBytes([0], rate).buffer).getUint32(24, true);
    expect([view(4000), view(96000), view(Number.NaN)]).toEqual([8000, 48000, 16000]);
  });

  it.each([
    ["URL-safe letters and missing padding", "-_8", [0xfb, 0xff]],
    ["a data URL with white space", "data:audio/wav;base64,AQ\nID", [1, 2, 3]],
    ["a comma without base64 is kept (and fails)", "xx,AQID", []],
    ["blank text", "   ", []],
  ] as [string, string, number[]][])("lenient: %s", (_n, text, bytes) => {
    expect(Array.from(base64ToBytes(text))).toEqual(bytes);
  });

  it("strict decoding refuses what lenient decoding mends", () => {
    expect(stripBase64Prefix("data:x;base64, AQ ID ")).toBe("AQID");
    expect(Array.from(strictBase64ToBytes("AQID"))).toEqual([1, 2, 3]);
    expect(() => strictBase64ToBytes("-_8")).toThrow();
  });
});
