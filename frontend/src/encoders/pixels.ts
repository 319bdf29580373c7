// The clock's picture format: big-endian RGB565 packed with PackBits16, and the CRC-32 it
// is checked with. The back end decodes exactly this stream, so the packer makes one pass and
// never looks further ahead than the next two pixels.

// RGBA (alpha ignored) to RGB565, high byte first.
export function toRgb565(rgba: ArrayLike<number>): Uint8Array {
  const pixels = Math.floor(rgba.length / 4);
  const out = new Uint8Array(pixels * 2);
  for (let p = 0; p < pixels; p++) {
    const r = rgba[p * 4], g = rgba[p * 4 + 1], b = rgba[p * 4 + 2];
    const v = ((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3);
    out[p * 2] = v >> 8;
    out[p * 2 + 1] = v & 0xff;
  }
  return out;
}

export function packBits16(raw: Uint8Array): Uint8Array {
  if (raw.length % 2 !== 0) throw new Error("Input must be 16-bit aligned");
  const n = raw.length / 2;
  const unit = (i: number) => (raw[i * 2] << 8) | raw[i * 2 + 1];
  // The worst case is one header per pixel.
  const out = new Uint8Array(n * 3);
  let o = 0;
  let i = 0;
  while (i < n) {
    if (i + 1 < n && unit(i + 1) === unit(i)) {
      let s = 2;
      while (i + s < n && s < 128 && unit(i + s) === unit(i)) s++;
      out[o++] = 0x80 | (s - 1);
      out[o++] = raw[i * 2];
      out[o++] = raw[i * 2 + 1];
      i += s;
    } else {
      let s = 1;
      while (i + s < n && s < 128 && !(i + s + 1 < n && unit(i + s + 1) === unit(i + s))) s++;
      out[o++] = s - 1;
      out.set(raw.subarray(i * 2, (i + s) * 2), o);
      o += s * 2;
      i += s;
    }
  }
  return out.slice(0, o);
}

// The reflected CRC-32 of zlib and PNG; the table is built once at load.
const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

export function crc32(bytes: ArrayLike<number>): number {
  let c = 0xffffffff;
  for (let i = 0; i < bytes.length; i++) c = CRC_TABLE[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

export function crcHex(crc: number): string {
  return crc.toString(16).toUpperCase().padStart(8, "0");
}
