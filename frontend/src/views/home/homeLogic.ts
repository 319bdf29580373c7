// The home view's rules: shown volume, Wi-Fi over USB gates, the binding row, the voice line.
import { voiceDisplayName } from "../../catalogues/voices";
import type { CharacterProfile, DesktopSettings, DeviceConfigV1, GlintState } from "../../state/records";
import type { TextTable } from "../../texts";

export function shownVolume(s: Partial<GlintState>, c: DeviceConfigV1 | null): number {
  const clock = typeof s.volume === "number" ? s.volume : undefined;
  const config = typeof c?.audio?.volume_pct === "number" ? c.audio.volume_pct : undefined;
  return (s.connected ? clock ?? config : config ?? clock) ?? 80;
}

export function shownMuted(s: Partial<GlintState>, c: DeviceConfigV1 | null): boolean {
  const clock = typeof s.muted === "boolean" ? s.muted : undefined;
  const config = typeof c?.audio?.muted === "boolean" ? c.audio.muted : undefined;
  return (s.connected ? clock ?? config : config ?? clock) ?? false;
}

export function clampVolume(v: number): number {
  return Math.min(100, Math.max(0, Math.round(Number.isFinite(v) ? v : 0)));
}

// What the mute button sets: unmuting restores the slider value, else the last volume above 0.
export function muteToggle(muted: boolean, slider: number, last: number): { volume: number; muted: boolean } {
  if (muted) return { volume: slider > 0 ? slider : last > 0 ? last : 80, muted: false };
  return { volume: slider, muted: true };
}

export function pomodoroClock(remaining: number | undefined): string {
  const total = Math.max(0, Math.floor(remaining ?? 0));
  return `${String(Math.floor(total / 60)).padStart(2, "0")}:${String(total % 60).padStart(2, "0")}`;
}

export function utf8Length(text: string): number {
  return new TextEncoder().encode(text).length;
}

export function onlineOnWifi(s: Partial<GlintState>): boolean {
  const ip = (s.wifi_ip ?? "").trim();
  return s.connected === true && s.is_ap !== true && ip !== "" && ip !== "0.0.0.0" && ip !== "192.168.4.1";
}

// parley-clock at major.minor.patch (a "+build" suffix allowed, nothing else) of at least 1.0.2.
export function wifiEditionGate(s: Partial<GlintState>): boolean {
  if (s.fw_variant !== "parley-clock") return false;
  const m = /^(\d+)\.(\d+)\.(\d+)(\+.*)?$/.exec(s.fw_version ?? "");
  if (!m) return false;
  const [a, b, c] = [Number(m[1]), Number(m[2]), Number(m[3])];
  return a !== 1 ? a > 1 : b !== 0 ? b > 0 : c >= 2;
}

export function canConfigureWifi(s: Partial<GlintState>): boolean {
  return (
    s.connected === true &&
    (s.via ?? "").includes("usb") &&
    (s.usb_port ?? "") !== "" &&
    !onlineOnWifi(s) &&
    wifiEditionGate(s)
  );
}

export interface WifiTarget {
  usbPort: string;
  mac: string;
  ssid: string;
}

export function targetJoined(target: WifiTarget, s: Partial<GlintState>): boolean {
  if (!onlineOnWifi(s)) return false;
  const mac = s.device_mac ?? "";
  const matches = target.mac !== "" && mac !== "" ? target.mac === mac : target.usbPort === (s.usb_port ?? "");
  const ssid = s.wifi_ssid ?? "";
  return matches && (ssid === "" || ssid === target.ssid);
}

// Checked before any command: a name over 32 bytes or a password over 64 fails at once.
export function wifiInputFits(ssid: string, pass: string): boolean {
  return utf8Length(ssid) <= 32 && utf8Length(pass) <= 64;
}

export function usbLinkPresent(s: Partial<GlintState>): boolean {
  return s.connected === true && (s.via ?? "").startsWith("usb") && (s.usb_port ?? "") !== "";
}

export interface PendingBind {
  usbPort: string;
  mac: string;
  awaiting: boolean;
}

export function bindMatches(p: PendingBind, s: Partial<GlintState>): boolean {
  if (p.mac !== "" && p.mac === (s.device_mac ?? "")) return true;
  return p.usbPort === (s.usb_port ?? "");
}

export type BindRow = "bound" | "checking" | "binding" | "button" | "connect";

// The back end sends null until the clock has reported its pairing: that is as unknown as absent.
function pairingUnknown(s: Partial<GlintState>): boolean {
  return typeof s.device_paired !== "boolean";
}

export function bindRow(s: Partial<GlintState>, pending: PendingBind | null): BindRow {
  if (s.connected === true && s.device_paired === true) return "bound";
  if (pending && (!s.connected || bindMatches(pending, s))) return pending.awaiting ? "checking" : "binding";
  if (usbLinkPresent(s)) return pairingUnknown(s) ? "checking" : "button";
  return "connect";
}

// Why a bind click cannot go ahead now (the snapshot may have changed under the button), or null
// when it can: a click never passes in silence.
export function bindRefusal(s: Partial<GlintState>, pending: PendingBind | null, t: TextTable): string | null {
  if (pending) return t.btnBinding;
  if (!usbLinkPresent(s)) return t.homeClockAccountConnect;
  if (s.device_paired === true) return t.homeClockAccountBound;
  if (pairingUnknown(s)) return t.homeClockAccountChecking;
  return null;
}

export function voiceLine(
  config: DeviceConfigV1 | null,
  settings: DesktopSettings,
  profile: CharacterProfile | undefined,
  t: TextTable,
): string {
  const audio = config?.audio;
  const soundMode = audio?.sound_mode || "human";
  const engine = soundMode === "cloned" ? "cloud" : audio?.voice_engine || (settings.tts_mode === "kalvory_cloud" ? "cloud" : "system");
  if (soundMode === "mechanical") return t.ucSoundModeMech;
  if (soundMode === "cloned") return audio?.tts_voice_id ? `${t.ucSoundModeCloned} · ${audio.tts_voice_id}` : t.ucSoundModeCloned;
  if (engine === "cloud") {
    const voice = [audio?.tts_voice_id, settings.cloud_tts_voice, profile?.tts_voice].find((v) => typeof v === "string" && v !== "") ?? "auto";
    return `${t.ucVoiceEngineCloud} · ${voice}`;
  }
  const system =
    [audio?.system_voice_name, profile?.tts_voice, settings.tts_voice].find((v) => typeof v === "string" && v !== "") ??
    "builtin:warm_female";
  return `${t.voiceLabel} ${voiceDisplayName(system, t)}`;
}
