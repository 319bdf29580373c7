// The six built-in companions, their texts in the clock's eight languages, and the naming rules.
import { CLOCK_LANGUAGES, clockLanguage, type ClockLanguageCode } from "./clockLanguages";

export type PersonaId = "deva" | "duck" | "neko" | "bmo" | "fox" | "panda";

export interface PersonaLocale {
  nickname: string;
  subtitle: string;
  greeting: string;
  defaultVoice: string;
}

export interface PersonaPreset {
  id: PersonaId;
  defaultNickname: string;
  subtitle: string;
  defaultGreeting: string;
  accentColor: string;
  stageTint: string;
  defaultVoice: string;
  locales: Record<ClockLanguageCode, PersonaLocale>;
}

type Row = [nickname: string, subtitle: string, greeting: string];
const ORDER: ClockLanguageCode[] = ["en", "zh-CN", "zh-TW", "ja", "ko", "es", "fr", "de"];

function locales(rows: Row[]): Record<ClockLanguageCode, PersonaLocale> {
  const out = {} as Record<ClockLanguageCode, PersonaLocale>;
  ORDER.forEach((code, i) => {
    const [nickname, subtitle, greeting] = rows[i];
    const defaultVoice = CLOCK_LANGUAGES.find((l) => l.code === code)!.voiceName;
    out[code] = { nickname, subtitle, greeting, defaultVoice };
  });
  return out;
}

function preset(id: PersonaId, accentColor: string, stageTint: string, rows: Row[]): PersonaPreset {
  const l = locales(rows);
  return {
    id,
    defaultNickname: l.en.nickname,
    subtitle: l.en.subtitle,
    defaultGreeting: l.en.greeting,
    accentColor,
    stageTint,
    defaultVoice: l.en.defaultVoice,
    locales: l,
  };
}

export const PERSONAS: readonly PersonaPreset[] = [
  preset("deva", "#FF5500", "#161920", [
    ["Deva", "Orbital Mecha Buddy", "Ready to ship awesome code together today ✨"],
    ["星诺", "星际领航伙伴", "今天也要一起写出闪耀的代码哦 ✨"],
    ["星諾", "星際領航夥伴", "今天也要一起寫出閃耀的程式碼喔 ✨"],
    ["ノヴァ", "軌道メカの相棒", "今日も一緒に最高のコードを届けよう ✨"],
    ["노바", "궤도 메카 버디", "오늘도 함께 멋진 코드를 만들어 봐요 ✨"],
    ["Deva", "Compañera mecha orbital", "¡Lista para sacar código genial juntos hoy! ✨"],
    ["Deva", "Acolyte méca orbital", "Prête à livrer du super code ensemble aujourd'hui ✨"],
    ["Deva", "Orbitaler Mecha-Kumpel", "Bereit, heute gemeinsam großartigen Code zu liefern ✨"],
  ]),
  preset("duck", "#F59E0B", "#171612", [
    ["Dr. Quack", "Architecture Rubber Duck", "Don't panic over bugs—walk me through them first 🦆"],
    ["呱博士", "架构小黄鸭", "遇到 bug 别慌，先跟我讲讲思路 🦆"],
    ["呱博士", "架構小黃鴨", "遇到 bug 別慌，先跟我講講思路 🦆"],
    ["ダック博士", "設計のラバーダック", "バグに慌てないで、まずは僕に説明してみて 🦆"],
    ["오리박사", "아키텍처 러버덕", "버그에 당황하지 말고 먼저 저에게 설명해 보세요 🦆"],
    ["Dr. Quack", "Pato de goma arquitecto", "No te asustes con los bugs: cuéntamelos primero 🦆"],
    ["Dr. Quack", "Canard en caoutchouc architecte", "Pas de panique face aux bugs : explique-les-moi d'abord 🦆"],
    ["Dr. Quack", "Architektur-Quietscheente", "Keine Panik bei Bugs – erklär sie mir zuerst 🦆"],
  ]),
  preset("neko", "#FB7185", "#191418", [
    ["Mittens", "Guardian Calico Cat", "Meow~ Always ready to cheer you on! 🐾"],
    ["奈奈喵", "守护三花猫", "喵~ 随时为你加油打气！🐾"],
    ["奈奈喵", "守護三花貓", "喵~ 隨時為你加油打氣！🐾"],
    ["ミケちゃん", "守り神の三毛猫", "にゃ〜 いつでも応援してるよ！🐾"],
    ["나비", "수호 삼색 고양이", "야옹~ 언제나 응원할게요! 🐾"],
    ["Mittens", "Gata tricolor guardiana", "¡Miau~ Siempre lista para animarte! 🐾"],
    ["Mittens", "Chatte calico gardienne", "Miaou~ Toujours là pour t'encourager ! 🐾"],
    ["Mittens", "Glückskatze als Wächterin", "Miau~ Immer bereit, dich anzufeuern! 🐾"],
  ]),
  preset("bmo", "#10B981", "#111917", [
    ["Bit-01", "Retro Handheld Console", "Beep boop! Ready to build something fun!"],
    ["比特仔", "复古掌机伙伴", "哔哔啵！准备好一起做点好玩的了！"],
    ["比特仔", "復古掌機夥伴", "嗶嗶啵！準備好一起做點好玩的了！"],
    ["ビット君", "レトロな携帯ゲーム機", "ピコピコ！楽しいものを作ろう！"],
    ["비트군", "레트로 휴대용 게임기", "삐빅! 재미있는 걸 만들 준비 완료!"],
    ["Bit-01", "Consola portátil retro", "¡Bip bup! ¡Listo para crear algo divertido!"],
    ["Bit-01", "Console portable rétro", "Bip boup ! Prêt à construire un truc sympa !"],
    ["Bit-01", "Retro-Handheld-Konsole", "Piep piep! Bereit, etwas Lustiges zu bauen!"],
  ]),
  preset("fox", "#EA4C00", "#1B1411", [
    ["Sparky", "Maker Ember Fox", "Catching bright ideas—ready to roll anytime 🔧"],
    ["暖焰狐", "创客火焰狐", "正在捕捉灵感火花，随时可以出发 🔧"],
    ["暖焰狐", "創客火焰狐", "正在捕捉靈感火花，隨時可以出發 🔧"],
    ["カルシファー", "ものづくりの炎ギツネ", "ひらめきをキャッチ中、いつでも出発OK 🔧"],
    ["불꽃요정", "메이커 불꽃 여우", "반짝이는 아이디어 포착 중, 언제든 출발해요 🔧"],
    ["Sparky", "Zorro ascua creador", "Atrapando ideas brillantes: listo cuando quieras 🔧"],
    ["Sparky", "Renard braise du maker", "J'attrape les idées lumineuses : prêt à démarrer 🔧"],
    ["Sparky", "Maker-Glutfuchs", "Ich fange helle Ideen – jederzeit startklar 🔧"],
  ]),
  preset("panda", "#10B981", "#131816", [
    ["Mochi", "Focus Panda", "Stay focused and remember to take a water break 🎋"],
    ["糯米团", "专注熊猫", "保持专注，也别忘了喝口水休息一下 🎋"],
    ["糯米團", "專注熊貓", "保持專注，也別忘了喝口水休息一下 🎋"],
    ["もち丸", "集中パンダ", "集中しつつ、水分補給も忘れずにね 🎋"],
    ["모찌", "집중 판다", "집중하면서 물 마시는 것도 잊지 마세요 🎋"],
    ["Mochi", "Panda del enfoque", "Mantén el foco y recuerda beber agua 🎋"],
    ["Mochi", "Panda de la concentration", "Reste concentré et pense à boire de l'eau 🎋"],
    ["Mochi", "Fokus-Panda", "Bleib fokussiert und denk an eine Trinkpause 🎋"],
  ]),
];

