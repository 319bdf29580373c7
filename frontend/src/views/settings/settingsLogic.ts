// The settings view's rules, kept apart from the drawing: editions, the two embedded panels,
// diagnostics lines, provider lists, form seeding and the AI tools selection.
import { normalizeUiLanguage, type UiLanguage } from "../../lang/language";
import type { CloudProviderEntry, CloudProvidersCatalog, DetectedSystemLocale, GlintState } from "../../state/records";
import type { TextTable } from "../../texts";

export interface EditionRow {
  variant: string;
  title: { en: string; zh: string } | { key: "fwTasklampTitle" | "fwRescueTitle" };
  desc: { en: string; zh: string } | { key: "fwTasklampDesc" | "fwRescueDesc" };
}

// The firmware editions the clock can switch to, in the order shown.
export const EDITIONS: EditionRow[] = [
  {
    variant: "parley-clock",
    title: { en: "Kalvory AI Buddy Clock (Recommended)", zh: "Kalvory AI 搭子语音闹钟（主力推荐）" },
    desc: {
      en: "Desk pet, voice intercom, TF card long recording, persistent alarms & timers",
      zh: "桌宠时钟 + 语音对话 + 256MB TF 卡录音 + 闹钟/倒计时工具箱",
    },
  },
  { variant: "task-lamp", title: { key: "fwTasklampTitle" }, desc: { key: "fwTasklampDesc" } },
  {
    variant: "marisole-recorder",
    title: { en: "Marisole Recorder", zh: "Marisole 离线录音笔" },
    desc: {
      en: "Dedicated TF card voice memo recorder with Desktop AI meeting minutes",
      zh: "专注离线会议录音，配合桌面端一键生成 AI 纪要",
    },
  },
  {
    variant: "rastovel-board",
    title: { en: "Rastovel Split-Flap Clock", zh: "Rastovel 博朗风翻页钟" },
    desc: {
      en: "Split-flap desk clock, stocks/crypto & Stripe revenue chime",
      zh: "博朗风翻页时钟、股价/币价与 Stripe 收款叮当播报",
    },
  },
  { variant: "rescue-loader", title: { key: "fwRescueTitle" }, desc: { key: "fwRescueDesc" } },
];

export function editionText(text: EditionRow["title"] | EditionRow["desc"], lang: string, t: TextTable): string {
  if ("key" in text) return t[text.key];
  return lang === "en" ? text.en : text.zh;
}

export function isRecorderEdition(fwVariant: string | null | undefined): boolean {
  const v = (fwVariant ?? "").toLowerCase();
  return v.includes("recorder") || v.includes("marisole");
}

// What the clock runs, with the values a clock that reports nothing is assumed to run.
export function currentMode(snapshot: Pick<GlintState, "fw_variant" | "fw_version">): string {
  return `${snapshot.fw_variant || "task-lamp"} v${snapshot.fw_version || "2.4.0"}`;
}

// "0.0.0.0" is what a clock without a Wi-Fi lease reports; it is not an address to show as online.
export function wifiOnline(snapshot: Pick<GlintState, "wifi_ip" | "is_ap">): boolean {
  return !!snapshot.wifi_ip && snapshot.wifi_ip !== "0.0.0.0" && !snapshot.is_ap;
}

export function shownTerminalTarget(target: string): string {
  return target === "iTerm" ? "iTerm2" : target;
}

// The interface language the detected system locale stands for, or none.
export function systemLanguage(detected: DetectedSystemLocale | null | undefined): UiLanguage | null {
  if (!detected) return null;
  return normalizeUiLanguage(detected.ui_locale);
}

// The badge of a collapsible panel card: the card matching the clock's edition says so.
export function panelBadge(matchesClock: boolean, open: boolean, lang: string): { text: string; active: boolean } {
  const en = lang === "en";
  if (matchesClock)
    return {
      active: true,
      text: open
        ? en ? "Active · Expanded" : "当前固件 · 已展开"
        : en ? "Active · Click to expand" : "当前固件 · 点击展开",
    };
  return {
    active: false,
    text: open ? (en ? "Expanded · Click to collapse" : "已展开 · 点击收起") : en ? "Click to expand" : "点击展开",
  };
}

type ProviderRow = Pick<CloudProviderEntry, "id" | "name" | "badge">;

