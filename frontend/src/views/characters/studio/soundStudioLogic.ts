// The sound studio's rules, apart from drawing: the one edit step of the audio part, the voice and
// provider it resolves to, what the scene buttons allow, and the texts built from command answers.
import { clockLanguage, type ClockLanguageCode } from "../../../catalogues/clockLanguages";
import type { StudioCatalog, StudioProvider, StudioVoice } from "../../../cloud/studio";
import { vendorCodeFor } from "../../../cloud/studio";
import type { DeviceAudioConfigV1, DeviceConfigV1 } from "../../../state/records";
import type { TextTable } from "../../../texts";

export type Audio = DeviceAudioConfigV1;
// The studio's document: the imported chime and the uploaded clip's size sit beside `audio`.
export type StudioConfig = DeviceConfigV1 & { imported_chime?: string | null; signature_adpcm_bytes?: number };

export const COMPLETION_PHRASES = [
  "搞定，收工！",
  "代码归位，咖啡续杯。",
  "编译通过，地球照常转。",
  "任务完成，请给自己加个鸡腿。",
  "Ship it!",
  "Mission complete.",
  "Build green. Coffee time.",
  "It works on my machine.",
];

export const FALLBACK_SYSTEM_VOICES = [
  "Samantha (en-US)",
  "Tingting (zh-CN)",
  "Meijia (zh-TW)",
  "Kyoko (ja-JP)",
  "Yuna (ko-KR)",
  "Paulina (es-MX)",
  "Thomas (fr-FR)",
  "Anna (de-DE)",
].map((label) => ({ value: label.slice(0, label.indexOf(" (")), label }));

export const POETIC_MAX = 256;
export const PHRASE_MAX = 160;
export const SFX_PROMPT_MAX = 256;
export const CLONE_NAME_MAX = 48;
export const VOLUME_SEND_DELAY_MS = 250;
export const DEFAULT_NOTE = 523;
export const CLONE_SAMPLE_MIN_BYTES = 44;

export function derivedFlags(a: Audio): Pick<Audio, "play_signature_on_done" | "play_poetic_voice_on_done"> {
  const hasChime = a.signature_sound !== "none";
  if (a.on_done_mode === "off") return { play_signature_on_done: false, play_poetic_voice_on_done: false };
  if (a.sound_mode === "mechanical" || a.on_done_mode === "chime")
    return { play_signature_on_done: hasChime, play_poetic_voice_on_done: false };
  if (a.on_done_mode === "phrase") return { play_signature_on_done: a.chime_before_voice && hasChime, play_poetic_voice_on_done: true };
  return { play_signature_on_done: a.chime_before_voice && hasChime, play_poetic_voice_on_done: false };
}

// Every audio change goes through here: a new note list (even with the same notes) or a changed
// timbre or tempo means the imported clip no longer is the chime, and the flags follow the modes.
export function audioEdit(config: StudioConfig, patch: Partial<Audio>, extra: Partial<StudioConfig> = {}): StudioConfig {
  const before = config.audio;
  const audio = { ...before, ...patch };
  const replacesChime =
    "custom_signature_notes" in patch ||
    ("custom_signature_timbre" in patch && patch.custom_signature_timbre !== before.custom_signature_timbre) ||
    ("custom_signature_tempo_ms" in patch && patch.custom_signature_tempo_ms !== before.custom_signature_tempo_ms);
  const next: StudioConfig = { ...config, ...extra, audio: { ...audio, ...derivedFlags(audio) } };
  if (replacesChime) next.imported_chime = null;
  return next;
}

// The slider: a volume above 0 unmutes, 0 keeps the mute as it was.
export function volumePatch(audio: Audio, value: number): Partial<Audio> {
  const volume = clampVolume(value);
  return volume > 0 ? { volume_pct: volume, muted: false } : { volume_pct: volume, muted: audio.muted };
}

export function clampVolume(value: number): number {
  const n = Math.round(Number.isFinite(value) ? value : 0);
  return Math.min(100, Math.max(0, n));
}

export function voiceLanguage(config: DeviceConfigV1): ClockLanguageCode {
  const choice = (config.audio.voice_lang ?? "").trim();
  return clockLanguage(!choice || choice === "follow_ui" ? config.system?.ui_lang : choice);
}

export const playbackVolume = (a: Audio): number => (a.muted ? 0 : clampVolume(a.volume_pct));
export const chosenCloudVoice = (a: Audio): string => (a.tts_voice_id ?? "").trim() || "auto";
export const isMechanical = (a: Audio): boolean => a.sound_mode === "mechanical";
export const isCloned = (a: Audio): boolean => a.sound_mode === "cloned";

// The catalogue's own "auto" entry is no voice: with it the provider choice is the user's.
export function catalogVoice(catalog: StudioCatalog | null, id: string): StudioVoice | undefined {
  if (!catalog || id === "auto") return undefined;
  return catalog.voices.find((v) => v.id === id) ?? catalog.cloned_voices.find((v) => v.id === id);
}