const CUSTOM_NAMES: Record<ClockLanguageCode, string> = {
  en: "Custom Pet",
  "zh-CN": "自定义角色",
  "zh-TW": "自訂角色",
  ja: "カスタム",
  ko: "커스텀",
  es: "Personalizado",
  fr: "Personnalisé",
  de: "Benutzerdefiniert",
};

export function personaId(value?: string | null): PersonaId | "custom" {
  const text = (value ?? "").trim().toLowerCase();
  switch (text) {
    case "duck":
    case "pixel_duck":
      return "duck";
    case "neko":
    case "neko_chan":
      return "neko";
    case "bmo":
    case "robo_bit":
      return "bmo";
    case "fox":
    case "ember_spirit":
      return "fox";
    case "panda":
    case "mochi_bun":
      return "panda";
    case "custom":
      return "custom";
    default:
      return "deva";
  }
}

// The persona row of an id ("custom" uses Deva's) with its texts in the given language.
export function persona(id?: string | null, lang: string = "en"): PersonaPreset {
  const pid = personaId(id);
  const row = PERSONAS.find((p) => p.id === (pid === "custom" ? "deva" : pid))!;
  const loc = row.locales[clockLanguage(lang)] ?? row.locales.en;
  return {
    ...row,
    defaultNickname: loc.nickname,
    defaultGreeting: loc.greeting,
    subtitle: loc.subtitle,
    defaultVoice: loc.defaultVoice,
  };
}

export function customPersonaName(lang?: string | null): string {
  return CUSTOM_NAMES[clockLanguage(lang)];
}

export function personaDisplayName(
  id: string | null | undefined,
  lang: string,
  customName?: string | null,
  customNames?: Record<string, string> | null,
): string {
  const code = clockLanguage(lang);
  const forLang = (customNames?.[code] ?? "").trim();
  if (forLang) return forLang;
  const own = (customName ?? "").trim();
  if (own) return own;
  if (personaId(id) === "custom") return customPersonaName(code);
  return persona(id, lang).defaultNickname;
}
