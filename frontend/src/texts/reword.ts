// Platform rewording of the text tables. The stored texts speak of macOS facilities; on Windows
// and Linux they are reworded once, when the front end loads, to name what that platform uses.

export type Lang = "en" | "zh-CN" | "zh-TW";

interface PlatformWords {
  pc: string;
  systemLocal: string;
}

const WORDS: Record<Lang, PlatformWords> = {
  en: { pc: "PC", systemLocal: "System Local" },
  "zh-CN": { pc: "电脑", systemLocal: "系统本地" },
  "zh-TW": { pc: "電腦", systemLocal: "系統本機" },
};

// The platform name when the web view reports one, else its user-agent text.
function platformText(platformName?: string | null, userAgent?: string | null): string {
  const name = (platformName ?? "").trim();
  return (name !== "" ? name : (userAgent ?? "")).toLowerCase();
}

export function isWindowsPlatform(platformName?: string | null, userAgent?: string | null): boolean {
  return platformText(platformName, userAgent).includes("win");
}

export function isLinuxPlatform(platformName?: string | null, userAgent?: string | null): boolean {
  const text = platformText(platformName, userAgent);
  return text.includes("linux") && !text.includes("android");
}

type Rule = [from: string, to: string];

function replaceEvery(text: string, from: string, to: string): string {
  return text.split(from).join(to);
}

function replaceEveryIgnoringCase(text: string, from: string, to: string): string {
  const pattern = new RegExp(from.replace(/[.*+?^${}()|[\]\\]/g, "\\$&"), "gi");
  return text.replace(pattern, () => to);
}

function applyRules(text: string, rules: Rule[]): string {
  return rules.reduce((acc, [from, to]) => replaceEvery(acc, from, to), text);
}

// What each platform calls the serial port, the player, and the local voices.
interface PlatformNames {
  serialPorts: string;
  player: string;
  localVoices: string;
}

const WINDOWS_NAMES: PlatformNames = {
  serialPorts: "COM*",
  player: "(WinAudio)",
  localVoices: "Windows SAPI",
};

const LINUX_NAMES: PlatformNames = {
  serialPorts: "/dev/ttyACM*",
  player: "(PulseAudio)",
  localVoices: "espeak-ng",
};

// Keys about the clock's MAC address: "Mac" there is not the computer.
function isMacAddressKey(key: string): boolean {
  const lower = key.toLowerCase();
  return lower.includes("macdetect") || lower.includes("detectedmac") || lower.includes("redetectmac");
}

function rewordCommon(key: string, text: string, lang: Lang, names: PlatformNames): string {
  const { pc, systemLocal } = WORDS[lang];
  let out = applyRules(text, [
    ["Cmd+V", "Ctrl+V"],
    ["⌘V", "Ctrl+V"],
    ["/dev/cu.usbmodem*", names.serialPorts],
    ["(afplay)", names.player],
    ["macOS say", names.localVoices],
    ["macOS Samantha / Tingting / Meijia", names.localVoices],
    ["macOS 系统", systemLocal],
    ["macOS 系統", systemLocal],
    ["macOS 原生语音", systemLocal + "语音"],
    ["macOS 本机语音", systemLocal + "语音"],
    ["macOS 原生語音", systemLocal + "語音"],
    ["macOS 本機語音", systemLocal + "語音"],
  ]);
  out = replaceEveryIgnoringCase(out, "macOS System", systemLocal);
  out = replaceEveryIgnoringCase(out, "macOS Native", systemLocal);
  if (!isMacAddressKey(key)) {
    out = applyRules(out, [
      ["在 Mac 试听", "在" + pc + "试听"],
      ["在 Mac 試聽", "在" + pc + "試聽"],
      ["已在 Mac 上", "已在" + pc + "上"],
      ["Mac 试听预览", pc + "试听预览"],
      ["Mac 試聽預覽", pc + "試聽預覽"],
      ["Mac 扬声器", pc + "扬声器"],
      ["Mac 揚聲器", pc + "揚聲器"],
      ["+ Mac", "+ " + pc],
      ["Mac Speakers", pc + " Speaker"],
      ["Mac Speaker", pc + " Speaker"],
      ["Preview on Mac", "Preview on " + pc],
      ["Audition on Mac", "Audition on " + pc],
    ]);
  }
  return out;
}

export function rewordForWindows(key: string, text: string, lang: Lang): string {
  return rewordCommon(key, text, lang, WINDOWS_NAMES);
}

// Whole phrases that the word-by-word rules would leave stilted on Linux ("Local System Local
// Voice"): they are replaced first, longest first, so the shorter rules never see them.
const LINUX_PHRASES: Rule[] = [
  ["Switch to Local macOS System Voice (say -v)", "Switch to the system voice (espeak-ng)"],
  ["切换到本地语音：macOS 系统语音 (say -v)", "切换到系统语音 (espeak-ng)"],
  ["切換到本機語音：macOS 系統語音 (say -v)", "切換到系統語音 (espeak-ng)"],
  ["Opened in Finder", "Opened in the file manager"],
  ["macOS Speech", "PocketSphinx"],
  ["macOS 系统语音识别", "PocketSphinx 语音识别"],
  ["macOS 系統語音辨識", "PocketSphinx 語音辨識"],
  ["macOS Native Speech", "PocketSphinx Speech"],
  ["macOS 原生语音识别", "PocketSphinx 语音识别"],
  ["macOS 原生語音辨識", "PocketSphinx 語音辨識"],
  ["macOS native voice & Speech Recognition", "the system voice & speech recognition"],
  ["macOS 原生语音", "系统语音"],
  ["macOS 原生語音", "系統語音"],
  ["local macOS voice engines", "the local system voice engines"],
  ["macOS System Voices", "espeak-ng System Voices"],
  ["macOS 系统语音", "espeak-ng 系统语音"],
  ["macOS 系統語音", "espeak-ng 系統語音"],
  ["Neural & macOS", "Neural & espeak-ng"],
  ["神经语音 + macOS", "神经语音 + espeak-ng"],
  ["神經語音 + macOS", "神經語音 + espeak-ng"],
  ["(say -v)", "(espeak-ng)"],
  ["Finder", "the file manager"],
];

export function rewordForLinux(key: string, text: string, lang: Lang): string {
  const out = applyRules(rewordCommon(key, applyRules(text, LINUX_PHRASES), lang, LINUX_NAMES), [
    ["SFSpeechRecognizer", "PocketSphinx"],
    ["macOS PingFang + Apple Color Emoji", "Noto Sans CJK + Noto Color Emoji"],
  ]);
  return replaceEvery(out, "macOS", WORDS[lang].systemLocal);
}

export type Rewording = (key: string, text: string, lang: Lang) => string;

// Rewords every text value of a table; non-text values (the default macros) stay as stored.
export function rewordTable<T extends object>(table: T, lang: Lang, reword: Rewording): T {
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(table)) {
    out[key] = typeof value === "string" ? reword(key, value, lang) : value;
  }
  return out as T;
}

// The pass this platform needs, or none.
export function rewordingFor(platformName?: string | null, userAgent?: string | null): Rewording | null {
  if (isWindowsPlatform(platformName, userAgent)) return rewordForWindows;
  if (isLinuxPlatform(platformName, userAgent)) return rewordForLinux;
  return null;
}