const BUILT_IN_TTS: ProviderRow[] = [
  { id: "auto", name: "Smart Auto", badge: "Auto" },
  { id: "azure", name: "Azure Neural TTS", badge: "zh-TW" },
  { id: "deepgram", name: "Deepgram Aura", badge: "EN" },
  { id: "openai", name: "OpenAI Neural TTS", badge: "Multi" },
];
const BUILT_IN_ASR: ProviderRow[] = [
  { id: "auto", name: "Smart Auto", badge: "Auto" },
  { id: "whisper", name: "Whisper Large v3", badge: "Accurate" },
  { id: "deepgram", name: "Deepgram Deva", badge: "Realtime" },
];

// The catalogue's list when it has one (even an empty one); the built-in rows only without it.
export function providerRows(catalog: CloudProvidersCatalog | null | undefined, kind: "tts" | "asr"): ProviderRow[] {
  const list = kind === "tts" ? catalog?.tts_providers : catalog?.asr_providers;
  if (Array.isArray(list)) return list;
  return kind === "tts" ? BUILT_IN_TTS : BUILT_IN_ASR;
}

export function providerLabel(row: ProviderRow): string {
  return row.badge ? `${row.name} (${row.badge})` : row.name;
}

// The three monospace diagnostics cards, two lines each.
export function diagnosticsLines(s: GlintState): { guard: string[]; adc: string[]; endpoint: string[] } {
  const slot = s.running_partition || "ota_0";
  const other = s.other_valid ? s.other_label || s.other_partition : "empty";
  const volts = (Number(s.battery_mv) / 1000).toFixed(2);
  const ports = s.available_usb_ports ?? [];
  return {
    guard: [
      `slot: ${slot} · other: ${other}`,
      `pwr_sup: ${s.pwr_sup ? "ON" : "—"} · RWDT: ${s.rwdt_armed ? "ARMED" : "—"}`,
    ],
    adc: [
      `bat_raw: ${s.bat_raw} (${volts}V / ${s.battery_pct}%)`,
      `ambient_light_raw: ${s.ambient_light_raw} (chg: ${s.charging ? "true" : "false"})`,
    ],
    endpoint: [`via: ${s.via} · ${s.endpoint || "—"}`, `usb: ${ports.length ? ports.join(", ") : "none"}`],
  };
}

export type FallbackPill = { tone: "amber" | "green" | "plain"; text: string };

export function fallbackPill(note: string | null | undefined, armed: boolean, t: TextTable): FallbackPill {
  if (note) return { tone: "amber", text: `${t.pillFallbackTriggered}: ${note}` };
  if (armed) return { tone: "green", text: t.pillFallbackArmed };
  return { tone: "plain", text: t.pillCloudReady };
}

export function bindLockShown(isLoggedIn: boolean, hasBoundCloudDevice: boolean, asrMode: string, ttsMode: string) {
  return isLoggedIn && !hasBoundCloudDevice && (asrMode === "kalvory_cloud" || ttsMode === "kalvory_cloud");
}

export const AI_TOOLS = ["claude", "codex", "antigravity"] as const;
export type AiTool = (typeof AI_TOOLS)[number];

// One tool's own button configures that tool; the one-click button every chosen one, in order.
export function configureTargets(selection: Record<AiTool, boolean>, only?: AiTool): AiTool[] {
  if (only) return [only];
  return AI_TOOLS.filter((id) => selection[id]);
}

export interface SeededForm {
  wifiSsid: string;
  otaBaseUrl: string;
}

// The clock fills the Wi-Fi name only while the field is empty; its OTA base URL always wins.
export function seedForm(form: SeededForm, snapshot: Pick<GlintState, "wifi_ssid" | "ota_base_url">): SeededForm {
  return {
    wifiSsid: form.wifiSsid === "" && snapshot.wifi_ssid ? snapshot.wifi_ssid : form.wifiSsid,
    otaBaseUrl: snapshot.ota_base_url ? snapshot.ota_base_url : form.otaBaseUrl,
  };
}

// The port list: "" (automatic) first, then the listed ports and a stored port no longer listed
// (so the select shows what is saved); a refused port says so beside its path.
export function usbPortOptions(
  current: string,
  ports: string[],
  denied: string | null,
  texts: { auto: string; noAccess: string },
): [string, string][] {
  const listed = current && !ports.includes(current) ? [...ports, current] : ports;
  return [["", texts.auto], ...listed.map((p): [string, string] => [p, p === denied ? `${p} · ${texts.noAccess}` : p])];
}