export function effectiveProvider(a: Audio, catalog: StudioCatalog | null): string {
  const voice = catalogVoice(catalog, chosenCloudVoice(a));
  if (voice) return (voice.provider_id ?? "").trim();
  return (a.tts_provider_id ?? "").trim();
}

export function ttsProviderEntry(catalog: StudioCatalog | null, providerId: string): StudioProvider | undefined {
  if (!catalog || !providerId) return undefined;
  return catalog.capabilities.tts_providers.find((p) => p.id === providerId);
}

export interface VoiceGroup {
  code: string;
  name: string;
  voices: StudioVoice[];
}

// Non-cloned voices other than "auto", one group per vendor in order of first appearance.
export function cloudVoiceGroups(catalog: StudioCatalog | null): VoiceGroup[] {
  const groups = new Map<string, VoiceGroup>();
  for (const voice of catalog?.voices ?? []) {
    if (voice.cloned || voice.is_cloned || voice.id === "auto") continue;
    const vendor = vendorCodeFor(voice.vendor_code, voice.provider_id ?? "", voice.id);
    const group = groups.get(vendor.code) ?? { code: vendor.code, name: vendor.name, voices: [] };
    group.voices.push(voice);
    groups.set(vendor.code, group);
  }
  return [...groups.values()];
}

export function voiceUnavailableText(voice: StudioVoice, catalog: StudioCatalog | null, t: TextTable): string {
  if (voice.available === false) return t.ucCloudVoiceUnavailable;
  if (voice.provider_enabled === false) return voice.available === true ? t.ucCloudVoiceFallbackOnly : t.ucCloudVoiceUnavailable;
  const provider = ttsProviderEntry(catalog, (voice.provider_id ?? "").trim());
  if (provider && !provider.enabled) return t.ucCloudVoiceUnavailable;
  return "";
}

export function voiceBlocked(a: Audio, catalog: StudioCatalog | null, t: TextTable): boolean {
  const voice = catalogVoice(catalog, chosenCloudVoice(a));
  if (voice && voiceUnavailableText(voice, catalog, t)) return true;
  const entry = ttsProviderEntry(catalog, effectiveProvider(a, catalog));
  return entry !== undefined && !entry.enabled;
}

export function cloudCreditBadge(a: Audio, catalog: StudioCatalog | null, t: TextTable): string {
  const id = chosenCloudVoice(a);
  const voice = catalogVoice(catalog, id);
  const provider = ttsProviderEntry(catalog, effectiveProvider(a, catalog));
  const voiceHasMultiplier = voice !== undefined && voice.credit_multiplier !== 1;
  const cost = voice?.credits_cost ?? (!voiceHasMultiplier ? provider?.credits_cost : null) ?? null;
  if (cost !== null && cost !== undefined) return `TTS · ${cost} ${t.ucCloudCreditsBadge}`;
  const multiplier = voiceHasMultiplier ? voice!.credit_multiplier : provider && provider.credit_multiplier !== 1 ? provider.credit_multiplier : null;
  if (multiplier !== null) return `TTS · ${multiplier}×`;
  if (id === "auto" && !effectiveProvider(a, catalog)) return `TTS ~${catalog?.capabilities.tts_credits ?? 2} ${t.ucCloudCreditsBadge}`;
  return "TTS";
}

export function voiceOptionText(voice: StudioVoice, catalog: StudioCatalog | null, t: TextTable): string {
  let text = voice.locale && voice.locale !== "auto" ? `${voice.label} (${voice.locale})` : voice.label;
  if (voice.credits_cost !== null && voice.credits_cost !== undefined) text += ` · ${voice.credits_cost} ${t.ucCloudCreditsBadge}`;
  else if (voice.credit_multiplier > 1) text += ` · ${voice.credit_multiplier}x`;
  const unavailable = voiceUnavailableText(voice, catalog, t);
  return unavailable ? `${text} · ${unavailable}` : text;
}

// The mechanical switch remembers the mode it replaced while the studio is shown.
export function mechanicalSwitch(a: Audio, on: boolean, remembered: string | null): { patch: Partial<Audio>; remembered: string | null } {
  if (on) return { patch: { sound_mode: "mechanical" }, remembered: isMechanical(a) ? remembered : a.sound_mode };
  const fallback = a.voice_engine === "cloud" && (a.tts_voice_id ?? "").startsWith("vc_") ? "cloned" : "human";
  return { patch: { sound_mode: remembered || fallback }, remembered: null };
}

export type Engine = "system" | "cloud" | "cloned";

export function engineOf(a: Audio): Engine | null {
  if (isMechanical(a)) return null;
  if (isCloned(a)) return "cloned";
  return a.voice_engine === "cloud" ? "cloud" : "system";
}

