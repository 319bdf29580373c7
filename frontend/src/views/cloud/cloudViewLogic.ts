// The Cloud view's own rules that need no page: the bind form's seed, the companion choices, the
// device card's lines and the number format.
import { PERSONAS, persona, personaDisplayName, personaId } from "../../catalogues/personas";
import { usbClockPresent, type CloudDevice } from "../../cloud/cloudModel";
import type { CharacterStore, GlintState } from "../../state/records";
import type { TextTable } from "../../texts";

export interface BindSeed {
  avatar: string;
  nickname: string;
}

// The companion and nickname the bind form starts from: the clock's, else the desktop's active
// companion with its profile nickname, else the persona's name in the interface language.
export function bindSeed(
  snapshot: Pick<GlintState, "avatar_id" | "avatar_name">,
  characters: Pick<CharacterStore, "active_avatar_id" | "profiles">,
  lang: string,
): BindSeed {
  const avatar = snapshot.avatar_id || characters.active_avatar_id || "deva";
  if (snapshot.avatar_name) return { avatar, nickname: snapshot.avatar_name };
  const profile = (characters.profiles ?? []).find((p) => p?.id === avatar);
  const own = typeof profile?.nickname === "string" ? profile.nickname.trim() : "";
  return { avatar, nickname: own || personaDisplayName(avatar, lang) };
}

// The six built-in companions as "Name (subtitle)" in the interface language, then "custom".
export function companionOptions(lang: string, t: Pick<TextTable, "customCartoonOption">): [string, string][] {
  const rows = PERSONAS.map((p): [string, string] => {
    const local = persona(p.id, lang);
    return [p.id, `${local.defaultNickname} (${local.subtitle})`];
  });
  return [...rows, ["custom", t.customCartoonOption]];
}

// A stored companion the choices do not list stays choosable.
export function withStoredChoice(options: [string, string][], stored: string): [string, string][] {
  if (!stored || options.some(([id]) => id === stored)) return options;
  return [...options, [stored, stored]];
}

export function deviceCompanionId(device: CloudDevice, editAvatar: string | undefined): string {
  return personaId(device.avatar_id || editAvatar || "deva");
}

export function companionName(id: string, lang: string, t: Pick<TextTable, "customCartoonOption">): string {
  return id === "custom" ? t.customCartoonOption : persona(id, lang).defaultNickname;
}

// "task-lamp v2.4.0"; the version part only with a version; nothing without a variant.
export function firmwareBadge(device: CloudDevice): string | null {
  const variant = device.fw_variant ?? "";
  if (!variant) return null;
  return device.fw_version ? `${variant} v${device.fw_version}` : variant;
}

// "Voice: {voice} · {language} · {sku}".
export function voiceSummary(
  device: CloudDevice,
  speechLocale: string,
  t: Pick<TextTable, "deviceActiveVoiceLabel" | "cloudVoiceOptAuto">,
): string {
  const voice = device.tts_voice || t.cloudVoiceOptAuto;
  const language = device.language || speechLocale;
  const sku = device.sku || "rz-40";
  return `${t.deviceActiveVoiceLabel}: ${voice} · ${language} · ${sku}`;
}

// Whole numbers with the interface language's thousands separators.
export function formatCount(value: number | null | undefined, lang: string): string {
  const n = Number(value ?? 0);
  const locale = lang === "en" ? "en-US" : lang;
  return (Number.isFinite(n) ? n : 0).toLocaleString(locale, { maximumFractionDigits: 2 });
}

// "Detected clock MAC: aa:bb:… (usb_registry)".
export function macToast(
  answer: { mac?: string | null; source?: string | null } | null,
  t: Pick<TextTable, "toastMacDetected" | "toastMacNotFound">,
): string {
  if (answer?.mac) return `${t.toastMacDetected}: ${answer.mac} (${answer.source ?? ""})`;
  return t.toastMacNotFound;
}

// A MAC address as its hexadecimal digits in upper case, whatever the separators.
function macDigits(mac: string | null | undefined): string {
  return (mac ?? "").replace(/[^0-9a-fA-F]/g, "").toUpperCase();
}

// Whether the clock detected here is already among the account's devices.
export function boundHere(devices: readonly CloudDevice[], detectedMac: string | null | undefined): boolean {
  const mac = macDigits(detectedMac);
  return mac !== "" && devices.some((d) => macDigits(d.device_mac) === mac);
}

// Whether this bound device is the clock on this computer's USB port. The cloud's online flag
// says nothing about that: a clock on USB alone is offline for the cloud.
export function connectedHere(
  device: CloudDevice,
  snapshot: Pick<GlintState, "connected" | "via" | "usb_port" | "device_mac">,
): boolean {
  const mac = macDigits(device.device_mac);
  const link = { connected: snapshot.connected === true, via: snapshot.via ?? "", usb_port: snapshot.usb_port ?? "" };
  return mac !== "" && usbClockPresent(link) && macDigits(snapshot.device_mac) === mac;
}
