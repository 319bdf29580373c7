// A captured clock screen as the back end sends it ("glint://mirror", fetch_screen_mirror).
export interface MirrorFrame {
  width: number;
  height: number;
  rgba_b64: string;
  crc32: string;
  via: string;
}

// The frame's RGBA pixels, or null when they do not fill width × height exactly (a frame that
// would draw garbage is skipped rather than shown).
export function mirrorPixels(frame: MirrorFrame, decode: (b64: string) => string = atob): Uint8ClampedArray<ArrayBuffer> | null {
  if (!Number.isInteger(frame.width) || !Number.isInteger(frame.height) || frame.width <= 0 || frame.height <= 0)
    return null;
  let text: string;
  try {
    text = decode(frame.rgba_b64);
  } catch {
    return null;
  }
  if (text.length !== frame.width * frame.height * 4) return null;
  const pixels = new Uint8ClampedArray(new ArrayBuffer(text.length));
  for (let i = 0; i < text.length; i++) pixels[i] = text.charCodeAt(i);
  return pixels;
}
