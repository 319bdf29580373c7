// The completion chime: presets, the composer's note list, timbres and the synthesiser that
// renders a chime to 16 kHz samples and to a clock clip.
import type { Lang } from "../texts";
import { encodeImaAdpcm } from "./imaAdpcm";
import { bytesToBase64 } from "./wav";

export const MAX_CHIME_SAMPLES = 32000;
export const MAX_CHIME_ADPCM_BYTES = 16384;
const RATE = 16000;
const MAX_PARTIAL_HZ = 4800;
const OUTPUT_SCALE = 18000;

export interface SignatureSoundPreset {
  id: string;
  notes: number[];
  timbre: string;
  tempoMs: number;
  labelEn: string;
  labelZhCn: string;
  labelZhTw: string;
  hintEn: string;
  hintZhCn: string;
  hintZhTw: string;
}

const preset = (
  id: string, notes: number[], timbre: string, tempoMs: number,
  labelEn: string, hintEn: string, labelZhCn: string, labelZhTw: string, hintZhCn: string, hintZhTw: string,
): SignatureSoundPreset => ({ id, notes, timbre, tempoMs, labelEn, labelZhCn, labelZhTw, hintEn, hintZhCn, hintZhTw });

export const SIGNATURE_SOUND_PRESETS: SignatureSoundPreset[] = [
  preset("crystal_chord", [523, 659, 784, 988], "bell", 95, "Crystal Chord", "Bright Maj9 crystalline bell arpeggio",
    "水晶和弦 (默认)", "水晶和弦 (預設)", "明亮 Maj9 钟琴泛音琶音", "明亮 Maj9 鐘琴泛音琶音"),
  preset("warm_marimba", [440, 554, 659, 880], "marimba", 110, "Warm Marimba", "Soft wooden pentatonic mallet strike",
    "温润木琴", "溫潤木琴", "柔和木质五声音阶敲击", "柔和木質五聲音階敲擊"),
  preset("zen_bowl", [294, 440, 587, 0], "bowl", 190, "Zen Bowl", "Calm singing-bowl overtone resonance",
    "禅意颂钵", "禪意頌缽", "舒缓缓慢起音与颂钵余韵", "舒緩緩慢起音與頌缽餘韻"),
  preset("cyber_pulse", [784, 0, 1047, 1319], "synth", 75, "Cyber Pulse", "Crisp telemetry dual-harmonic ping",
    "精密脉冲", "精密脈衝", "干净利落科技遥测双音脉冲", "乾淨俐落科技遙測雙音脈衝"),
  preset("retro_arcade", [523, 659, 784, 1047], "square", 80, "Retro Arcade", "Classic 8-bit victory step triad",
    "复古街机", "復古街機", "经典 8-bit 凯旋上行三和弦", "經典 8-bit 凱旋上行三和弦"),
  preset("custom", [523, 659, 784, 988], "bell", 95, "Custom Studio", "Editable 4-note sequence pushed as ADPCM",
    "专属音作曲", "專屬音作曲", "自定义 4 音符序列，编码推送至闹钟", "自訂 4 音符序列，編碼推送至鬧鐘"),
  preset("none", [0], "sine", 80, "Skip completion chime", "Task completion can still speak",
    "跳过完成提示音", "跳過完成提示音", "任务完成仍可播报人声", "任務完成仍可播報人聲"),
];

export function presetLabel(id: string, lang: Lang): { label: string; hint: string } {
  const p = SIGNATURE_SOUND_PRESETS.find((x) => x.id === id);
  if (!p) return { label: id, hint: "" };
  if (lang === "zh-CN") return { label: p.labelZhCn, hint: p.hintZhCn };
  if (lang === "zh-TW") return { label: p.labelZhTw, hint: p.hintZhTw };
  return { label: p.labelEn, hint: p.hintEn };
}

