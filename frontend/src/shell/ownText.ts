// Texts the shell and views write themselves, outside the text tables: English and Simplified
// Chinese; Traditional Chinese shows the Simplified text.
export function ownText(lang: string, texts: { en: string; zh: string }): string {
  return lang === "en" ? texts.en : texts.zh;
}
