// The characters view's rules as plain functions: which companion is active, what a profile
// holds by default, the names sent to the clock, and the arguments of the persona push.
import { clockLanguage } from "../../catalogues/clockLanguages";
import { DEVICE_MODELS, type ModelId } from "../../catalogues/deviceModels";
import { persona, personaDisplayName, personaId } from "../../catalogues/personas";
import { SKILL_IDS, type SkillId } from "../../catalogues/skills";
import { voiceDisplayName } from "../../catalogues/voices";
import { cutChars } from "../../encoders/text";
import type { CharacterProfile, CharacterStore, DeviceAudioConfigV1, DeviceConfigV1, GlintState } from "../../state/records";
import type { TextTable } from "../../texts";

export const NAME_MAX = 47;
export const ADDRESS_MAX = 24;
export const DEFAULT_RATE = 185;

export const GRID_ORDER = ["deva", "bmo", "duck", "neko", "fox", "panda"] as const;
export const ROLE_LINE: Record<string, keyof TextTable> = {
  deva: "partnerInteractive",
  custom: "partnerInteractive",
  duck: "partnerRoleGeek",
  neko: "partnerRoleHealer",
  fox: "partnerRolePrankster",
  panda: "partnerRoleMentor",
  bmo: "partnerRoleSecretary",
};

const str = (v: unknown) => (typeof v === "string" ? v : "");

export function activeCharacter(store: Partial<CharacterStore>, config: Partial<DeviceConfigV1>, snapshot: Partial<GlintState>): string {
  const first = [str(store.active_avatar_id), str(config.persona?.avatar_id), str(snapshot.avatar_id)].find((v) => v.trim() !== "");
  return first ? personaId(first) : "deva";
}

export function baseCharacter(active: string): string {
  return active === "custom" ? "deva" : active;
}

export function activeLocalRole(store: Partial<CharacterStore>) {
  if (str(store.active_avatar_id) !== "deva") return null;
  const id = str(store.active_local_role_id);
  if (!id) return null;
  return (store.local_roles ?? []).find((r) => r?.id === id) ?? null;
}

export interface Profile {
  id: string;
  nickname: string;
  greeting: string;
  tts_voice: string;
  tts_rate: number;
  system_prompt?: string;
  skills?: unknown;
  custom_png_b64?: string | null;
  [key: string]: unknown;
}

export function profileOf(store: Partial<CharacterStore>, id: string, lang: string, t: TextTable): Profile {
  const stored = (store.profiles ?? []).find((p) => p?.id === id);
  if (stored) {
    return {
      ...stored,
      nickname: str(stored.nickname),
      greeting: str(stored.greeting),
      tts_voice: str(stored.tts_voice) || "auto",
      tts_rate: Number(stored.tts_rate) > 0 ? Number(stored.tts_rate) : DEFAULT_RATE,
    };
  }
  if (id === "custom")
    return { id, nickname: t.customDefaultNickname, greeting: t.customDefaultGreeting, tts_voice: "auto", tts_rate: DEFAULT_RATE };
  const p = persona(id, lang);
  return { id, nickname: p.defaultNickname, greeting: p.defaultGreeting, tts_voice: p.defaultVoice || "auto", tts_rate: DEFAULT_RATE };
}

export function defaultName(id: string, uiLang: string, t: TextTable): string {
  return id === "custom" ? t.customDefaultNickname : persona(id, clockLanguage(uiLang)).defaultNickname;
}

// The name stored as the clock's `custom_name`: empty when it is just the character's own name.
export function customNameFor(nickname: string, id: string, uiLang: string, t: TextTable): string {
  const name = nickname.trim();
  return name && name !== defaultName(id, uiLang, t) ? cutChars(name, NAME_MAX) : "";
}

export function effectiveName(active: string, lang: string, config: Partial<DeviceConfigV1>): string {
  return personaDisplayName(active, lang, config.persona?.custom_name, config.persona?.custom_names);
}

export function upsertProfile(store: CharacterStore, id: string, patch: Partial<CharacterProfile>, base: Profile): CharacterStore {
  const profiles = [...(store.profiles ?? [])];
  const at = profiles.findIndex((p) => p?.id === id);
  if (at >= 0) profiles[at] = { ...profiles[at], ...patch };
  else profiles.push({ ...base, ...patch, id } as CharacterProfile);
  return { ...store, profiles };
}

