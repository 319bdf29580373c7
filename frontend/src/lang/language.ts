// The interface-language rules; `normalizeUiLanguage` answers as the back end's
// `normalize_app_language` does, so both sides agree on "en", "zh-CN" and "zh-TW".
export type UiLanguage = "en" | "zh-CN" | "zh-TW";

export function normalizeUiLanguage(value?: string | null): UiLanguage {
  if (value === undefined || value === null) return "en";
  let text = String(value).trim();
  text = text.split(".")[0];
  text = text.split("@")[0];
  text = text.trim().replace(/_/g, "-").toLowerCase();
  if (text === "" || text === "auto" || text === "en" || text.startsWith("en-")) return "en";
  const is = (base: string) => text === base || text.startsWith(`${base}-`);
  if (is("zh-hant")) return "zh-TW";
  if (is("zh-hans")) return "zh-CN";
  if (is("zh-tw") || is("zh-hk") || is("zh-mo")) return "zh-TW";
  if (text === "zh" || is("zh-cn") || is("zh-sg")) return "zh-CN";
  if (text.startsWith("zh-")) {
    const parts = text.split("-");
    return parts.some((p) => p === "hant" || p === "tw" || p === "hk" || p === "mo") ? "zh-TW" : "zh-CN";
  }
  return "en";
}

export function speechLocaleForLanguage(lang: string): "zh-TW" | "zh-CN" | "en-US" {
  if (lang === "zh-TW") return "zh-TW";
  if (lang === "zh-CN") return "zh-CN";
  return "en-US";
}

export interface NavigatorLike {
  languages?: readonly string[];
  language?: string;
}

export function browserUiLanguage(nav: NavigatorLike | undefined = globalThis.navigator): UiLanguage {
  if (!nav) return "en";
  const first = nav.languages && nav.languages.length > 0 ? nav.languages[0] : undefined;
  return normalizeUiLanguage(first ?? nav.language ?? "en");
}

export function isAlreadyBoundError(error: unknown): boolean {
  const text = typeof error === "string" ? error : error instanceof Error ? error.message : String(error);
  return /409|DEVICE_ALREADY_BOUND|already[ _-]?bound/i.test(text);
}
