// The interface text tables: one per interface language, the same keys in the same order.
import { core as enCore } from "./en/core";
import { panels as enPanels } from "./en/panels";
import { pages as enPages } from "./en/pages";
import { studio as enStudio } from "./en/studio";
import { core as zhCnCore } from "./zhCN/core";
import { panels as zhCnPanels } from "./zhCN/panels";
import { pages as zhCnPages } from "./zhCN/pages";
import { studio as zhCnStudio } from "./zhCN/studio";
import { core as zhTwCore } from "./zhTW/core";
import { panels as zhTwPanels } from "./zhTW/panels";
import { pages as zhTwPages } from "./zhTW/pages";
import { studio as zhTwStudio } from "./zhTW/studio";
import type { MacroSlot } from "./macros";
import { rewordTable, rewordingFor, type Lang } from "./reword";

export type { MacroSlot } from "./macros";
export type { Lang, Rewording } from "./reword";
export {
  isLinuxPlatform,
  isWindowsPlatform,
  rewordForLinux,
  rewordForWindows,
  rewordTable,
  rewordingFor,
} from "./reword";

// The studio texts come last, after the front end's own.
const storedEn = { ...enCore, ...enPanels, ...enPages, ...enStudio };

export type TextKey = keyof typeof storedEn;
export type TextTable = Record<Exclude<TextKey, "defaultMacros">, string> & {
  defaultMacros: MacroSlot[];
};

// The tables as written, before any platform rewording.
export const storedTextTables: Record<Lang, TextTable> = {
  en: storedEn,
  "zh-CN": { ...zhCnCore, ...zhCnPanels, ...zhCnPages, ...zhCnStudio },
  "zh-TW": { ...zhTwCore, ...zhTwPanels, ...zhTwPages, ...zhTwStudio },
};

export const LANGS: readonly Lang[] = ["en", "zh-CN", "zh-TW"];

function reportedPlatform(): { platform: string; userAgent: string } {
  if (typeof navigator === "undefined") return { platform: "", userAgent: "" };
  return { platform: navigator.platform ?? "", userAgent: navigator.userAgent ?? "" };
}

export function buildTextTables(platformName?: string | null, userAgent?: string | null): Record<Lang, TextTable> {
  const reword = rewordingFor(platformName, userAgent);
  if (!reword) return storedTextTables;
  const out = {} as Record<Lang, TextTable>;
  for (const lang of LANGS) out[lang] = rewordTable(storedTextTables[lang], lang, reword);
  return out;
}

const { platform, userAgent } = reportedPlatform();
export const textTables: Record<Lang, TextTable> = buildTextTables(platform, userAgent);
