import { describe, expect, it } from "vitest";
import { textTables } from "../texts";
import { clockLanguage, confirmationPhrase, notificationPhrase } from "./clockLanguages";
import { clockTalkLinkText } from "./clockTalk";
import { DEVICE_MODELS, modelId, modelProfile } from "./deviceModels";
import { persona, personaDisplayName, personaId, PERSONAS } from "./personas";
import { SKILL_IDS } from "./skills";
import { aiServiceLabel, builtinVoiceId, isBuiltinVoice, voiceDisplayName } from "./voices";

const t = textTables.en;

describe("model ids", () => {
  it.each([
    ["RZ_52", "rz-52"],
    ["bk7258", "rz-52"],
    ["Lumen-Nest-Hub", "qtm-20"],
    ["watch_bot", "desk-sentry-bot"],
    ["IR-Puck", "rz-63"],
    ["", "rz-40"],
    ["rz-99", "rz-40"],
    [undefined, "rz-40"],
  ])("%j is %s", (text, id) => {
    expect(modelId(text)).toBe(id);
  });

  it("gives every model its texts in three languages and only the main clock a workshop", () => {
    for (const m of DEVICE_MODELS) {
      for (const lang of ["en", "zh-CN", "zh-TW"] as const) {
        expect(m.texts[lang].name).not.toBe("");
        expect(m.texts[lang].badges).toHaveLength(4);
      }
      expect(m.capabilities.hasWorkshop).toBe(m.sku === "rz-40");
      expect(m.capabilities.hasLocalRealtimeMic).toBe(true);
    }
    expect(modelProfile("sentry").capabilities).toMatchObject({ hasAiSlots: true, hasRadarTracking: true, hasScreenMirror: false });
  });
});

describe("personas", () => {
  it.each([
    ["Robo_Bit", "bmo"],
    ["", "deva"],
    [" MOCHI_BUN ", "panda"],
    ["custom", "custom"],
    ["dragon", "deva"],
  ])("%j is %s", (text, id) => {
    expect(personaId(text)).toBe(id);
  });

  it("lays the language's texts over the row; custom uses Deva's row", () => {
    expect(persona("deva", "zh-CN")).toMatchObject({
      defaultNickname: "星诺",
      subtitle: "星际领航伙伴",
      defaultGreeting: "今天也要一起写出闪耀的代码哦 ✨",
      defaultVoice: "Tingting",
      accentColor: "#FF5500",
    });
    expect(persona("custom").id).toBe("deva");
    expect(persona("fox", "de_DE").defaultNickname).toBe("Sparky");
    expect(persona("neko", "ko").defaultVoice).toBe("Yuna");
    expect(PERSONAS.map((p) => p.id)).toEqual(["deva", "duck", "neko", "bmo", "fox", "panda"]);
  });

  it.each([
    ["duck", "zh-CN", " 小黄 ", { "zh-CN": " 鸭鸭 " }, "鸭鸭"],
    ["duck", "en", " Quacky ", { "zh-CN": "鸭鸭" }, "Quacky"],
    ["custom", "ja", "", {}, "カスタム"],
    ["custom", "zh-TW", "", null, "自訂角色"],
    ["panda", "zh-TW", "", {}, "糯米團"],
  ])("display name of %s in %s", (id, lang, name, names, shown) => {
    expect(personaDisplayName(id, lang, name, names)).toBe(shown);
  });
});

describe("clock languages and phrases", () => {
  it.each([
    ["zh_Hant_TW", "zh-TW"],
    ["ZH", "zh-CN"],
    ["pt-BR", "en"],
    ["follow_ui", "en"],
    ["de-AT", "de"],
    ["zh-hk", "zh-TW"],
  ])("%s is %s", (text, code) => {
    expect(clockLanguage(text)).toBe(code);
  });

  it("says the phrases of the clock language, English when unknown", () => {
    expect(confirmationPhrase("ja-JP")).toBe("確認をお願いします。ダイヤルを押してください。");
    expect(notificationPhrase("pt")).toBe("Heads up, there is a new workspace update.");
  });
});

describe("voices and labels", () => {
  it.each([
    ["", true],
    ["AUTO", true],
    ["builtin:anything", true],
    [" Deep_Male ", true],
    ["Microsoft Zira", false],
  ])("%j is built in: %s", (voice, builtIn) => {
    expect(isBuiltinVoice(voice)).toBe(builtIn);
  });

  it.each([
    ["Clear-Male", "builtin:clear_male"],
    ["builtin:bright-female", "builtin:bright_female"],
    ["deep_male", "builtin:deep_male"],
    ["auto", "builtin:warm_female"],
  ])("%s is %s", (voice, id) => {
    expect(builtinVoiceId(voice)).toBe(id);
  });

  it("names voices", () => {
    expect(voiceDisplayName("Clear-Male", t)).toBe("Clear Male (Andrew / Yunxi)");
    expect(voiceDisplayName(" Microsoft Zira ", t)).toBe("Microsoft Zira");
    expect(aiServiceLabel("local", t)).toBe(t.localModelTitle);
    expect(aiServiceLabel("openai", t)).toBe(t.aiOpenAi);
    expect(aiServiceLabel("anything", t)).toBe(t.aiKalvory);
  });

  it("has a title and description for every skill", () => {
    const texts = t as unknown as Record<string, string>;
    for (const id of SKILL_IDS) {
      expect(texts[`skill_${id}_title`]).toBeTruthy();
      expect(texts[`skill_${id}_desc`]).toBeTruthy();
    }
  });

  it.each([
    ["LAN turn ready", { connected: true, local_talk_seq: 3, local_talk_turn_transport: "lan", local_talk_transport: "usb", local_talk_lan_ready: true }, "clockTalkLanReady"],
    ["USB port present", { connected: true, via: "usb+http", usb_port: "/dev/ttyACM0" }, "clockTalkUsbReady"],
    ["LAN ready only", { connected: true, via: "http", local_talk_lan_ready: true }, "clockTalkLanReady"],
    ["offline", { connected: false, local_talk_lan_ready: true }, "clockTalkLinkNeeded"],
    ["connected without a link", { connected: true, via: "http" }, "clockTalkLinkNeeded"],
    ["LAN configured and ready", { connected: true, usb_port: "", local_talk_transport: "lan", local_talk_lan_ready: true }, "clockTalkLanReady"],
    ["USB link over USB alone", { connected: true, via: "usb", local_talk_transport: "usb", usb_port: "/dev/ttyACM0" }, "clockTalkUsbReady"],
    ["a turn's transport counts only while the turn runs", { connected: true, local_talk_transport: "usb", local_talk_turn_transport: "lan", local_talk_lan_ready: true, usb_port: "/dev/ttyACM0" }, "clockTalkLanReady"],
    ["USB configured, LAN ready", { connected: true, usb_port: "", local_talk_transport: "usb", local_talk_lan_ready: true }, "clockTalkLanReady"],
    ["USB configured without a port", { connected: true, usb_port: "", local_talk_transport: "usb" }, "clockTalkLinkNeeded"],
    ["connected over USB while the configured talk link is LAN", { connected: true, via: "usb", usb_port: "/dev/ttyACM0", local_talk_transport: "lan" }, "clockTalkUsbReady"],
  ])("talk link: %s", (_n, snapshot, key) => {
    expect(clockTalkLinkText(snapshot, t)).toBe(t[key as "clockTalkLanReady"]);
  });
});