export function voiceSummary(audio: Partial<DeviceAudioConfigV1> | undefined, t: TextTable): string {
  const a = audio ?? {};
  const voiceId = str(a.tts_voice_id);
  if (a.sound_mode === "mechanical") return `${t.ucSoundModeMech} (0 TTS)`;
  if (a.sound_mode === "cloned" || voiceId.startsWith("vc_")) return `${t.ucSoundModeCloned} · ${voiceId || "vc_*"}`;
  if (a.voice_engine === "cloud") return `${t.ucVoiceEngineCloud} · ${voiceId || "Auto"}`;
  const system = str(a.system_voice_name);
  const lang = clockLanguage(str(a.voice_lang));
  return `${t.ucVoiceEngineSystem} · ${system ? voiceDisplayName(system, t) : persona("deva", lang).defaultVoice}`;
}

export function skillsOf(profile: { skills?: unknown }): SkillId[] {
  if (!Array.isArray(profile.skills)) return [...SKILL_IDS];
  const own = profile.skills.map(String);
  return SKILL_IDS.filter((id) => own.includes(id));
}

const SKILL_MODELS: Record<SkillId, ModelId[]> = {
  ai_summary_confirm: ["rz-40", "rz-52", "desk-sentry-bot", "qtm-20"],
  terminal_dispatch: ["rz-40", "rz-52", "qtm-20"],
  alarm_pomodoro: ["rz-40", "desk-sentry-bot"],
  daily_briefing: ["rz-40", "rz-52", "desk-sentry-bot"],
  memo_intercom: ["rz-40", "rz-52", "qtm-20"],
  smart_desk_iot: ["rz-40", "rz-52", "desk-sentry-bot", "rz-63", "qtm-20"],
};

export function compatibleModels(skills: readonly SkillId[]): ModelId[] {
  const wanted = new Set<ModelId>(["rz-40", "rz-52"]);
  for (const s of skills) for (const m of SKILL_MODELS[s]) wanted.add(m);
  return DEVICE_MODELS.map((m) => m.sku).filter((sku) => wanted.has(sku));
}

export function toggleSkill(profile: { skills?: unknown }, skill: SkillId): SkillId[] {
  const on = skillsOf(profile);
  return on.includes(skill) ? on.filter((s) => s !== skill) : SKILL_IDS.filter((s) => s === skill || on.includes(s));
}

// A per-language name: a blank value removes the language's key instead of storing "".
export function setLanguageName(config: DeviceConfigV1, lang: string, value: string): DeviceConfigV1 {
  const names = { ...(config.persona?.custom_names ?? {}) };
  const cut = cutChars(value, NAME_MAX);
  if (cut.trim() === "") delete names[lang];
  else names[lang] = cut;
  return { ...config, persona: { ...config.persona, custom_names: names } };
}

export function personaArgs(id: string, profile: Profile, store: Partial<CharacterStore>, emptyAsNull = false) {
  const orNull = (v: string) => (emptyAsNull && v === "" ? null : v);
  return {
    avatarId: id,
    nickname: orNull(profile.nickname),
    greeting: orNull(profile.greeting),
    ttsVoice: orNull(profile.tts_voice),
    ttsRate: profile.tts_rate,
    systemPrompt: orNull(str(profile.system_prompt)),
    skills: skillsOf(profile),
    roleClaude: orNull(str(store.role_claude)),
    roleCodex: orNull(str(store.role_codex)),
    roleAntigravity: orNull(str(store.role_antigravity)),
  };
}

// What choosing a character changes before anything is sent: the store copy names it active,
// and the configuration's persona carries it with the name the clock should show.
export function choosePlan(store: CharacterStore, config: DeviceConfigV1, id: string, lang: string, t: TextTable) {
  const profile = profileOf(store, id, lang, t);
  const nextStore: CharacterStore = { ...store, active_avatar_id: id };
  const nextConfig: DeviceConfigV1 = {
    ...config,
    persona: { ...config.persona, avatar_id: id, custom_name: customNameFor(profile.nickname, id, config.system?.ui_lang ?? "", t) },
  };
  return { profile, store: nextStore, config: nextConfig, persona: personaArgs(id, profile, nextStore) };
}

export function isImageFile(file: { type?: string; name?: string }): boolean {
  return typeof file.type === "string" && file.type.startsWith("image/");
}

export function rleSizeText(bytes: number): string {
  return `88×88 · ${(bytes / 1024).toFixed(1)} KB`;
}
