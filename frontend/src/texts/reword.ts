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

// One pass of rules over a text, in order. Case-insensitive passes are regular expressions; the
// others replace plain text.
interface Pass {
  rules: Rule[];
  ignoreCase?: boolean;
  // Skipped for the keys about the clock's MAC address: "Mac" there is not the computer.
  notForMacAddress?: boolean;
}

function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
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

function commonPasses(lang: Lang, names: PlatformNames): Pass[] {
  const { pc, systemLocal } = WORDS[lang];
  return [
    {
      rules: [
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
      ],
    },
    {
      rules: [
        ["macOS System", systemLocal],
        ["macOS Native", systemLocal],
      ],
      ignoreCase: true,
    },
    {
      rules: [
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
      ],
      notForMacAddress: true,
    },
  ];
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

function linuxPasses(lang: Lang): Pass[] {
  return [
    { rules: LINUX_PHRASES },
    ...commonPasses(lang, LINUX_NAMES),
    {
      rules: [
        ["SFSpeechRecognizer", "PocketSphinx"],
        ["macOS PingFang + Apple Color Emoji", "Noto Sans CJK + Noto Color Emoji"],
      ],
    },
    { rules: [["macOS", WORDS[lang].systemLocal]] },
  ];
}

interface CompiledRule {
  from: string;
  to: string;
  pattern: RegExp | null;
}

interface Plan {
  // Finds any text a rule looks for, whatever its case. A text without one leaves every pass
  // unchanged, and nearly every text has none, so most texts cost one search.
  touched: RegExp;
  passes: { rules: CompiledRule[]; notForMacAddress: boolean }[];
}

function compile(passes: Pass[]): Plan {
  const froms = passes.flatMap((pass) => pass.rules.map(([from]) => escapeRegExp(from)));
  return {
    touched: new RegExp(froms.join("|"), "i"),
    passes: passes.map((pass) => ({
      notForMacAddress: pass.notForMacAddress ?? false,
      rules: pass.rules.map(([from, to]) => ({
        from,
        to,
        pattern: pass.ignoreCase ? new RegExp(escapeRegExp(from), "gi") : null,
      })),
    })),
  };
}

function run(plan: Plan, key: string, text: string): string {
  if (!plan.touched.test(text)) return text;
  const macAddress = isMacAddressKey(key);
  let out = text;
  for (const pass of plan.passes) {
    if (pass.notForMacAddress && macAddress) continue;
    for (const { from, to, pattern } of pass.rules) {
      if (pattern) out = out.replace(pattern, () => to);
      else if (out.includes(from)) out = out.split(from).join(to);
    }
  }
  return out;
}

// The plans are compiled once per platform and language, on first use.
function planned(passesFor: (lang: Lang) => Pass[]): (key: string, text: string, lang: Lang) => string {
  const plans = new Map<Lang, Plan>();
  return (key, text, lang) => {
    let plan = plans.get(lang);
    if (!plan) {
      plan = compile(passesFor(lang));
      plans.set(lang, plan);
    }
    return run(plan, key, text);
  };
}

export const rewordForWindows = planned((lang) => commonPasses(lang, WINDOWS_NAMES));

export const rewordForLinux = planned(linuxPasses);

export type Rewording = (key: string, text: string, lang: Lang) => string;

// Rewords every text value of a table; non-text values (the default macros) stay as stored.
// The copy starts as a whole copy of the table, which is quicker than adding a thousand keys one by
// one; only the texts are then written again.
export function rewordTable<T extends object>(table: T, lang: Lang, reword: Rewording): T {
  const out = { ...table } as Record<string, unknown>;
  for (const [key, value] of Object.entries(table)) {
    if (typeof value === "string") out[key] = reword(key, value, lang);
  }
  return out as T;
}

// The pass this platform needs, or none.
export function rewordingFor(platformName?: string | null, userAgent?: string | null): Rewording | null {
  if (isWindowsPlatform(platformName, userAgent)) return rewordForWindows;
  if (isLinuxPlatform(platformName, userAgent)) return rewordForLinux;
  return null;
}
