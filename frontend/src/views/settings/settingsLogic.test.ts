import { describe, expect, it } from "vitest";
import { defaultSnapshot } from "../../state/defaults";
import type { CloudProvidersCatalog, GlintState } from "../../state/records";
import { textTables } from "../../texts";
import {
  bindLockShown,
  configureTargets,
  currentMode,
  diagnosticsLines,
  fallbackPill,
  isRecorderEdition,
  panelBadge,
  providerLabel,
  providerRows,
  seedForm,
  shownTerminalTarget,
  systemLanguage,
  usbPortOptions,
  wifiOnline,
} from "./settingsLogic";

const snap = (over: Partial<GlintState>): GlintState => ({ ...defaultSnapshot, ...over }) as GlintState;
const t = textTables.en;

describe("editions", () => {
  it.each([
    ["marisole-recorder", true],
    ["MariSole", true],
    ["Field-RECORDER-2", true],
    ["task-lamp", false],
    ["", false],
  ])("%s is a recorder edition: %s", (variant, expected) => {
    expect(isRecorderEdition(variant)).toBe(expected);
  });

  it("a clock reporting nothing runs task-lamp 2.4.0", () => {
    expect(currentMode(snap({ fw_variant: "", fw_version: "" }))).toBe("task-lamp v2.4.0");
    expect(currentMode(snap({ fw_variant: "parley-clock", fw_version: "3.1.0" }))).toBe("parley-clock v3.1.0");
  });

  it("the panel matching the clock says so, the other only how to toggle", () => {
    expect(panelBadge(true, true, "en")).toEqual({ active: true, text: "Active · Expanded" });
    expect(panelBadge(true, false, "zh-TW")).toEqual({ active: true, text: "当前固件 · 点击展开" });
    expect(panelBadge(false, true, "en").text).toBe("Expanded · Click to collapse");
    expect(panelBadge(false, false, "zh-CN").text).toBe("点击展开");
  });
});

describe("diagnostics", () => {
  it("writes the guard, ADC and endpoint lines with their stand-ins", () => {
    const empty = diagnosticsLines(
      snap({ running_partition: "", other_valid: false, other_label: "x", pwr_sup: false, rwdt_armed: false,
        bat_raw: 0, battery_mv: 0, battery_pct: 0, ambient_light_raw: 7, charging: false, via: "none", endpoint: "",
        available_usb_ports: [] }),
    );
    expect(empty.guard).toEqual(["slot: ota_0 · other: empty", "pwr_sup: — · RWDT: —"]);
    expect(empty.adc).toEqual(["bat_raw: 0 (0.00V / 0%)", "ambient_light_raw: 7 (chg: false)"]);
    expect(empty.endpoint).toEqual(["via: none · —", "usb: none"]);

    const full = diagnosticsLines(
      snap({ running_partition: "ota_1", other_valid: true, other_label: "", other_partition: "ota_0", pwr_sup: true,
        rwdt_armed: true, bat_raw: 2301, battery_mv: 3987, battery_pct: 81, charging: true, via: "usb",
        endpoint: "/dev/ttyACM0", available_usb_ports: ["/dev/ttyACM0", "/dev/ttyUSB1"] }),
    );
    expect(full.guard).toEqual(["slot: ota_1 · other: ota_0", "pwr_sup: ON · RWDT: ARMED"]);
    expect(full.adc[0]).toBe("bat_raw: 2301 (3.99V / 81%)");
    expect(full.endpoint).toEqual(["via: usb · /dev/ttyACM0", "usb: /dev/ttyACM0, /dev/ttyUSB1"]);
  });
});

