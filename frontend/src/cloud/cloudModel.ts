// The cloud account as the Cloud view reads it: the records the back end answers, the values the
// view derives from them, the per-device profile edits and the cloud voice choices. Pure, so the
// rules can be tested without a page.

import type {
  CloudAccountState as AccountRecord,
  CloudDevice as DeviceRecord,
} from "../state/records";

// The records as the back end answers them; every field past the flag may be missing.
export type CloudAccountState = AccountRecord;
export type CloudDevice = DeviceRecord;

export interface CloudAuthProviders {
  email_password: boolean;
  email_otp: boolean;
  google_oauth: boolean;
  demo_login: boolean;
  demo_email: string | null;
}

// The settings fields the view reads.
export interface CloudSettingsView {
  cloud_api_token: string;
  cloud_user_email: string;
  cloud_user_name: string;
  cloud_credits_balance: number;
  cloud_base_url: string;
}

// The clock snapshot fields the view reads.
export interface ClockLinkView {
  connected: boolean;
  via: string;
  usb_port: string;
}

export const defaultAuthProviders: CloudAuthProviders = {
  email_password: true,
  email_otp: true,
  google_oauth: true,
  demo_login: false,
  demo_email: null,
};

// The maker's test and production services, offered as presets in the developer section.
export const cloudStagingUrl = "https://api-staging.kalvory.com";
export const cloudProductionUrl = "https://api.kalvory.com";

export function stagingPresetActive(baseUrl: string): boolean {
  return baseUrl.includes("api-staging.kalvory.com");
}

export function productionPresetActive(baseUrl: string): boolean {
  return baseUrl === cloudProductionUrl;
}

// A refusal for a clock bound to another account, however the cloud words it.
export function isAlreadyBoundError(text: string): boolean {
  return /409|DEVICE_ALREADY_BOUND|already[ _-]?bound/i.test(text);
}

export function isSignedIn(account: CloudAccountState | null, settings: CloudSettingsView): boolean {
  return Boolean(account?.logged_in) || settings.cloud_api_token.trim() !== "";
}

export function signInMethods(account: CloudAccountState | null): CloudAuthProviders {
  const p = account?.providers;
  if (!p) return defaultAuthProviders;
  return {
    email_password: Boolean(p.email_password),
    email_otp: Boolean(p.email_otp),
    google_oauth: Boolean(p.google_oauth),
    demo_login: Boolean(p.demo_login),
    demo_email: p.demo_email || null,
  };
}

export function cloudBalance(account: CloudAccountState | null, settings: CloudSettingsView): number {
  return account?.credits?.balance ?? account?.user?.credits_balance ?? settings.cloud_credits_balance ?? 0;
}

export function accountEmail(account: CloudAccountState | null, settings: CloudSettingsView): string {
  return account?.user?.email || settings.cloud_user_email || "";
}

export function accountName(account: CloudAccountState | null, settings: CloudSettingsView, fallback: string): string {
  return account?.user?.display_name || settings.cloud_user_name || accountEmail(account, settings) || fallback;
}

// Only a clock on USB can be bound: one reached over the LAN alone never enables binding.
export function usbClockPresent(clock: ClockLinkView): boolean {
  return clock.connected && clock.via.startsWith("usb") && clock.usb_port !== "";
}

export interface DeviceEdit {
  nickname: string;
  avatar_id: string;
  system_prompt: string;
  tts_voice: string;
  language: string;
}

export type DeviceEdits = Record<string, DeviceEdit>;

// The speech locale of an interface language.
export function speechLocaleOf(lang: string): string {
  return lang === "zh-TW" ? "zh-TW" : lang === "zh-CN" ? "zh-CN" : "en-US";
}

export function blankDeviceEdit(speechLocale: string): DeviceEdit {
  return { nickname: "", avatar_id: "deva", system_prompt: "", tts_voice: "auto", language: speechLocale };
}

// New devices get an entry; the entries the user is editing stay as they are.
export function seedDeviceEdits(
  edits: DeviceEdits,
  devices: CloudDevice[],
  deskClockLabel: string,
  speechLocale: string,
): DeviceEdits {
  let next: DeviceEdits | null = null;
  for (const d of devices) {
    if (edits[d.id] || next?.[d.id]) continue;
    next ??= { ...edits };
    next[d.id] = {
      nickname: d.nickname || deskClockLabel,
      avatar_id: d.avatar_id || "deva",
      system_prompt: d.system_prompt || "",
      tts_voice: d.tts_voice || "auto",
      language: d.language || speechLocale,
    };
  }
  return next ?? edits;
}

export function editDeviceField(
  edits: DeviceEdits,
  deviceId: string,
  field: keyof DeviceEdit,
  value: string,
  speechLocale: string,
): DeviceEdits {
  const current = edits[deviceId] ?? blankDeviceEdit(speechLocale);
  return { ...edits, [deviceId]: { ...current, [field]: value } };
}