const NOTE_NAMES: [string, number][] = [
  ["C4", 262], ["D4", 294], ["E4", 330], ["F4", 349], ["G4", 392], ["A4", 440], ["B4", 494],
  ["C5", 523], ["D5", 587], ["E5", 659], ["F5", 698], ["G5", 784], ["A5", 880], ["B5", 988],
  ["C6", 1047], ["D6", 1175], ["E6", 1319], ["G6", 1568],
];
export const CHIME_NOTES: { freq: number; label: string }[] = [
  { freq: 0, label: "Rest (0 Hz)" },
  ...NOTE_NAMES.map(([name, freq]) => ({ freq, label: `${name} · ${freq} Hz` })),
];

export const TIMBRES = ["bell", "marimba", "bowl", "synth", "square", "sine"] as const;

export interface Harmonic {
  ratio: number;
  gain: number;
  decayRate: number;
}
export interface TimbreProfile {
  attackS: number;
  decayS: number;
  tailS: number;
  harmonics: Harmonic[];
}

const h = (ratio: number, gain: number, decayRate: number): Harmonic => ({ ratio, gain, decayRate });

export function timbreProfile(name: string): TimbreProfile {
  switch (name) {
    case "bell":
      return { attackS: 0.004, decayS: 0.36, tailS: 0.42, harmonics: [h(1, 0.62, 0), h(2, 0.25, 8), h(3, 0.13, 12)] };
    case "marimba":
      return { attackS: 0.004, decayS: 0.2, tailS: 0.24, harmonics: [h(1, 0.74, 0), h(4, 0.18, 22), h(2, 0.08, 14)] };
    case "bowl":
      return { attackS: 0.025, decayS: 0.48, tailS: 0.55, harmonics: [h(1, 0.58, 0), h(2.756, 0.28, 3), h(5.404, 0.14, 5)] };
    case "synth":
      return { attackS: 0.006, decayS: 0.18, tailS: 0.16, harmonics: [h(1, 0.56, 0), h(2, 0.28, 4), h(3, 0.16, 6)] };
    case "square":
      return { attackS: 0.004, decayS: 0.12, tailS: 0.16, harmonics: [h(1, 0.64, 0), h(3, 0.22, 0), h(5, 0.13, 0)] };
    default:
      return { attackS: 0.005, decayS: 0.18, tailS: 0.18, harmonics: [h(1, 1.0, 0)] };
  }
}

export interface ChimeRequest {
  signatureSound?: string;
  notes?: number[];
  timbre?: string;
  tempoMs?: number;
  volumePct?: number;
}
export interface ChimeSpec {
  notes: number[];
  timbre: string;
  tempoMs: number;
  silent: boolean;
}

const clamp = (v: number, lo: number, hi: number) => (v < lo ? lo : v > hi ? hi : v);

export function resolveChimeSpec(request: ChimeRequest): ChimeSpec {
  if (request.signatureSound === "none") return { notes: [0], timbre: "sine", tempoMs: 80, silent: true };
  const found = SIGNATURE_SOUND_PRESETS.find((p) => p.id === request.signatureSound) ?? SIGNATURE_SOUND_PRESETS[0];
  if (found.id !== "custom") return { notes: [...found.notes], timbre: found.timbre, tempoMs: found.tempoMs, silent: false };
  const given = (request.notes ?? []).slice(0, 16);
  const notes = (given.length ? given : [523, 659, 784, 988]).map((f) => {
    const n = Math.round(Number(f) || 0);
    return n <= 0 ? 0 : clamp(n, 130, 4000);
  });
  const timbre = (TIMBRES as readonly string[]).includes(request.timbre ?? "") ? request.timbre! : "bell";
  const tempoMs = clamp(Math.round(request.tempoMs ?? 95), 40, 500);
  return { notes, timbre, tempoMs, silent: false };
}

// Decay of a note: the last one rings longer.
const noteDecay = (profile: TimbreProfile, last: boolean) => Math.max(0.05, profile.decayS * (last ? 1.35 : 0.85));