describe("voice engines", () => {
  it("uses the built-in rows only when the catalogue has no list", () => {
    expect(providerRows(null, "tts").map((r) => r.id)).toEqual(["auto", "azure", "deepgram", "openai"]);
    expect(providerRows(null, "asr").map(providerLabel)).toEqual([
      "Smart Auto (Auto)",
      "Whisper Large v3 (Accurate)",
      "Deepgram Deva (Realtime)",
    ]);
    const catalog = { tts_providers: [], asr_providers: [{ id: "x", name: "Xeno", kind: "asr", enabled: true, badge: "" }] };
    expect(providerRows(catalog as unknown as CloudProvidersCatalog, "tts")).toEqual([]);
    expect(providerRows(catalog as unknown as CloudProvidersCatalog, "asr").map(providerLabel)).toEqual(["Xeno"]);
  });

  it("the fallback badge: a held note, else armed, else cloud", () => {
    expect(fallbackPill("Piper", true, t)).toEqual({ tone: "amber", text: "Using Local Fallback: Piper" });
    expect(fallbackPill(null, true, t)).toEqual({ tone: "green", text: "Auto-Fallback Armed (Local Ready)" });
    expect(fallbackPill(null, false, t)).toEqual({ tone: "plain", text: "Cloud Active" });
  });

  it.each([
    [true, false, "kalvory_cloud", "macos", true],
    [true, false, "whisper", "kalvory_cloud", true],
    [true, true, "kalvory_cloud", "kalvory_cloud", false],
    [false, false, "kalvory_cloud", "macos", false],
    [true, false, "whisper", "openai", false],
  ])("bind lock (signed in %s, bound %s, %s/%s) shows: %s", (login, bound, asr, tts, shown) => {
    expect(bindLockShown(login, bound, asr, tts)).toBe(shown);
  });
});

describe("forms and choices", () => {
  it("the clock fills an empty Wi-Fi name only, and its OTA base URL always wins", () => {
    expect(seedForm({ wifiSsid: "", otaBaseUrl: "a" }, { wifi_ssid: "Home", ota_base_url: "" })).toEqual({ wifiSsid: "Home", otaBaseUrl: "a" });
    expect(seedForm({ wifiSsid: "Mine", otaBaseUrl: "edited" }, { wifi_ssid: "Home", ota_base_url: "http://b" })).toEqual({
      wifiSsid: "Mine",
      otaBaseUrl: "http://b",
    });
  });

  it("the one-click selection keeps the tool order; a tool's own button configures it alone", () => {
    expect(configureTargets({ claude: false, codex: true, antigravity: true })).toEqual(["codex", "antigravity"]);
    expect(configureTargets({ claude: false, codex: false, antigravity: false })).toEqual([]);
    expect(configureTargets({ claude: false, codex: false, antigravity: false }, "claude")).toEqual(["claude"]);
  });

  it.each([
    ["192.168.1.20", false, true],
    ["192.168.4.1", true, false],
    ["0.0.0.0", false, false],
    ["", false, false],
  ])("Wi-Fi %s (access point %s) is online: %s", (wifi_ip, is_ap, online) => {
    expect(wifiOnline({ wifi_ip, is_ap })).toBe(online);
  });

  it("shows iTerm as iTerm2 and maps the detected locale to an interface language", () => {
    expect(shownTerminalTarget("iTerm")).toBe("iTerm2");
    expect(shownTerminalTarget("Warp")).toBe("Warp");
    expect(systemLanguage(null)).toBeNull();
    expect(systemLanguage({ ui_locale: "zh_HK.UTF-8", asr_locale: "zh-HK" })).toBe("zh-TW");
    expect(systemLanguage({ ui_locale: "de_DE", asr_locale: "de-DE" })).toBe("en");
  });
});

describe("the USB port list", () => {
  const texts = { auto: t.usbPortAuto, noAccess: t.usbPortNoAccess };
  it("offers automatic, the listed ports and a saved port no longer listed, marking the refused one", () => {
    expect(usbPortOptions("/dev/pts/7", ["/dev/ttyACM0", "/dev/ttyUSB0"], "/dev/pts/7", texts)).toEqual([
      ["", "Automatic"],
      ["/dev/ttyACM0", "/dev/ttyACM0"],
      ["/dev/ttyUSB0", "/dev/ttyUSB0"],
      ["/dev/pts/7", "/dev/pts/7 · no access"],
    ]);
    // Found by discovery (no port saved): the listed port carries the mark, and nothing is added.
    expect(usbPortOptions("", ["/dev/ttyACM0"], "/dev/ttyACM0", texts)).toEqual([
      ["", "Automatic"],
      ["/dev/ttyACM0", "/dev/ttyACM0 · no access"],
    ]);
    expect(usbPortOptions("/dev/ttyACM0", ["/dev/ttyACM0"], null, texts)).toEqual([
      ["", "Automatic"],
      ["/dev/ttyACM0", "/dev/ttyACM0"],
    ]);
  });
});
