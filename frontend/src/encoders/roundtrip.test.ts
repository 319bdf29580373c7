// Our packer and CRC against the back end's own, through the small `packbits` program of the
// C++ build.
import { describe, expect, it } from "vitest";
import { CARD_HEIGHT, CARD_WIDTH } from "./card";
import { crc32, crcHex, packBits16 } from "./pixels";
import { runTool as run, toolPresent, toolRequired } from "./backendTool.mjs";

// A card-sized picture with runs of 128 and 129, literals, a lone pixel between runs and a
// run that spans row ends.
function cardPicture(): Uint8Array {
  const units: number[] = [];
  const add = (unit: number, n = 1) => { for (let i = 0; i < n; i++) units.push(unit); };
  add(0x0000, 128);
  add(0xf800, 129);
  for (let i = 0; i < 300; i++) add((i * 7919) & 0xffff);
  add(0x07e0, 40);
  add(0x001f);
  add(0x07e0, 40);
  add(0x1234, 2);
  for (let i = 0; i < 1000; i++) add(i % 3 === 0 ? 0xaaaa : i);
  while (units.length < CARD_WIDTH * CARD_HEIGHT) add(units.length % 997 < 500 ? 0x8410 : units.length & 0xffff);
  const raw = new Uint8Array(units.length * 2);
  units.forEach((u, i) => {
    raw[i * 2] = u >> 8;
    raw[i * 2 + 1] = u & 0xff;
  });
  return raw;
}

// Index of the first differing byte, or -1: a plain loop, as a deep comparison of arrays this size
// is slow.
function firstDifference(a: Uint8Array, b: Uint8Array): number {
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; i++) if (a[i] !== b[i]) return i;
  return a.length === b.length ? -1 : n;
}

// Each case starts the program a few times; on a busy machine a start alone can take seconds.
describe.skipIf(!toolRequired && !toolPresent)("packer and CRC agree with the back end", { timeout: 30000 }, () => {
  it("packs, unpacks and checks a card-sized picture byte for byte", () => {
    const raw = cardPicture();
    const ours = packBits16(raw);
    expect(firstDifference(run(["encode"], raw), ours)).toBe(-1);
    expect(firstDifference(run(["decode", String(CARD_WIDTH * CARD_HEIGHT)], ours), raw)).toBe(-1);
    expect(new TextDecoder().decode(run(["crc"], ours)).trim()).toBe(crcHex(crc32(ours)));
    expect(new TextDecoder().decode(run(["crc"], raw)).trim()).toBe(crcHex(crc32(raw)));
  });

  it("refuses the same odd-length input", () => {
    expect(() => run(["encode"], new Uint8Array(3))).toThrow(/Input must be 16-bit aligned/);
    expect(() => packBits16(new Uint8Array(3))).toThrow("Input must be 16-bit aligned");
  });
});
