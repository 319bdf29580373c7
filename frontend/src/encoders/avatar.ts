// The custom companion avatar: the user's picture framed into the clock's 88×88 rounded tile.
import { crc32, crcHex, packBits16, toRgb565 } from "./pixels";

export const AVATAR_SIZE = 88;

export interface AvatarFraming {
  zoom: number;
  offsetX: number;
  offsetY: number;
}

export interface AvatarResult {
  rleBytes: Uint8Array;
  rawBytes: number;
  previewPngB64: string;
  previewDataUrl: string;
  crc32Hex: string;
}

export interface AvatarImage {
  naturalWidth?: number;
  naturalHeight?: number;
}

export interface AvatarContext {
  fillStyle: unknown;
  fillRect(x: number, y: number, w: number, h: number): void;
  save(): void;
  restore(): void;
  beginPath(): void;
  roundRect(x: number, y: number, w: number, h: number, r: number): void;
  clip(): void;
  drawImage(image: unknown, x: number, y: number, w: number, h: number): void;
  getImageData(x: number, y: number, w: number, h: number): { data: Uint8ClampedArray | number[] };
  putImageData(image: unknown, x: number, y: number): void;
}

export interface AvatarSurface {
  width: number;
  height: number;
  getContext(kind: "2d"): unknown;
  toDataURL(type: string): string;
}

// Where the picture lands: it covers the tile, zoom kept to 0.6..3, centred, then moved.
export function avatarPlacement(width: number, height: number, framing: AvatarFraming) {
  const w = width > 0 ? width : AVATAR_SIZE;
  const h = height > 0 ? height : AVATAR_SIZE;
  const zoom = Math.min(3, Math.max(0.6, Number.isFinite(framing.zoom) ? framing.zoom : 1));
  const scale = Math.max(AVATAR_SIZE / w, AVATAR_SIZE / h) * zoom;
  const sw = w * scale;
  const sh = h * scale;
  return {
    left: (AVATAR_SIZE - sw) / 2 + framing.offsetX,
    top: (AVATAR_SIZE - sh) / 2 + framing.offsetY,
    width: sw,
    height: sh,
  };
}

// The clock's panel shows strong blues too cold; pull them toward the warmer channel.
export function correctBlue(rgba: { [i: number]: number; length: number }): void {
  for (let p = 0; p + 3 < rgba.length; p += 4) {
    const r = rgba[p], g = rgba[p + 1], b = rgba[p + 2];
    if (b - r > 48 && b - g > 30) {
      const w = Math.max(r, g);
      rgba[p + 2] = Math.round(0.86 * b + 0.14 * w);
      rgba[p + 1] = Math.min(255, g + Math.round(0.08 * (b - w)));
    }
  }
}

export function encodeAvatar(
  image: AvatarImage,
  framing: AvatarFraming,
  newSurface: () => AvatarSurface = () => document.createElement("canvas"),
): AvatarResult {
  const surface = newSurface();
  surface.width = AVATAR_SIZE;
  surface.height = AVATAR_SIZE;
  const ctx = surface.getContext("2d") as AvatarContext | null;
  if (!ctx) throw new Error("Canvas 2D context unavailable");

  ctx.fillStyle = "#12151B";
  ctx.fillRect(0, 0, AVATAR_SIZE, AVATAR_SIZE);
  ctx.save();
  ctx.beginPath();
  ctx.roundRect(2, 2, 84, 84, 16);
  ctx.clip();
  const at = avatarPlacement(image.naturalWidth ?? 0, image.naturalHeight ?? 0, framing);
  ctx.drawImage(image, at.left, at.top, at.width, at.height);
  ctx.restore();

  const pixels = ctx.getImageData(0, 0, AVATAR_SIZE, AVATAR_SIZE);
  correctBlue(pixels.data);
  ctx.putImageData(pixels, 0, 0);
  const raw = toRgb565(pixels.data);
  const previewDataUrl = surface.toDataURL("image/png");
  const comma = previewDataUrl.indexOf(",");
  return {
    rleBytes: packBits16(raw),
    rawBytes: raw.length,
    previewPngB64: comma >= 0 ? previewDataUrl.slice(comma + 1) : previewDataUrl,
    previewDataUrl,
    crc32Hex: crcHex(crc32(raw)),
  };
}
