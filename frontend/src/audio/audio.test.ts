import { describe, expect, it } from "vitest";
import fixtureText from "./fixtures/ima-clip.json?raw";
import { decodeImaAdpcm, encodeImaAdpcm } from "./imaAdpcm";
import { adpcmBase64ToWavBase64, base64ToBytes, buildWavBytes, bytesToBase64 } from "./wav";

// The same fixture is checked by the back end's codec tests: both sides must agree on it.
const fixture = JSON.parse(fixtureText) as { samples: number[]; adpcmBase64: string; decoded: number[] };

describe("IMA-ADPCM", () => {
  it("encodes and decodes the shared fixture exactly", () => {
    expect(bytesToBase64(encodeImaAdpcm(fixture.samples))).toBe(fixture.adpcmBase64);
    expect(Array.from(decodeImaAdpcm(base64ToBytes(fixture.adpcmBase64)))).toEqual(fixture.decoded);
  });

  it("follows the clip layout", () => {
    expect(Array.from(encodeImaAdpcm([]))).toEqual([0, 0, 0, 0]);
    const three = encodeImaAdpcm([-2, 100, 100]);
    expect(three.length).toBe(6);
    expect(Array.from(three.slice(0, 4))).toEqual([0xfe, 0xff, 0, 0]);
    expect(three[4] & 0x0f).toBe(0); // the header sample is coded again: no change
    expect(decodeImaAdpcm(three).length).toBe(4);
    expect(decodeImaAdpcm(new Uint8Array([1, 2, 3])).length).toBe(0);
    // A header index above 88 reads as 88 (step 32767): the first code saturates the predictor.
    expect(Array.from(decodeImaAdpcm(new Uint8Array([0, 0, 200, 0, 0xf7])))).toEqual([32767, -28669]);
  });
});

describe("WAV and Base64", () => {
  it("writes the 44-byte header and the samples", () => {
    const wav = buildWavBytes([1, -1], 22050);
    expect(wav.length).toBe(48);
    const view = new DataView(wav.buffer);
    expect(String.fromCharCode(...wav.slice(0, 4))).toBe("RIFF");
    expect(view.getUint32(4, true)).toBe(40);
    expect(view.getUint32(24, true)).toBe(22050);
    expect(view.getUint32(28, true)).toBe(44100);
    expect(view.getUint32(40, true)).toBe(4);
    expect(view.getInt16(46, true)).toBe(-1);
  });

  it("reads Base64 leniently and turns a clip into a playable WAV", () => {
    expect(Array.from(base64ToBytes("data:audio/wav;base64, AQID\n"))).toEqual([1, 2, 3]);
    expect(base64ToBytes("***").length).toBe(0);
    const wav = base64ToBytes(adpcmBase64ToWavBase64(fixture.adpcmBase64, decodeImaAdpcm));
    expect(wav.length).toBe(44 + 2 * fixture.decoded.length);
  });
});
