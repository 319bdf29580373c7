import { describe, expect, it } from "vitest";
import {
  buildTextTables,
  isLinuxPlatform,
  isWindowsPlatform,
  rewordForLinux,
  rewordForWindows,
  rewordTable,
  storedTextTables,
  type Lang,
  type TextKey,
} from "./index";

const WINDOWS_UA = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36";
const LINUX_UA = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)";
const ANDROID_UA = "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36";
const MAC_UA = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15";

describe("platform tests", () => {
  it.each([
    ["Win32", "", true, false],
    ["", WINDOWS_UA, true, false],
    ["Linux x86_64", "", false, true],
    ["", LINUX_UA, false, true],
    ["", ANDROID_UA, false, false],
    ["MacIntel", WINDOWS_UA, false, false],
    ["", MAC_UA, false, false],
    ["", "", false, false],
  ])("platform %j with user agent %j: windows %s, linux %s", (platform, ua, windows, linux) => {
    expect(isWindowsPlatform(platform, ua)).toBe(windows);
    expect(isLinuxPlatform(platform, ua)).toBe(linux);
  });
});

// Stored text → on Windows → on Linux, for the texts the passes are meant to change.
const rows: [TextKey, Lang, string, string][] = [
  ["chimesTitle", "en", "Chime Preview (Desk Clock + PC)", "Chime Preview (Desk Clock + PC)"],
  ["ttsEngineMacos", "en", "System Local Voices (Zero Config)", "espeak-ng System Voices (Zero Config)"],
  ["asrEngineMacos", "en", "System Local Speech (No Key)", "PocketSphinx Speech (No Key)"],
  ["toastOpenedFinder", "en", "Opened in Finder", "Opened in the file manager"],
  [
    "pasteFrontmostSub",
    "en",
    "Without switching windows, paste transcribed speech via Ctrl+V into Cursor / WeChat / Browser / Feishu / Notes.",
    "Without switching windows, paste transcribed speech via Ctrl+V into Cursor / WeChat / Browser / Feishu / Notes.",
  ],
  [
    "quillonPasteSub",
    "en",
    "Paste via Clipboard + Ctrl+V directly into Cursor, Slack, Browser, or Notes without switching windows.",
    "Paste via Clipboard + Ctrl+V directly into Cursor, Slack, Browser, or Notes without switching windows.",
  ],
  ["transportUsbOnly", "en", "USB Serial JTAG Only (COM*)", "USB Serial JTAG Only (/dev/ttyACM*)"],
  [
    "onboardOptFallbackSub",
    "en",
    "Switches silently to System Local voice & Speech Recognition whenever Cloud is unreachable",
    "Switches silently to the system voice & speech recognition whenever Cloud is unreachable",
  ],
  [
    "fallbackToggleSub",
    "en",
    "Silently uses Windows SAPI and SFSpeechRecognizer if offline, signed out, or out of credits.",
    "Silently uses espeak-ng and PocketSphinx if offline, signed out, or out of credits.",
  ],
  ["ucPreviewMacBtn", "en", "Preview on PC", "Preview on PC"],
  ["ucSystemVoiceLabel", "en", "Switch to Local System Local Voice (say -v)", "Switch to the system voice (espeak-ng)"],
  ["ucSystemVoiceLabel", "zh-CN", "切换到本地语音：系统本地语音 (say -v)", "切换到系统语音 (espeak-ng)"],
  [
    "ucSystemVoiceAuto",
    "en",
    "Using Built-in Neural Voice (pick below to switch to Windows SAPI)",
    "Using Built-in Neural Voice (pick below to switch to espeak-ng)",
  ],
  ["ucCloudVoiceAuditionOnMac", "en", "▶ Preview on PC", "▶ Preview on PC"],
  [
    "richCardModeSub",
    "en",
    "macOS PingFang + Apple Color Emoji → RGB565_BE PackBits16 RLE",
    "Noto Sans CJK + Noto Color Emoji → RGB565_BE PackBits16 RLE",
  ],
  [
    "whisperFallbackTitle",
    "en",
    "Auto-fallback to Whisper when macOS Speech is unavailable",
    "Auto-fallback to Whisper when PocketSphinx is unavailable",
  ],
  [
    "ucCloudSignInPromptSub",
    "en",
    "Local WebAudio & Windows SAPI remain 0-credit offline tools anytime. Sign in to add AI sound effects, multi-vendor voices and your own cloned voice.",
    "Local WebAudio & espeak-ng remain 0-credit offline tools anytime. Sign in to add AI sound effects, multi-vendor voices and your own cloned voice.",
  ],
  ["ucLocalSayZeroCreditsTag", "zh-CN", "0 积分 · 内置神经语音 + macOS", "0 积分 · 内置神经语音 + espeak-ng"],
  ["toastPreviewingChimeOffline", "zh-CN", "已在电脑上试听（小闹钟当前未连接）", "已在电脑上试听（小闹钟当前未连接）"],
  ["toastPreviewingChimeOffline", "zh-TW", "已在電腦上試聽（小鬧鐘目前未連線）", "已在電腦上試聽（小鬧鐘目前未連線）"],
  ["ucPreviewMacBtn", "zh-CN", "在电脑试听", "在电脑试听"],
  ["ucSystemVoiceLabel", "zh-TW", "切換到本機語音：系統本機語音 (say -v)", "切換到系統語音 (espeak-ng)"],
  ["asrEngineMacos", "zh-CN", "系统本地语音识别（无需密钥）", "PocketSphinx 语音识别（无需密钥）"],
  ["onboardOptFallbackSub", "zh-TW", "雲端無法存取時，系統本機語音與語音辨識會靜默接手", "雲端無法存取時，系統語音與語音辨識會靜默接手"],
  ["chimesTitle", "zh-CN", "提示音试听（桌面时钟 + 电脑）", "提示音试听（桌面时钟 + 电脑）"],
  ["transportUsbOnly", "zh-TW", "僅 USB 序列埠 JTAG（COM*）", "僅 USB 序列埠 JTAG（/dev/ttyACM*）"],
];

