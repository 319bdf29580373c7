import { describe, expect, it } from "vitest";
import { mirrorPixels } from "./mirror";

const b64 = (bytes: number[]) => btoa(String.fromCharCode(...bytes));
const decode = (s: string) => atob(s);

describe("mirrorPixels", () => {
  it("gives the RGBA bytes of a complete frame", () => {
    const frame = { width: 2, height: 1, rgba_b64: b64([255, 0, 0, 255, 8, 8, 8, 255]), crc32: "", via: "usb" };
    expect(Array.from(mirrorPixels(frame, decode)!)).toEqual([255, 0, 0, 255, 8, 8, 8, 255]);
  });

  it("refuses frames whose pixels do not fill the size", () => {
    const short = { width: 2, height: 2, rgba_b64: b64([1, 2, 3, 4]), crc32: "", via: "http" };
    expect(mirrorPixels(short, decode)).toBeNull();
    expect(mirrorPixels({ ...short, width: 0, height: 0, rgba_b64: "" }, decode)).toBeNull();
    expect(mirrorPixels({ ...short, rgba_b64: "!!" }, () => { throw new Error("bad"); })).toBeNull();
  });
});
