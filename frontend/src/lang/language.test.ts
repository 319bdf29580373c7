import { describe, expect, it } from "vitest";
import { browserUiLanguage, isAlreadyBoundError, normalizeUiLanguage, speechLocaleForLanguage } from "./language";

describe("normalizeUiLanguage", () => {
  it.each([
    [undefined, "en"],
    [null, "en"],
    ["", "en"],
    ["auto", "en"],
    ["en_US@euro", "en"],
    ["C.UTF-8", "en"],
    ["fr-FR", "en"],
    ["zh_TW.UTF-8", "zh-TW"],
    ["zh-Hant-HK", "zh-TW"],
    ["zh-Hant", "zh-TW"],
    ["zh-hans-CN", "zh-CN"],
    ["zh-HK", "zh-TW"],
    ["zh_MO", "zh-TW"],
    ["ZH", "zh-CN"],
    ["zh-SG", "zh-CN"],
    ["zh-Latn-SG", "zh-CN"],
    ["zh-yue-hk", "zh-TW"],
    ["  zh-cn.GB2312 ", "zh-CN"],
    ["zhx", "en"],
  ])("%j gives %s", (input, expected) => {
    expect(normalizeUiLanguage(input as string | null | undefined)).toBe(expected);
  });
});

describe("the other language rules", () => {
  it.each([
    ["zh-TW", "zh-TW"],
    ["zh-CN", "zh-CN"],
    ["en", "en-US"],
    ["ja", "en-US"],
  ])("the speech locale of %s is %s", (lang, locale) => {
    expect(speechLocaleForLanguage(lang)).toBe(locale);
  });

  it.each([
    [undefined, "en"],
    [{ languages: ["zh-Hant-TW", "en"], language: "en" }, "zh-TW"],
    [{ languages: [], language: "zh-SG" }, "zh-CN"],
    [{}, "en"],
  ])("the browser language of %j is %s", (nav, expected) => {
    expect(browserUiLanguage(nav as never)).toBe(expected);
  });

  it.each([
    ["HTTP 409 Conflict", true],
    ["Direct bind request failed: DEVICE_ALREADY_BOUND", true],
    ["already_bound", true],
    ["Already bound to another account", true],
    ["already-bound", true],
    ["alreadybound", true],
    ["already  bound", false],
    ["bound already", false],
    [new Error("Clock already bound"), true],
  ])("%j is an already-bound error: %s", (error, expected) => {
    expect(isAlreadyBoundError(error)).toBe(expected);
  });
});
