// The clip cut from a decoded song: pure sample work, kept apart from the picker's view so it
// loads without React or the back end.
import { encodeImaAdpcm } from "./imaAdpcm";
import { CLOCK_RATE, mixToMono, resampleAndNormalize, type ChannelBuffer } from "./resample";
import { bytesToBase64 } from "./wav";

const MUSIC_GAIN = 0.5;
export const MAX_CLIP_S = 2;

export interface DecodedAudio extends ChannelBuffer {
  sampleRate: number;
  duration: number;
}

type DecodingEngine = new (options?: AudioContextOptions) => BaseAudioContext & { close(): Promise<void> };

// A song decoded by the page's decoder straight at the clock's rate; the context is closed in
// every case.
export async function decodeAtClockRate(Engine: DecodingEngine, bytes: ArrayBuffer): Promise<AudioBuffer> {
  const ctx = new Engine({ sampleRate: CLOCK_RATE });
  try {
    return await ctx.decodeAudioData(bytes);
  } finally {
    void ctx.close().catch(() => undefined);
  }
}

// The chosen stretch of a decoded buffer as a clock clip, at half level so a song does not
// overpower the chimes.
export function musicClipFromBuffer(buffer: DecodedAudio, startS: number, lengthS: number): string {
  const frames = buffer.length;
  const rate = buffer.sampleRate;
  const first = Math.min(frames - 1, Math.round(startS * rate));
  const count = Math.min(frames - first, Math.max(1, Math.round(lengthS * rate)));
  const mono = mixToMono(buffer).subarray(first, first + count);
  const pcm = resampleAndNormalize(mono, rate, CLOCK_RATE, MAX_CLIP_S).map((x) => Math.round(x * MUSIC_GAIN));
  return bytesToBase64(encodeImaAdpcm(pcm));
}
