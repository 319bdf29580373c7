// Desktop playback: one playback at a time for the whole page, through the audio engine when it
// can decode the bytes, else through a media element.
import { stripBase64Prefix, strictBase64ToBytes } from "./wav";

type AudioCtor = new (options?: AudioContextOptions) => AudioContext;
export function audioEngine(): AudioCtor | null {
  const g = globalThis as unknown as { AudioContext?: AudioCtor; webkitAudioContext?: AudioCtor };
  return g.AudioContext ?? g.webkitAudioContext ?? null;
}

const slot: { ctx: AudioContext | null; source: AudioBufferSourceNode | null; media: HTMLAudioElement | null } = {
  ctx: null,
  source: null,
  media: null,
};

// Every start and every stop takes the next number; a call that is no longer the newest gives
// up after each of its awaits, so a stale clip never plays beside the new one or takes its
// completion callback.
let generation = 0;

export function stopAudioPlayback(): void {
  generation += 1;
  const { ctx, source, media } = slot;
  slot.ctx = null;
  slot.source = null;
  slot.media = null;
  if (source) {
    try {
      source.onended = null;
      source.stop();
    } catch {
      // already stopped
    }
    source.disconnect();
  }
  if (ctx) void ctx.close().catch(() => undefined);
  if (media) {
    media.onended = null;
    media.onerror = null;
    media.pause();
    media.removeAttribute("src");
    media.load();
  }
}

export async function playAudioBase64(
  base64: string,
  mimeType = "audio/wav",
  onDone?: () => void,
  volumePct = 100,
): Promise<void> {
  stopAudioPlayback();
  const mine = generation;
  const current = () => mine === generation;
  const volume = Number.isFinite(volumePct) ? Math.min(100, Math.max(0, volumePct)) : 100;
  const text = stripBase64Prefix(base64 ?? "");
  if (volume === 0 || !text) {
    onDone?.();
    return;
  }
  const Engine = audioEngine();
  if (Engine) {
    let ctx: AudioContext | null = null;
    try {
      ctx = new Engine();
      slot.ctx = ctx;
      if (ctx.state === "suspended") await ctx.resume();
      if (!current()) return;
      const bytes = strictBase64ToBytes(text);
      const buffer = await ctx.decodeAudioData(bytes.slice().buffer as ArrayBuffer);
      if (!current()) return;
      const source = ctx.createBufferSource();
      const gain = ctx.createGain();
      gain.gain.value = volume / 100;
      source.buffer = buffer;
      source.connect(gain);
      gain.connect(ctx.destination);
      source.onended = () => {
        if (slot.source !== source) return;
        stopAudioPlayback();
        onDone?.();
      };
      slot.source = source;
      source.start();
      return;
    } catch {
      if (!current()) return;
      if (slot.ctx === ctx) stopAudioPlayback();
    }
  }
  // The fall-back path starts its own turn: the engine's failure above stopped the slot.
  const turn = generation;
  const media = new Audio(`data:${mimeType};base64,${text}`);
  media.volume = volume / 100;
  const finish = () => {
    if (slot.media !== media) return;
    stopAudioPlayback();
    onDone?.();
  };
  media.onended = finish;
  media.onerror = finish;
  slot.media = media;
  try {
    await media.play();
  } catch (error) {
    // A newer playback paused this one before it started: not a failure of the caller's clip.
    if (turn !== generation) return;
    throw error;
  }
}
