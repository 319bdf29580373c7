// The eight languages the clock speaks and shows, and the phrases it says in each.
export type ClockLanguageCode = "en" | "zh-CN" | "zh-TW" | "ja" | "ko" | "es" | "fr" | "de";

export interface ClockLanguage {
  code: ClockLanguageCode;
  nativeLabel: string;
  shortTag: string;
  voiceName: string;
  firmwareFontTier: "core5" | "latin_fallback";
  defaultPoeticLine: string;
}

export const CLOCK_LANGUAGES: readonly ClockLanguage[] = [
  { code: "en", nativeLabel: "English", shortTag: "EN", voiceName: "Samantha", firmwareFontTier: "core5",
    defaultPoeticLine: "The build settles cleanly; your craft is ready for the next spark." },
  { code: "zh-CN", nativeLabel: "简体中文", shortTag: "简中", voiceName: "Tingting", firmwareFontTier: "core5",
    defaultPoeticLine: "代码尘埃落定，静候你的下一束灵感。" },
  { code: "zh-TW", nativeLabel: "繁體中文", shortTag: "繁中", voiceName: "Meijia", firmwareFontTier: "core5",
    defaultPoeticLine: "程式塵埃落定，靜候你的下一束靈感。" },
  { code: "ja", nativeLabel: "日本語", shortTag: "JA", voiceName: "Kyoko", firmwareFontTier: "core5",
    defaultPoeticLine: "ビルドが静かに整いました。次のひらめきをどうぞ。" },
  { code: "ko", nativeLabel: "한국어", shortTag: "KO", voiceName: "Yuna", firmwareFontTier: "core5",
    defaultPoeticLine: "빌드가 고요히 마무리되었습니다. 다음 영감을 기다릴게요." },
  { code: "es", nativeLabel: "Español", shortTag: "ES", voiceName: "Paulina", firmwareFontTier: "latin_fallback",
    defaultPoeticLine: "El trabajo ha quedado listo en calma; tu siguiente idea te espera." },
  { code: "fr", nativeLabel: "Français", shortTag: "FR", voiceName: "Thomas", firmwareFontTier: "latin_fallback",
    defaultPoeticLine: "L'ouvrage s'achève avec élégance ; votre prochaine étincelle peut naître." },
  { code: "de", nativeLabel: "Deutsch", shortTag: "DE", voiceName: "Anna", firmwareFontTier: "latin_fallback",
    defaultPoeticLine: "Alles ist sauber vollendet und bereit für deinen nächsten Funken." },
];

export function clockLanguage(value?: string | null): ClockLanguageCode {
  const text = (value ?? "").trim().replace(/_/g, "-").toLowerCase();
  if (text === "" || text === "auto" || text === "follow-ui" || text === "follow_ui") return "en";
  if (["zh-tw", "zh-hk", "zh-mo", "zh-hant"].some((p) => text.startsWith(p))) return "zh-TW";
  if (text.startsWith("zh")) return "zh-CN";
  for (const code of ["ja", "ko", "es", "fr", "de"] as const) if (text.startsWith(code)) return code;
  return "en";
}

export function clockLanguageRow(value?: string | null): ClockLanguage {
  const code = clockLanguage(value);
  return CLOCK_LANGUAGES.find((row) => row.code === code) ?? CLOCK_LANGUAGES[0];
}

const CONFIRM_PHRASES: Record<ClockLanguageCode, string> = {
  en: "Decision ready. Press the dial to confirm.",
  "zh-CN": "需要你确认一下，按一下旋钮就行。",
  "zh-TW": "需要你確認一下，按一下旋鈕即可。",
  ja: "確認をお願いします。ダイヤルを押してください。",
  ko: "확인이 필요합니다. 노브를 눌러 승인해 주세요.",
  es: "Decisión lista. Pulsa el dial para confirmar.",
  fr: "Décision prête. Appuyez sur la molette pour confirmer.",
  de: "Entscheidung bereit. Zum Bestätigen den Regler drücken.",
};

const NOTIFY_PHRASES: Record<ClockLanguageCode, string> = {
  en: "Heads up, there is a new workspace update.",
  "zh-CN": "留意一下，有一条新的工作区动态。",
  "zh-TW": "留意一下，有一則新的工作區動態。",
  ja: "お知らせです。ワークスペースに新しい更新があります。",
  ko: "알림입니다. 새 작업 공간 업데이트가 도착했습니다.",
  es: "Aviso: hay una nueva actualización en el espacio.",
  fr: "Info : une nouvelle mise à jour est disponible.",
  de: "Hinweis: Es gibt ein neues Arbeitsbereichs-Update.",
};

export function confirmationPhrase(lang?: string | null): string {
  return CONFIRM_PHRASES[clockLanguage(lang)] ?? CONFIRM_PHRASES.en;
}

export function notificationPhrase(lang?: string | null): string {
  return NOTIFY_PHRASES[clockLanguage(lang)] ?? NOTIFY_PHRASES.en;
}