export function renderChimePcm(request: ChimeRequest): Int16Array {
  const resolved = resolveChimeSpec(request);
  if (resolved.silent) return new Int16Array(160);
  const profile = timbreProfile(resolved.timbre);
  const step = Math.round((resolved.tempoMs / 1000) * RATE);
  const tail = Math.round(profile.tailS * RATE);
  const total = Math.min(MAX_CHIME_SAMPLES, Math.max(step * resolved.notes.length + tail, 800));
  const mix = new Float64Array(total);
  const attack = Math.max(1, Math.round(profile.attackS * RATE));
  for (let i = 0; i < resolved.notes.length; i++) {
    const f = resolved.notes[i];
    if (f <= 0) continue;
    const start = i * step;
    const length = Math.min(total - start, step + tail);
    if (length <= 0) break;
    const release = Math.min(320, Math.floor(length / 3));
    const decay = noteDecay(profile, i === resolved.notes.length - 1);
    const partials = profile.harmonics.filter((p) => f * p.ratio <= MAX_PARTIAL_HZ);
    for (let k = 0; k < length; k++) {
      const t = k / RATE;
      let env = (k < attack ? k / attack : 1) * Math.exp(-t / decay);
      if (k >= length - release) env *= (length - 1 - k) / release;
      let sum = 0;
      for (const p of partials)
        sum += p.gain * Math.sin(2 * Math.PI * f * t * p.ratio) * (p.decayRate > 0 ? Math.exp(-t * p.decayRate) : 1);
      mix[start + k] += sum * env * 0.55;
    }
  }
  const fadeIn = Math.min(128, Math.floor(total / 4));
  const fadeOut = Math.min(320, Math.floor(total / 2));
  for (let k = 0; k < fadeIn; k++) mix[k] *= k / fadeIn;
  for (let k = 0; k < fadeOut; k++) mix[total - 1 - k] *= k / fadeOut;
  const out = new Int16Array(total);
  for (let k = 0; k < total; k++) out[k] = clamp(Math.round(Math.tanh(mix[k]) * OUTPUT_SCALE), -32767, 32767);
  return out;
}

export interface RenderedChime {
  pcm16: Int16Array;
  adpcmBytes: Uint8Array;
  adpcmB64: string;
  durationMs: number;
}

export function renderChimeAdpcm(request: ChimeRequest): RenderedChime {
  const pcm16 = renderChimePcm(request);
  let adpcmBytes = encodeImaAdpcm(pcm16);
  if (adpcmBytes.length > MAX_CHIME_ADPCM_BYTES) adpcmBytes = adpcmBytes.slice(0, MAX_CHIME_ADPCM_BYTES);
  return { pcm16, adpcmBytes, adpcmB64: bytesToBase64(adpcmBytes), durationMs: Math.round((pcm16.length / RATE) * 1000) };
}

const RANDOM_FAMILIES: { notesPool: number[][]; timbre: string; tempoRange: [number, number] }[] = [
  { notesPool: [[523, 659, 784, 1175], [587, 784, 988, 1319], [440, 587, 784, 1047]], timbre: "bell", tempoRange: [75, 115] },
  { notesPool: [[392, 523, 659, 784], [440, 523, 659, 880], [349, 523, 698, 1047]], timbre: "marimba", tempoRange: [90, 140] },
  { notesPool: [[294, 440, 587, 880], [330, 494, 659, 988], [262, 392, 523, 784]], timbre: "bowl", tempoRange: [130, 210] },
  { notesPool: [[659, 880, 1047, 1319], [587, 784, 1047, 1568]], timbre: "synth", tempoRange: [65, 105] },
  { notesPool: [[523, 659, 784, 1047], [587, 784, 988, 1175]], timbre: "square", tempoRange: [65, 95] },
];
let randomCounter = 0;