export function enginePatch(a: Audio, engine: Engine): Partial<Audio> {
  if (engine === "system") return { sound_mode: "human", voice_engine: "system" };
  if (engine === "cloned") return { sound_mode: "cloned", voice_engine: "cloud" };
  const clearsClone = (a.tts_voice_id ?? "").startsWith("vc_");
  return clearsClone ? { sound_mode: "human", voice_engine: "cloud", tts_voice_id: "", tts_provider_id: "" } : { sound_mode: "human", voice_engine: "cloud" };
}

export interface LocalModelStatus {
  status: string;
  model?: string;
  models?: string[];
}

export function localModelStatusLine(status: LocalModelStatus | null, t: TextTable): string {
  switch (status?.status) {
    case "ready":
      return status.model ? `${t.localModelReady} · ${status.model}` : t.localModelReady;
    case "not_configured":
      return t.localModelMissing;
    case "invalid_endpoint":
      return t.localModelInvalid;
    case "test_failed":
      return t.localModelTestFailed;
    case "offline":
      return t.localModelOffline;
    default:
      return t.localModelChecking;
  }
}

export function smartAvailable(aiService: string, local: LocalModelStatus | null, cloudModelReady: boolean): boolean {
  if (aiService === "local") return local?.status === "ready";
  return cloudModelReady;
}

export const SCENE_MODES = ["smart", "phrase", "chime", "off"] as const;
export type SceneMode = (typeof SCENE_MODES)[number];

export interface SceneButton {
  mode: SceneMode;
  active: boolean;
  disabled: boolean;
}

export function sceneButtons(mode: string, mechanical: boolean, smartOk: boolean): SceneButton[] {
  const active = mechanical ? (mode === "off" ? "off" : "chime") : mode;
  return SCENE_MODES.map((m) => {
    const vocal = m === "smart" || m === "phrase";
    return { mode: m, active: m === active, disabled: (vocal && mechanical) || (m === "smart" && !smartOk) };
  });
}

const text = (v: unknown): string => (typeof v === "string" ? v.trim() : "");

export interface ScenePreviewAnswer {
  mode_applied?: string;
  voice_used?: string;
  chime_used?: string;
  played_on_clock?: boolean;
  played_on_mac?: boolean;
  detail?: string;
}

export function scenePreviewText(answer: ScenePreviewAnswer): { line: string; voiceUsed: boolean } {
  const place = answer.played_on_clock ? "clock" : answer.played_on_mac ? "mac" : text(answer.mode_applied);
  const sound = text(answer.voice_used) || text(answer.chime_used);
  const line = [text(answer.mode_applied), sound, place].filter(Boolean).join(" · ");
  return { line, voiceUsed: text(answer.voice_used) !== "" };
}

export interface AuditionAnswer {
  voice_used?: string;
  provider_used?: string;
  latency_ms?: number;
  via?: string;
}

export function auditionLine(answer: AuditionAnswer): string {
  const latency = typeof answer.latency_ms === "number" ? ` · ${Math.round(answer.latency_ms)}ms` : "";
  return `${text(answer.voice_used)} (${text(answer.provider_used)}${latency})`;
}

export function clockAuditionLine(answer: AuditionAnswer, t: TextTable): string {
  return [t.ucCloudVoiceAuditionSent, text(answer.voice_used), text(answer.provider_used), text(answer.via)].filter(Boolean).join(" · ");
}

export function groupDigits(n: number): string {
  return Math.round(n).toString().replace(/\B(?=(\d{3})+(?!\d))/g, ",");
}

// Four notes for the composer, 523 for missing ones.
export function composerNotes(notes: number[] | undefined): number[] {
  const out = [...(notes ?? [])].slice(0, 4);
  while (out.length < 4) out.push(DEFAULT_NOTE);
  return out;
}

// What a save sends from the studio: its own audio part and chime, the rest as the shell has it,
// and the provider of the chosen cloud voice.
export function studioSaveDocument(working: StudioConfig, current: DeviceConfigV1, catalog: StudioCatalog | null): StudioConfig {
  const out: StudioConfig = { ...current, audio: { ...working.audio, tts_provider_id: effectiveProvider(working.audio, catalog) } };
  if ("imported_chime" in working) out.imported_chime = working.imported_chime ?? null;
  if (working.signature_adpcm_bytes !== undefined) out.signature_adpcm_bytes = working.signature_adpcm_bytes;
  return out;
}

// Only the last of a run of changes is sent, `delayMs` after it; a newer change replaces the
// pending one, and `cancel` drops it (the studio closing).
export function lastValueSender<T>(delayMs: number, send: (value: T) => void, timers: Pick<typeof globalThis, "setTimeout" | "clearTimeout"> = globalThis) {
  let pending: ReturnType<typeof setTimeout> | null = null;
  return {
    schedule(value: T) {
      if (pending !== null) timers.clearTimeout(pending);
      pending = timers.setTimeout(() => {
        pending = null;
        send(value);
      }, delayMs);
    },
    cancel() {
      if (pending !== null) timers.clearTimeout(pending);
      pending = null;
    },
  };
}
