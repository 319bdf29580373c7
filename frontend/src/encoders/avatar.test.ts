import { describe, expect, it } from "vitest";
import { avatarPlacement, correctBlue, encodeAvatar, type AvatarSurface } from "./avatar";
import { crc32, crcHex, packBits16, toRgb565 } from "./pixels";

describe("avatarPlacement", () => {
  it.each([
    ["a wide picture fills the height and is cut left and right", 200, 100, { zoom: 1, offsetX: 0, offsetY: 0 }, { left: -44, top: 0, width: 176, height: 88 }],
    ["a tall picture fills the width", 50, 100, { zoom: 1, offsetX: 0, offsetY: 0 }, { left: 0, top: -44, width: 88, height: 176 }],
    ["zoom 5 acts as 3", 88, 88, { zoom: 5, offsetX: 0, offsetY: 0 }, { left: -88, top: -88, width: 264, height: 264 }],
    ["zoom 0.1 acts as 0.6, pans move it", 88, 88, { zoom: 0.1, offsetX: 10, offsetY: -5 }, { left: 17.6 + 10, top: 17.6 - 5, width: 52.8, height: 52.8 }],
    ["a picture without size counts as 88×88", 0, 0, { zoom: 1, offsetX: 0, offsetY: 0 }, { left: 0, top: 0, width: 88, height: 88 }],
  ])("%s", (_name, w, h, framing, expected) => {
    const at = avatarPlacement(w, h, framing);
    for (const key of ["left", "top", "width", "height"] as const) expect(at[key]).toBeCloseTo(expected[key], 9);
  });
});

describe("correctBlue", () => {
  it.each([
    ["a strong blue loses blue and gains green", [10, 20, 200, 255], [10, 34, 175, 255]],
    ["grey is untouched", [120, 120, 120, 255], [120, 120, 120, 255]],
    ["blue only 48 above red is untouched", [100, 20, 148, 255], [100, 20, 148, 255]],
    ["a blue just past both margins, alpha kept", [0, 224, 255, 7], [0, 226, 251, 7]],
  ])("%s", (_name, before, after) => {
    const px = [...before];
    correctBlue(px);
    expect(px).toEqual(after);
  });
});

describe("encodeAvatar", () => {
  it("frames, corrects and packs the picture, checking the raw bytes", () => {
    const drawn: unknown[][] = [];
    let put: Uint8ClampedArray | null = null;
    const data = new Uint8ClampedArray(88 * 88 * 4);
    for (let i = 0; i < data.length; i += 4) data.set(i < data.length / 2 ? [10, 20, 200, 255] : [1, 2, 3, 255], i);
    const ctx = {
      fillStyle: "",
      fillRect: (...a: unknown[]) => drawn.push(["fillRect", ...a, ctx.fillStyle]),
      save: () => drawn.push(["save"]),
      restore: () => drawn.push(["restore"]),
      beginPath: () => {},
      roundRect: (...a: unknown[]) => drawn.push(["roundRect", ...a]),
      clip: () => drawn.push(["clip"]),
      drawImage: (_img: unknown, ...a: unknown[]) => drawn.push(["drawImage", ...a]),
      getImageData: () => ({ data }),
      putImageData: (img: { data: Uint8ClampedArray }) => (put = img.data),
    };
    const surface: AvatarSurface = { width: 0, height: 0, getContext: () => ctx, toDataURL: () => "data:image/png;base64,QUJD" };
    const result = encodeAvatar({ naturalWidth: 176, naturalHeight: 88 }, { zoom: 1, offsetX: 3, offsetY: 0 }, () => surface);
    expect(drawn).toEqual([
      ["fillRect", 0, 0, 88, 88, "#12151B"],
      ["save"],
      ["roundRect", 2, 2, 84, 84, 16],
      ["clip"],
      ["drawImage", -41, 0, 176, 88],
      ["restore"],
    ]);
    expect(Array.from(put!.slice(0, 4))).toEqual([10, 34, 175, 255]);
    const raw = toRgb565(put!);
    expect(result.rawBytes).toBe(15488);
    expect(Array.from(result.rleBytes)).toEqual(Array.from(packBits16(raw)));
    expect(result.crc32Hex).toBe(crcHex(crc32(raw)));
    expect(result.crc32Hex).not.toBe(crcHex(crc32(result.rleBytes)));
    expect(result.previewPngB64).toBe("QUJD");
    expect(result.previewDataUrl).toBe("data:image/png;base64,QUJD");
  });

  it("fails without a 2D context", () => {
    const surface: AvatarSurface = { width: 0, height: 0, getContext: () => null, toDataURL: () => "" };
    expect(() => encodeAvatar({}, { zoom: 1, offsetX: 0, offsetY: 0 }, () => surface)).toThrow("Canvas 2D context unavailable");
  });
});
