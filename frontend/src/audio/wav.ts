// WAV files as the clock pipeline writes them: a 44-byte header, mono 16-bit PCM.

export function buildWavBytes(samples: ArrayLike<number>, rate = 16000): Uint8Array {
  const dataBytes = samples.length * 2;
  const out = new Uint8Array(44 + dataBytes);
  const view = new DataView(out.buffer);
  const ascii = (at: number, text: string) => {
    for (let i = 0; i < text.length; i++) out[at + i] = text.charCodeAt(i);
  };
  ascii(0, "RIFF");
  view.setUint32(4, 36 + dataBytes, true);
  ascii(8, "WAVE");
  ascii(12, "fmt ");
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, rate, true);
  view.setUint32(28, rate * 2, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  ascii(36, "data");
  view.setUint32(40, dataBytes, true);
  for (let i = 0; i < samples.length; i++) view.setInt16(44 + 2 * i, samples[i], true);
  return out;
}

export function bytesToBase64(bytes: Uint8Array): string {
  let text = "";
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

// Lenient: a data-URL prefix and white space are ignored; undecodable text gives no bytes.
export function base64ToBytes(text: string): Uint8Array {
  const body = stripBase64Prefix(text).replace(/\s+/g, "");
  try {
    const raw = atob(body);
    return Uint8Array.from(raw, (c) => c.charCodeAt(0));
  } catch {
    return new Uint8Array(0);
  }
}

export function stripBase64Prefix(text: string): string {
  const at = text.indexOf("base64,");
  return (at >= 0 ? text.slice(at + 7) : text).trim();
}

// A clock clip (Base64 IMA-ADPCM) as a Base64 16 kHz WAV, for playing in the page.
export function adpcmBase64ToWavBase64(clipB64: string, decode: (clip: Uint8Array) => Int16Array): string {
  return bytesToBase64(buildWavBytes(decode(base64ToBytes(clipB64))));
}