// Each platform's tables are built once for the whole file: a build rewords every text of the
// three languages.
const builtTables = new Map<string, ReturnType<typeof buildTextTables>>();
function tablesFor(platform: string, ua: string) {
  const key = `${platform}|${ua}`;
  let tables = builtTables.get(key);
  if (!tables) {
    tables = buildTextTables(platform, ua);
    builtTables.set(key, tables);
  }
  return tables;
}

describe("platform rewording", () => {
  it.each(rows)("rewords %s (%s)", (key, lang, onWindows, onLinux) => {
    const stored = storedTextTables[lang][key] as string;
    expect(rewordForWindows(key, stored, lang)).toBe(onWindows);
    expect(rewordForLinux(key, stored, lang)).toBe(onLinux);
  });

  it("replaces every occurrence and matches the macOS System wording in any case", () => {
    expect(rewordForWindows("k", "Cmd+V, then ⌘V, then Cmd+V", "en")).toBe("Ctrl+V, then Ctrl+V, then Ctrl+V");
    expect(rewordForWindows("k", "MACOS SYSTEM and macos native", "en")).toBe("System Local and System Local");
    expect(rewordForLinux("k", "macOS one, macOS two", "zh-CN")).toBe("系统本地 one, 系统本地 two");
  });

  it.each(["detectedMacLabel", "toastMacDetected", "toastMacDetectFailed", "btnRedetectMac"])(
    "leaves the MAC-address key %s to the Mac rules",
    (key) => {
      for (const reword of [rewordForWindows, rewordForLinux]) {
        expect(reword(key, "Audition on Mac + Mac", "en")).toBe("Audition on Mac + Mac");
        expect(reword("someOtherKey", "Audition on Mac + Mac", "en")).toBe("Audition on PC + PC");
      }
    },
  );

  it("keeps the MAC-address texts and every text of the other platforms as stored", () => {
    const windows = tablesFor("Win32", "");
    const linux = tablesFor("Linux x86_64", LINUX_UA);
    for (const lang of ["en", "zh-CN", "zh-TW"] as const) {
      for (const key of ["detectedMacLabel", "toastMacDetected", "toastMacDetectFailed", "btnRedetectMac"] as const) {
        expect(windows[lang][key]).toBe(storedTextTables[lang][key]);
        expect(linux[lang][key]).toBe(storedTextTables[lang][key]);
      }
      // Macros keep their CMD+ keys and labels on every platform.
      expect(windows[lang].defaultMacros).toEqual(storedTextTables[lang].defaultMacros);
      expect(linux[lang].defaultMacros).toEqual(storedTextTables[lang].defaultMacros);
    }
    expect(buildTextTables("MacIntel", MAC_UA)).toBe(storedTextTables);
    expect(buildTextTables("", ANDROID_UA)).toBe(storedTextTables);
  });

  it("builds new tables and leaves the stored ones untouched", () => {
    const before = storedTextTables.en.transportUsbOnly;
    const linux = buildTextTables("Linux x86_64", "");
    expect(linux.en.transportUsbOnly).toBe("USB Serial JTAG Only (/dev/ttyACM*)");
    expect(storedTextTables.en.transportUsbOnly).toBe(before);
    expect(Object.keys(linux["zh-TW"])).toEqual(Object.keys(storedTextTables["zh-TW"]));
  });

  it.each([["Win32", false], ["Linux x86_64", true]] as const)(
    "on %s leaves no stray gap between Chinese words (and no macOS wording or doubled rewording on Linux: %s)",
    (platform, linux) => {
      const tables = tablesFor(platform, "");
      const gaps: string[] = [];
      const macWording: string[] = [];
      for (const lang of ["en", "zh-CN", "zh-TW"] as const) {
        for (const [key, value] of Object.entries(tables[lang])) {
          if (typeof value !== "string") continue;
          // A replaced word must not leave a blank between two Chinese characters.
          if (/[\u4e00-\u9fff] [\u4e00-\u9fff]/.test(value)) gaps.push(`${lang} ${key}: ${value}`);
          if (linux && /macOS|afplay|cu\.usbmodem|Cmd\+V|⌘V|SFSpeechRecognizer|Finder|say -v|Local System Local/.test(value)) {
            macWording.push(`${lang} ${key}: ${value}`);
          }
        }
      }
      expect(gaps).toEqual([]);
      expect(macWording).toEqual([]);
    },
  );

  it("rewords a table through its text values only", () => {
    const table = { a: "Preview on Mac", defaultMacros: [{ slot: 0, label: "Mac", action: "hotkey", keys: "CMD+V" }] };
    const out = rewordTable(table, "en", rewordForWindows);
    expect(out).toEqual({ a: "Preview on PC", defaultMacros: table.defaultMacros });
  });
});
