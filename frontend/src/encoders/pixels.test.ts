import { describe, expect, it } from "vitest";
import { crc32, crcHex, packBits16, toRgb565 } from "./pixels";

const px = (...units: number[]) => new Uint8Array(units.flatMap((u) => [u >> 8, u & 0xff]));
const repeat = (unit: number, n: number) => Array(n).fill(unit);

describe("packBits16", () => {
  it.each([
    ["128 equal pixels are one run", px(...repeat(0, 128)), [0xff, 0, 0]],
    ["129 equal pixels are a run and a one-pixel literal", px(...repeat(0, 129)), [0xff, 0, 0, 0x00, 0, 0]],
    ["A B B is a literal then a run", px(0x1111, 0x2222, 0x2222), [0x00, 0x11, 0x11, 0x81, 0x22, 0x22]],
    ["A B C is one literal", px(0x1111, 0x2222, 0x3333), [0x02, 0x11, 0x11, 0x22, 0x22, 0x33, 0x33]],
    ["a single pixel", px(0xabcd), [0x00, 0xab, 0xcd]],
    ["a lone pixel between runs", px(7, 7, 9, 7, 7), [0x81, 0, 7, 0x00, 0, 9, 0x81, 0, 7]],
    ["nothing", new Uint8Array(0), []],
  ])("%s", (_name, raw, packed) => {
    expect(Array.from(packBits16(raw))).toEqual(packed);
  });

  it("cuts literals at 128 pixels", () => {
    const units = Array.from({ length: 130 }, (_, i) => i);
    const packed = packBits16(px(...units));
    expect(packed[0]).toBe(0x7f);
    expect(packed[1 + 256]).toBe(0x01);
    expect(packed.length).toBe(1 + 256 + 1 + 4);
  });

  it("refuses a raw image of odd length", () => {
    expect(() => packBits16(new Uint8Array(3))).toThrow("Input must be 16-bit aligned");
  });
});

describe("toRgb565", () => {
  it("keeps the top bits of each channel, high byte first, alpha ignored", () => {
    expect(Array.from(toRgb565([255, 255, 255, 0, 255, 0, 0, 255, 0, 0xfc, 0, 9, 8, 4, 0xf8, 1]))).toEqual([
      0xff, 0xff, 0xf8, 0x00, 0x07, 0xe0, 0x08, 0x3f,
    ]);
  });
});

describe("crc32", () => {
  it("is the CRC-32 of zlib", () => {
    expect(crcHex(crc32(new TextEncoder().encode("123456789")))).toBe("CBF43926");
    expect(crcHex(crc32([]))).toBe("00000000");
    expect(crcHex(0xab)).toBe("000000AB");
  });
});
