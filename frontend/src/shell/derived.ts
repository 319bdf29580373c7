// Values the shell works out from its state; pure, so they can be checked case by case.
import { modelId, modelProfile, DEVICE_MODELS, modelTexts, type DeviceModelProfile } from "../catalogues/deviceModels";
import { persona } from "../catalogues/personas";
import { normalizeUiLanguage, speechLocaleForLanguage } from "../lang/language";
import type { CharacterStore, CloudAccountState, DesktopSettings, GlintState } from "../state/records";
import type { Lang, TextTable } from "../texts";
import type { Theme, ViewId } from "./viewProps";

export const VIEW_IDS: readonly ViewId[] = ["home", "characters", "configure", "workshop", "cloud", "settings"];
export const THEME_STORAGE_KEY = "kalvory_theme_mode";

export function activeModel(settings: Pick<DesktopSettings, "active_device_sku">): DeviceModelProfile {
  return modelProfile(settings.active_device_sku);
}

export function isSignedIn(account: CloudAccountState | null, settings: Pick<DesktopSettings, "cloud_api_token">): boolean {
  return account?.logged_in === true || (settings.cloud_api_token ?? "").trim() !== "";
}

export function hasBoundDevice(account: CloudAccountState | null): boolean {
  return Array.isArray(account?.devices) && account!.devices!.length > 0;
}

function isNumber(v: unknown): v is number {
  return typeof v === "number" && Number.isFinite(v);
}

export function creditsOf(account: CloudAccountState | null, settings: Pick<DesktopSettings, "cloud_credits_balance">): number {
  if (isNumber(account?.credits?.balance)) return account!.credits!.balance!;
  if (isNumber(account?.user?.credits_balance)) return account!.user!.credits_balance!;
  if (isNumber(settings.cloud_credits_balance)) return settings.cloud_credits_balance;
  return 0;
}

export function cloudUserLabel(account: CloudAccountState | null, settings: DesktopSettings, t: TextTable): string {
  const candidates = [account?.user?.display_name, settings.cloud_user_name, account?.user?.email, settings.cloud_user_email];
  for (const c of candidates) if (typeof c === "string" && c !== "") return c;
  return t.cloudConnectedFallback;
}

export function activeAvatarId(snapshot: Partial<GlintState>, characters: Partial<CharacterStore>): string {
  const fromClock = (snapshot.avatar_id ?? "").trim();
  if (fromClock) return fromClock;
  return characters.active_avatar_id || "deva";
}

export function companionName(snapshot: Partial<GlintState>, characters: Partial<CharacterStore>, lang: string): string {
  if (characters.active_avatar_id === "deva") {
    const role = (characters.local_roles ?? []).find((r) => r && r.id === characters.active_local_role_id);
    if (role && typeof role.name === "string" && role.name !== "") return role.name;
  }
  const fromClock = (snapshot.avatar_name ?? "").trim();
  if (fromClock) return fromClock;
  const id = activeAvatarId(snapshot, characters);
  const profile = (characters.profiles ?? []).find((p) => p && p.id === id);
  if (profile && typeof profile.nickname === "string" && profile.nickname !== "") return profile.nickname;
  return persona(id, lang).defaultNickname;
}

export type ConnectionKey = "connUsbWifi" | "connWifi" | "connUsb" | "offline";

export function connectionKey(snapshot: Partial<GlintState>): ConnectionKey {
  if (!snapshot.connected) return "offline";
  const via = snapshot.via ?? "";
  if (via.includes("http") && via.includes("usb")) return "connUsbWifi";
  if (via === "http") return "connWifi";
  return "connUsb";
}

// The view actually shown: "voice" is the characters view, and a model without the workshop
// never shows it.
export function guardView(view: string, model: DeviceModelProfile): ViewId {
  const id = view === "voice" ? "characters" : view;
  if (!(VIEW_IDS as readonly string[]).includes(id)) return "home";
  if (id === "workshop" && !model.capabilities.hasWorkshop) return "home";
  return id as ViewId;
}

export function themeFromStored(value: string | null | undefined): Theme {
  return value === "dark" ? "dark" : "light";
}

// Language select: the speech locale to save with a newly chosen interface language.
export function languageChoice(
  choice: string,
  current: Lang,
  asrLocale: string,
): { language: Lang; asr_locale: string } {
  const language = normalizeUiLanguage(choice) as Lang;
  const asr = (asrLocale ?? "").trim();
  const followsUi = asr === "" || asr === "auto" || asr === speechLocaleForLanguage(current);
  return { language, asr_locale: followsUi ? speechLocaleForLanguage(language) : asrLocale };
}

export function voiceFallbackNote(payload: unknown): string | null {
  if (typeof payload !== "object" || payload === null) return null;
  const p = payload as { voice?: unknown; engine?: unknown };
  if (typeof p.voice === "string" && p.voice !== "") return p.voice;
  if (typeof p.engine === "string" && p.engine !== "") return p.engine;
  return "macos-fallback";
}

// Device switcher.
export interface SwitcherOption {
  value: string;
  label: string;
}

export interface SwitcherGroups {
  cloud: SwitcherOption[] | null;
  local: SwitcherOption[];
}

export function switcherValue(settings: DesktopSettings, account: CloudAccountState | null): string {
  const id = settings.active_cloud_device_id ?? "";
  if (id !== "") {
    const device = (account?.devices ?? []).find((d) => d.id === id);
    if (device) return `cloud:${device.id}:${modelId(device.sku)}`;
  }
  return `sku:${activeModel(settings).sku}`;
}

export function switcherGroups(account: CloudAccountState | null, snapshot: Partial<GlintState>, lang: Lang): SwitcherGroups {
  const devices = account?.devices ?? [];
  const cloud =
    devices.length > 0
      ? devices.map((d) => {
          const model = modelId(d.sku);
          const name = d.nickname || d.device_mac || "";
          return { value: `cloud:${d.id}:${model}`, label: `${d.online ? "🟢" : "⚪"} ${name} (${model.toUpperCase()})` };
        })
      : null;
  const local = DEVICE_MODELS.map((m) => ({
    value: `sku:${m.sku}`,
    label: `${snapshot.connected && m.sku === "rz-40" ? "🔌 " : ""}${modelTexts(m, lang).name}`,
  }));
  return { cloud, local };
}

export function applySwitcherChoice(settings: DesktopSettings, value: string): DesktopSettings {
  if (value.startsWith("cloud:")) {
    const parts = value.split(":");
    return { ...settings, active_cloud_device_id: parts[1] ?? "", active_device_sku: modelId(parts[2]) };
  }
  const sku = value.startsWith("sku:") ? value.slice(4) : value;
  return { ...settings, active_device_sku: modelId(sku), active_cloud_device_id: "" };
}

// Digit grouping for the credits in the cloud badge.
export function groupDigits(n: number): string {
  return Math.round(n).toLocaleString("en-US");
}

// "°C · %" line of the device card, or the model's short code without a valid reading.
export function climateLine(snapshot: Partial<GlintState>, model: DeviceModelProfile): string {
  if (snapshot.env_valid === true)
    return `${Number(snapshot.temp_c ?? 0).toFixed(1)}°C · ${Math.round(Number(snapshot.rh_pct ?? 0))}%`;
  return model.shortCode;
}