const orNull = (text: string) => (text === "" ? null : text);

// The arguments of `cloud_update_device_profile`: empty fields go as null, except the prompt,
// which is sent as typed so that clearing it reaches the cloud.
export function profileCommandArgs(device: CloudDevice, edit: DeviceEdit) {
  return {
    deviceId: device.id,
    nickname: orNull(edit.nickname.trim()),
    avatarId: orNull(edit.avatar_id),
    systemPrompt: edit.system_prompt,
    ttsVoice: orNull(edit.tts_voice),
    language: orNull(edit.language),
    promptKey: device.prompt_key || null,
    voiceKey: device.voice_key || null,
    langKey: device.lang_key || null,
  };
}

// The entry after a save: the answer's values where it has them; the prompt also when empty.
export function applyProfileAnswer(edit: DeviceEdit, answer: Partial<CloudDevice>): DeviceEdit {
  return {
    nickname: answer.nickname || edit.nickname,
    avatar_id: answer.avatar_id || edit.avatar_id,
    system_prompt: answer.system_prompt ?? edit.system_prompt,
    tts_voice: answer.tts_voice || edit.tts_voice,
    language: answer.language || edit.language,
  };
}

export interface CloudVoiceOption {
  id: string;
  label: string;
  locale: string;
  providerId: string;
}

export interface CatalogueVoice {
  id?: string;
  label?: string;
  locale?: string;
  provider_id?: string;
}

const builtInVoices: Array<[string, string, string, string, string]> = [
  ["zh-TW-HsiaoChenNeural", "cloudVoiceOptHsiaochen", "HsiaoChen · Natural (zh-TW)", "zh-TW", "azure"],
  ["zh-TW-YunJheNeural", "cloudVoiceOptYunjhe", "YunJhe · Warm (zh-TW)", "zh-TW", "azure"],
  ["zh-TW-HsiaoYuNeural", "cloudVoiceOptHsiaoyu", "HsiaoYu · Bright (zh-TW)", "zh-TW", "azure"],
  ["zh-CN-XiaoxiaoNeural", "cloudVoiceOptXiaoxiao", "Xiaoxiao · Warm (zh-CN)", "zh-CN", "azure"],
  ["zh-CN-YunxiNeural", "cloudVoiceOptYunxi", "Yunxi · Crisp (zh-CN)", "zh-CN", "azure"],
  ["zh-CN-XiaoyiNeural", "cloudVoiceOptXiaoyi", "Xiaoyi · Bright (zh-CN)", "zh-CN", "azure"],
  ["aura-asteria-en", "cloudVoiceOptAsteria", "Asteria · Ultra-Fast (en-US)", "en-US", "deepgram"],
  ["en-US-JennyNeural", "cloudVoiceOptJenny", "Jenny · Natural (en-US)", "en-US", "azure"],
  ["en-US-GuyNeural", "cloudVoiceOptGuy", "Guy · Warm (en-US)", "en-US", "azure"],
];

// The cloud voice choices: "auto" first, then the catalogue's voices, then the built-in ones, each
// id once. Labels of the built-in ids come from the text table when it has them.
export function cloudVoiceOptions(
  catalogue: { voices?: CatalogueVoice[] } | null | undefined,
  texts: Partial<Record<string, unknown>>,
): CloudVoiceOption[] {
  const text = (key: string, english: string) => (typeof texts[key] === "string" ? (texts[key] as string) : english);
  const keyed = new Map<string, string>([["auto", text("cloudVoiceOptAuto", "Smart Multilingual (Auto)")]]);
  for (const [id, key, english] of builtInVoices) keyed.set(id, text(key, english));
  const out: CloudVoiceOption[] = [];
  const seen = new Set<string>();
  const add = (id: string, label: string | undefined, locale: string | undefined, providerId: string | undefined) => {
    if (!id || seen.has(id)) return;
    seen.add(id);
    out.push({ id, label: keyed.get(id) ?? (label || id), locale: locale || "en-US", providerId: providerId || "auto" });
  };
  add("auto", undefined, "auto", "auto");
  for (const v of catalogue?.voices ?? []) add(v.id ?? "", v.label, v.locale, v.provider_id);
  for (const [id, , , locale, provider] of builtInVoices) add(id, undefined, locale, provider);
  return out;
}

// A stored voice the options do not know stays choosable, so saving never changes it silently.
export function voiceChoices(options: CloudVoiceOption[], stored: string): CloudVoiceOption[] {
  if (!stored || options.some((o) => o.id === stored)) return options;
  return [...options, { id: stored, label: stored, locale: "en-US", providerId: "auto" }];
}