// Walks the families so that two presses in a row rarely sound alike.
export function randomChime(random: () => number = Math.random): { notes: number[]; timbre: string; tempoMs: number } {
  const family = RANDOM_FAMILIES[(Math.floor(random() * 5) + randomCounter) % 5];
  randomCounter += 1;
  const notes = [...family.notesPool[Math.floor(random() * family.notesPool.length)]];
  if (random() < 0.45) [notes[1], notes[2]] = [notes[2], notes[1]];
  const [lo, hi] = family.tempoRange;
  const tempoMs = clamp(Math.round((lo + random() * (hi - lo)) / 5) * 5, 45, 400);
  return { notes, timbre: family.timbre, tempoMs };
}

type AudioCtor = new () => AudioContext;
function audioEngine(): AudioCtor | null {
  const g = globalThis as unknown as { AudioContext?: AudioCtor; webkitAudioContext?: AudioCtor };
  return g.AudioContext ?? g.webkitAudioContext ?? null;
}

// Plays an approximation of the rendered chime through the page's audio graph; resolves with the
// expected duration in ms.
export async function previewChimeLive(request: ChimeRequest): Promise<number> {
  const resolved = resolveChimeSpec(request);
  if (resolved.silent || (request.volumePct !== undefined && request.volumePct <= 0)) return 10;
  const g = request.volumePct !== undefined ? clamp(request.volumePct / 100, 0.01, 1) : 0.8;
  const profile = timbreProfile(resolved.timbre);
  const h = Math.min(2, Math.max(0.08, (resolved.notes.length * resolved.tempoMs) / 1000 + profile.tailS));
  const duration = Math.round(h * 1000);
  const Engine = audioEngine();
  if (!Engine) return duration;
  try {
    const ctx = new Engine();
    if (ctx.state === "suspended") await ctx.resume();
    const s0 = ctx.currentTime + 0.015;
    const end = s0 + h;
    const master = ctx.createGain();
    master.connect(ctx.destination);
    const riseEnd = s0 + Math.min(0.008, h * 0.25);
    master.gain.setValueAtTime(0.0001, ctx.currentTime);
    master.gain.setValueAtTime(0.0001, s0);
    master.gain.linearRampToValueAtTime(0.85 * g * 0.5, riseEnd);
    master.gain.setValueAtTime(0.85 * g * 0.5, Math.max(riseEnd, end - Math.min(0.02, h * 0.4)));
    master.gain.linearRampToValueAtTime(0.0001, end);
    const step = resolved.tempoMs / 1000;
    for (let i = 0; i < resolved.notes.length; i++) {
      const f = resolved.notes[i];
      if (f <= 0) continue;
      const start = s0 + i * step;
      const noteEnd = Math.min(end, start + step + profile.tailS);
      if (noteEnd - start <= 0.004) break;
      const decay = noteDecay(profile, i === resolved.notes.length - 1);
      for (const p of profile.harmonics) {
        if (f * p.ratio > MAX_PARTIAL_HZ) continue;
        const osc = ctx.createOscillator();
        const gain = ctx.createGain();
        osc.frequency.value = f * p.ratio;
        osc.connect(gain);
        gain.connect(master);
        const peak = Math.max(0.001, p.gain * 0.55);
        const rise = start + Math.min(profile.attackS, (noteEnd - start) * 0.35);
        const tau = p.decayRate > 0 ? 1 / (1 / decay + p.decayRate) : decay;
        const releaseS = Math.min(0.02, Math.max(0.002, (noteEnd - rise) * 0.4));
        const releaseAt = Math.max(rise, noteEnd - releaseS);
        gain.gain.setValueAtTime(0.0001, start);
        gain.gain.linearRampToValueAtTime(peak, rise);
        gain.gain.setTargetAtTime(0.0001, rise, tau);
        const reached = 0.0001 + (peak - 0.0001) * Math.exp(-(releaseAt - rise) / tau);
        gain.gain.setValueAtTime(reached, releaseAt);
        gain.gain.linearRampToValueAtTime(0.0001, noteEnd);
        osc.start(start);
        osc.stop(noteEnd + 0.002);
      }
    }
    setTimeout(() => void ctx.close().catch(() => undefined), Math.max(900, duration + 450));
  } catch {
    // Sound is a courtesy here; the duration still drives the caller's UI.
  }
  return duration;
}
