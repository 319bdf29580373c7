import { describe, expect, it } from "vitest";
import { studio as enStudio } from "./en/studio";
import { LANGS, storedTextTables, type TextKey, type TextTable } from "./index";

const en = storedTextTables.en;
const zhCn = storedTextTables["zh-CN"];
const zhTw = storedTextTables["zh-TW"];

function textEntries(table: TextTable): [string, string][] {
  return Object.entries(table).filter((e): e is [string, string] => typeof e[1] === "string");
}

describe("text tables", () => {
  it("share the same keys in the same order, the studio texts last", () => {
    const keys = Object.keys(en);
    expect(keys.slice(keys.length - Object.keys(enStudio).length)).toEqual(Object.keys(enStudio));
    expect(Object.keys(zhCn)).toEqual(keys);
    expect(Object.keys(zhTw)).toEqual(keys);
    expect(new Set(keys).size).toBe(keys.length);
  });

  // One assertion over the offenders, not two per text: thousands of `expect` calls made this
  // test take seconds on a busy machine.
  it("have no empty value and no value equal to its key", () => {
    const offenders: string[] = [];
    for (const lang of LANGS) {
      for (const [key, value] of textEntries(storedTextTables[lang])) {
        if (value.trim() === "" || value === key) offenders.push(`${lang} ${key}: ${JSON.stringify(value)}`);
      }
    }
    expect(offenders).toEqual([]);
  });

  // Texts given for the product, checked word for word (en, zh-CN, zh-TW; null where that
  // language's text is ours to write).
  const given: [TextKey, string | null, string | null, string | null][] = [
    ["appSubtitle", "Cross-Device AI Desk Companion & Studio", "跨设备 AI 桌面伙伴与控制台", "跨裝置 AI 桌面夥伴與控制台"],
    ["navSettings", "System & Connect", "系统连接", "系統連線"],
    ["themeDark", "Carbon Dark", "碳黑夜览", "碳黑夜覽"],
    ["cloudTopbarCta", "☁️ Sign In · Claim 2,000 Credits", "☁️ 登录云端 · 领 2,000 积分", "☁️ 登入雲端 · 領 2,000 積分"],
    ["refresh", "Refresh", "刷新状态", "重新整理"],
    ["toastSaveSettingsFailed", "Failed saving settings", "保存设置失败", "儲存設定失敗"],
    ["deviceSwitcherLocalDetected", "Local Device", "本地连接", "本機連線"],
    ["toastPreviewingChimeOffline", null, "已在 Mac 上试听（小闹钟当前未连接）", null],
    ["offline", "Waiting", null, null],
    ["uiLanguageCardTitle", "Interface Language / 語言設定", null, null],
    ["bindStep2Desc", "Select “Bind Clock” below.", null, null],
    ["fallbackToggleSub", "Silently uses macOS Samantha / Tingting / Meijia and SFSpeechRecognizer if offline, signed out, or out of credits.", null, null],
    ["ucBuiltinWarmFemaleSub", "Aria / Xiaoxiao · Default", null, null],
    ["onboardGoBindToast", "Opened Cloud & Credits — bind your RZ-40 clock to claim +500 credits!", null, null],
    ["homeClockAccountChecking", "Checking binding status…", null, null],
    ["richCardModeSub", "macOS PingFang + Apple Color Emoji → RGB565_BE PackBits16 RLE", null, null],
    ["mirrorRefreshFrame", "Refresh Screen", null, null],
    ["skill_terminal_dispatch_title", "Voice / NL Command Dispatch", null, null],
    ["cloudVoiceOptAsteria", "Asteria · Ultra-Fast (en-US)", null, null],
    ["chimesTitle", "Chime Preview (Desk Clock + Mac)", null, null],
    ["transportUsbOnly", "USB Serial JTAG Only (/dev/cu.usbmodem*)", null, null],
    ["ucSystemVoiceLabel", "Switch to Local macOS System Voice (say -v)", null, null],
    ["localModelChecking", "Checking model…", null, null],
    ["deviceAlreadyBoundTitle", "Device Already Bound (409 DEVICE_ALREADY_BOUND)", null, null],
    ["confirmDeleteRecording", 'Delete recording "{name}" from Marisole? This cannot be undone.', null, null],
    ["recordingsEmptyHint", 'Click "Fetch Recordings" above to load WAV files stored on your Marisole device.', null, null],
    ["confirmFirmwareUpdate", "Update the connected device to firmware {version}? Keep the device powered and connected. It will restart when the update completes.", null, null],
    ["otaUpdatingPrefix", "Updating", null, null],
    ["btnUsbDownload", "usb_download", null, null],
    ["pillFallbackArmed", "Auto-Fallback Armed (Local Ready)", null, null],
    ["ucCloudCloneDeleteConfirm", 'Delete cloned voice "{name}"? This cannot be undone.', null, null],
    ["ucCloudSfxPreset4", "Retro 8-bit ding", null, null],
  ];

  it.each(given)("keep the given text of %s", (key, enText, zhCnText, zhTwText) => {
    if (enText !== null) expect(en[key]).toBe(enText);
    if (zhCnText !== null) expect(zhCn[key]).toBe(zhCnText);
    if (zhTwText !== null) expect(zhTw[key]).toBe(zhTwText);
  });

  it("hold the six default macro slots per language", () => {
    const shape = (t: TextTable) => t.defaultMacros.map((m) => [m.slot, m.action, m.keys]);
    const expected = [
      [0, "dictate", "PTT"],
      [1, "hotkey", "CMD+C"],
      [2, "hotkey", "CMD+V"],
      [3, "hotkey", "CMD+Z"],
      [4, "hotkey", "CMD+SHIFT+P"],
      [5, "hotkey", "CMD+SHIFT+4"],
    ];
    for (const lang of LANGS) expect(shape(storedTextTables[lang])).toEqual(expected);
    expect(en.defaultMacros.map((m) => m.label)).toEqual(["Dictate", "Copy", "Paste", "Undo", "Palette", "Capture"]);
    expect(zhCn.defaultMacros.map((m) => m.label)).toEqual(["语音听写", "复制", "粘贴", "撤销", "命令面板", "局部截图"]);
    expect(zhTw.defaultMacros.map((m) => m.label)).toEqual(["語音聽寫", "複製", "貼上", "復原", "指令面板", "區域截圖"]);
  });

  // Names that stay as they are in every language: products, brands, voices, file formats, and the
  // system's own names (a group, a service).
  const BRAND_WORDS = new Set([
    "Kalvory", "Hub", "Wi-Fi", "English", "Claude", "Code", "Codex", "Antigravity", "OpenAI",
    "OpenClaw", "Ollama", "Whisper", "Agora", "Edge", "Anthropic", "Cursor", "Slack", "Markdown",
    "Webhook", "Quillon", "Marisole", "Rastovel", "TaskLamp", "Airflash", "Retina", "WebP", "GHz",
    "macOS", "Mac", "say", "Cmd", "PingFang", "Apple", "Color", "Emoji", "SFSpeechRecognizer",
    "Samantha", "Tingting", "Meijia", "Aria", "Andrew", "Emma", "Brian", "Jenny", "Guy", "Asteria",
    "localhost", "WebAudio", "kHz", "dialout", "udev",
  ]);

  // Latin words left after dropping placeholders, paths, locale codes, acronyms and versions.
  function strayLatinWords(text: string): string[] {
    const stripped = text
      .replace(/\{[a-z]+\}/g, " ")
      .replace(/\b[a-z]+_\*/g, " ")
      .replace(/[\w.*-]*\/[\w./*-]*/g, " ")
      .replace(/\b[a-z]{2}-[A-Z]{2}\b/g, " ");
    const words = stripped.match(/[A-Za-z][A-Za-z0-9_.-]*/g) ?? [];
    return words.filter((w) => w.length > 1 && !BRAND_WORDS.has(w) && !/^[A-Z0-9_.+-]+$/.test(w) && !/\d/.test(w));
  }

  // Rows that read the same in every language (the product name, version, language names).
  const SAME_IN_EVERY_LANGUAGE = new Set([
    "appTitle", "appVersion", "connUsbWifi", "langOptionEn", "langOptionZhCn", "langOptionZhTw",
    "localeOptEnUs", "localeOptZhTw", "localeOptZhCn", "localeOptJaJp", "fwTasklampTitle", "asrTargetITerm",
  ]);

  it.each([["zh-CN", zhCn], ["zh-TW", zhTw]] as const)("leave no English in %s", (_lang, table) => {
    const stray: string[] = [];
    const untranslated: string[] = [];
    for (const [key, value] of textEntries(table)) {
      const words = strayLatinWords(value);
      if (words.length > 0) stray.push(`${key}: ${words.join(" ")}`);
      if (!SAME_IN_EVERY_LANGUAGE.has(key) && value === en[key as TextKey]) untranslated.push(key);
    }
    expect(stray).toEqual([]);
    expect(untranslated).toEqual([]);
  });

  it("write Traditional Chinese in Taiwan usage", () => {
    const simplifiedOnly = /[们这为时钟语连线发开关选网络显变图录门问说读写转换设备级务听响应]/;
    const mainlandTerms = /設備|固件|設置|軟件|賬號|默認|屏幕|信息|視頻|網絡|服務器|文件夾|菜單|鼠標/;
    const offenders = textEntries(zhTw)
      .filter(([, value]) => simplifiedOnly.test(value) || mainlandTerms.test(value))
      .map(([key, value]) => `${key}: ${value}`);
    expect(offenders).toEqual([]);
    expect(zhTw.navWorkshop).toContain("韌體");
    expect(zhTw.deviceSwitcherLabel).toContain("裝置");
});
});
