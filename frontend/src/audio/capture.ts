// Audio that comes in from outside: any file the web view can decode, or the microphone, turned
// into 16 kHz mono clips.
import { encodeImaAdpcm } from "./imaAdpcm";
import { audioEngine } from "./playback";
import { CLOCK_RATE, mixToMono, normalizePcm, resampleAndNormalize, resamplePcm } from "./resample";
import { buildWavBytes, bytesToBase64 } from "./wav";

export const VOICE_SAMPLE_MAX_S = 30;
const MIC_AUTO_STOP_S = 25;
const MIC_BLOCK = 4096;

export interface TranscodedClip {
  wavBytes: Uint8Array;
  adpcmBytes: Uint8Array;
  wavB64: string;
  adpcmB64: string;
  durationMs: number;
}

const copyBuffer = (bytes: Uint8Array): ArrayBuffer =>
  bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) as ArrayBuffer;

export async function transcodeToAdpcm(bytes: Uint8Array, budget?: number): Promise<TranscodedClip> {
  if (!bytes || bytes.length === 0) throw new Error("Empty audio payload cannot be transcoded.");
  if (typeof window === "undefined") throw new Error("Audio transcoding requires a browser AudioContext.");
  const Engine = audioEngine();
  if (!Engine) throw new Error("WebAudio AudioContext is unavailable in this browser.");
  const ctx = new Engine();
  let decoded: AudioBuffer;
  try {
    decoded = await ctx.decodeAudioData(copyBuffer(bytes));
  } finally {
    void ctx.close().catch(() => undefined);
  }
  const limit = budget !== undefined && Number.isFinite(budget) ? Math.max(8, Math.floor(budget)) : 32768;
  const cap = Math.max(160, (limit - 4) * 2);
  const resampled = resamplePcm(mixToMono(decoded), decoded.sampleRate, CLOCK_RATE, cap);
  const pcm = normalizePcm(resampled, CLOCK_RATE, { maxPeak: 19000, fadeInMs: 8, fadeOutMs: 15, removeDc: true });
  const wavBytes = buildWavBytes(pcm);
  let adpcmBytes = encodeImaAdpcm(pcm);
  if (adpcmBytes.length > limit) adpcmBytes = adpcmBytes.slice(0, limit);
  return {
    wavBytes,
    adpcmBytes,
    wavB64: bytesToBase64(wavBytes),
    adpcmB64: bytesToBase64(adpcmBytes),
    durationMs: Math.round((pcm.length / CLOCK_RATE) * 1000),
  };
}

export interface VoiceSample {
  wavBytes: Uint8Array;
  durationSec: number;
  fileName?: string;
  mimeType?: string;
}

const twoDecimals = (samples: number) => Math.round((samples / CLOCK_RATE) * 100) / 100;

export function toVoiceSampleWav(samples: Float32Array, rate: number): VoiceSample {
  const pcm = resampleAndNormalize(samples, rate, CLOCK_RATE, VOICE_SAMPLE_MAX_S);
  return { wavBytes: buildWavBytes(pcm), durationSec: twoDecimals(pcm.length) };
}

export async function importVoiceSample(file: File): Promise<VoiceSample> {
  const bytes = new Uint8Array(await file.arrayBuffer());
  const Engine = audioEngine();
  if (Engine) {
    const ctx = new Engine();
    try {
      const decoded = await ctx.decodeAudioData(copyBuffer(bytes));
      const frames = Math.min(decoded.length, Math.floor(decoded.sampleRate * VOICE_SAMPLE_MAX_S));
      const mono = mixToMono(decoded).subarray(0, frames);
      const pcm = resampleAndNormalize(mono, decoded.sampleRate, CLOCK_RATE);
      const base = file.name ? file.name.replace(/\.[^.]*$/, "") : "";
      return {
        wavBytes: buildWavBytes(pcm),
        durationSec: twoDecimals(pcm.length),
        fileName: `${base || "voice_sample"}_16k.wav`,
        mimeType: "audio/wav",
      };
    } catch {
      // The back end may still read a format the web view cannot: pass the file as it is.
    } finally {
      void ctx.close().catch(() => undefined);
    }
  }
  return { wavBytes: bytes, durationSec: 0, fileName: file.name || "voice_sample.wav", mimeType: file.type || "audio/wav" };
}

export interface MicHandle {
  stop(): Promise<VoiceSample>;
  cancel(): void;
}

export async function startMicCapture(
  onLevel: (seconds: number, level: number) => void,
  onAutoStop?: (result: VoiceSample) => void,
): Promise<MicHandle> {
  const media = (globalThis as { navigator?: Navigator }).navigator?.mediaDevices;
  if (!media?.getUserMedia) throw new Error("Microphone capture is not supported in this environment");
  const stream = await media.getUserMedia({
    audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true, autoGainControl: true },
  });
  const Engine = audioEngine();
  if (!Engine) {
    stream.getTracks().forEach((track) => track.stop());
    throw new Error("WebAudio AudioContext is unavailable");
  }
  const ctx = new Engine();
  const input = ctx.createMediaStreamSource(stream);
  const processor = ctx.createScriptProcessor(MIC_BLOCK, 1, 1);
  const silent = ctx.createGain();
  silent.gain.value = 0;
  input.connect(processor);
  processor.connect(silent);
  silent.connect(ctx.destination);
  const rate = ctx.sampleRate || 48000;
  const blocks: Float32Array[] = [];
  let stored = 0;
  let released = false;
  const startedAt = ctx.currentTime;

  const release = () => {
    if (released) return;
    released = true;
    processor.onaudioprocess = null;
    input.disconnect();
    processor.disconnect();
    silent.disconnect();
    stream.getTracks().forEach((track) => track.stop());
    void ctx.close().catch(() => undefined);
  };
  const finish = (): VoiceSample => {
    release();
    const joined = new Float32Array(stored);
    let at = 0;
    for (const block of blocks) {
      joined.set(block, at);
      at += block.length;
    }
    return toVoiceSampleWav(joined, rate);
  };

  processor.onaudioprocess = (event) => {
    if (released) return;
    const block = event.inputBuffer.getChannelData(0).slice();
    blocks.push(block);
    stored += block.length;
    let sum = 0;
    for (const x of block) sum += x * x;
    onLevel(ctx.currentTime - startedAt, Math.min(1, Math.sqrt(sum / Math.max(1, block.length)) * 3.5));
    if (onAutoStop && stored >= Math.floor(rate * MIC_AUTO_STOP_S)) onAutoStop(finish());
  };

  return {
    stop: async () => finish(),
    cancel: release,
  };
}
