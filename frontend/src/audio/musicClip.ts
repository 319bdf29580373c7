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
