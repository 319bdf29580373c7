// The four built-in clock voices and the labelling rules of voice names.
import type { TextTable } from "../texts";

export const DEFAULT_BUILTIN_VOICE = "builtin:warm_female";

export const BUILTIN_VOICES = [
  { id: "builtin:warm_female", titleKey: "ucBuiltinWarmFemaleTitle", subKey: "ucBuiltinWarmFemaleSub" },
  { id: "builtin:clear_male", titleKey: "ucBuiltinClearMaleTitle", subKey: "ucBuiltinClearMaleSub" },
  { id: "builtin:bright_female", titleKey: "ucBuiltinBrightFemaleTitle", subKey: "ucBuiltinBrightFemaleSub" },
  { id: "builtin:deep_male", titleKey: "ucBuiltinDeepMaleTitle", subKey: "ucBuiltinDeepMaleSub" },
] as const;

const BARE_NAMES = ["warm_female", "clear_male", "bright_female", "deep_male"];

export function isBuiltinVoice(voice?: string | null): boolean {
  const text = (voice ?? "").trim().toLowerCase();
  return text === "" || text === "auto" || text.startsWith("builtin:") || BARE_NAMES.includes(text);
}

export function builtinVoiceId(voice?: string | null): string {
  let text = (voice ?? "").trim().toLowerCase();
  if (text.startsWith("builtin:")) text = text.slice("builtin:".length);
  if (text === "clear_male" || text === "clear-male") return "builtin:clear_male";
  if (text === "bright_female" || text === "bright-female") return "builtin:bright_female";
  if (text === "deep_male" || text === "deep-male") return "builtin:deep_male";
  return DEFAULT_BUILTIN_VOICE;
}

// The hyphenated bare names ("Clear-Male") are labelled as the built-in voices they select.
export function voiceDisplayName(voice: string | null | undefined, t: TextTable): string {
  if (!isBuiltinVoice(voice) && !isBuiltinVoice((voice ?? "").replace(/-/g, "_"))) return (voice ?? "").trim();
  const entry = BUILTIN_VOICES.find((v) => v.id === builtinVoiceId(voice))!;
  const texts = t as unknown as Record<string, unknown>;
  return `${String(texts[entry.titleKey] ?? "")} (${String(texts[entry.subKey] ?? "")})`;
}

// The AI service label of the setting `ai_service`.
export function aiServiceLabel(service: string | null | undefined, t: TextTable): string {
  if (service === "local") return t.localModelTitle;
  if (service === "openai") return t.aiOpenAi;
  return t.aiKalvory;
}
