import { describe, expect, it } from "vitest";
import { defaultSettings } from "../../state/defaults";
import { enableCloudSettings, promptedSettings } from "./onboarding";

const allOn = { tts: true, asr: true, realtime: true, fallback: true };

describe("the onboarding saves", () => {
  it.each([
    ["auto voice, Traditional Chinese", { cloud_tts_voice: "auto" }, allOn, "zh-TW", "zh-TW-HsiaoChenNeural", "kalvory_cloud"],
    ["empty voice, English", { cloud_tts_voice: "" }, allOn, "en", "aura-asteria-en", "kalvory_cloud"],
    ["own voice kept", { cloud_tts_voice: "my-voice" }, allOn, "zh-CN", "my-voice", "kalvory_cloud"],
    ["synthesis off keeps tts_mode, own voice", { cloud_tts_voice: "my-voice", tts_mode: "openai" }, { ...allOn, tts: false }, "en", "my-voice", "openai"],
    ["synthesis off, no own voice: the recommended one", { cloud_tts_voice: "", tts_mode: "macos" }, { ...allOn, tts: false }, "zh-CN", "zh-CN-XiaoxiaoNeural", "macos"],
    ["synthesis off, auto voice stays auto", { cloud_tts_voice: "auto", tts_mode: "macos" }, { ...allOn, tts: false }, "en", "auto", "macos"],
  ])("%s", (_name, over, sw, lang, voice, ttsMode) => {
    const saved = enableCloudSettings({ ...defaultSettings, ...over }, sw, lang);
    expect(saved.cloud_tts_voice).toBe(voice);
    expect(saved.tts_mode).toBe(ttsMode);
    expect(saved.cloud_onboarding_prompted).toBe(true);
  });

  it("writes the switches as they stand", () => {
    const saved = enableCloudSettings({ ...defaultSettings }, { tts: true, asr: false, realtime: false, fallback: false }, "en");
    expect(saved).toMatchObject({ asr_mode: "macos", realtime_voice_enabled: false, cloud_fallback_to_local: false });
  });

  it("keep local changes only the prompted flag", () => {
    expect(promptedSettings({ ...defaultSettings })).toEqual({ ...defaultSettings, cloud_onboarding_prompted: true });
  });
});
