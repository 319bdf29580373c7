import { describe, expect, it } from "vitest";
import { defaultDeviceConfig, defaultSettings } from "../../state/defaults";
import type { DeviceConfigV1 } from "../../state/records";
import { buildTextTables, textTables } from "../../texts";
import { chimeTones } from "./desktopChime";
import { speechStatusLabel, targetApps } from "./SpeechPanel";
import { auditionVolume, sceneModeText, voiceSource } from "./voiceSource";

const t = textTables.en;
const config = (audio: Partial<DeviceConfigV1["audio"]>): DeviceConfigV1 => {
  const base = defaultDeviceConfig as DeviceConfigV1;
  return { ...base, audio: { ...base.audio, ...audio } };
};

describe("the voice source shown and auditioned", () => {
  it.each([
    ["cloned is cloud-like whatever the engine", { sound_mode: "cloned", voice_engine: "system", tts_voice_id: "" }, {}, true, "auto", t.ucSoundModeCloned],
    ["a system engine speaks the configured system voice", { sound_mode: "human", voice_engine: "system", system_voice_name: "en-us" }, {}, false, "en-us", `${t.ucSoundModeHuman} · ${t.ucVoiceEngineSystem}`],
    ["no engine follows the cloud speaking mode", { sound_mode: "", voice_engine: "", tts_voice_id: "" }, { tts_mode: "kalvory_cloud", cloud_tts_voice: "nova" }, true, "nova", `${t.ucSoundModeHuman} · ${t.ucVoiceEngineCloud}`],
    ["mechanical keeps the system voice", { sound_mode: "mechanical", voice_engine: "", system_voice_name: "" }, { tts_mode: "system", tts_voice: "" }, false, "builtin:warm_female", t.ucSoundModeMech],
  ] as [string, Partial<DeviceConfigV1["audio"]>, object, boolean, string, string][])("%s", (_n, audio, settings, cloudLike, voice, mode) => {
    const source = voiceSource(config(audio), { ...defaultSettings, ...settings }, t);
    expect([source.cloudLike, source.voice, source.modeText]).toEqual([cloudLike, voice, mode]);
  });

  it("names scene modes and picks the audition level", () => {
    expect(["smart", "off", "custom_x", "", undefined].map((m) => sceneModeText(m, t))).toEqual([t.ucSceneModeSmart, t.ucSceneModeOff, "custom_x", "—", "—"]);
    expect(auditionVolume(config({ muted: true, volume_pct: 70 }), null)).toBe(0);
    expect(auditionVolume(config({ muted: false, volume_pct: 70 }), null)).toBe(70);
    expect(auditionVolume(null, null)).toBe(80);
  });

  it("offers the target apps of the platform", () => {
    expect(targetApps(true, t).map((o) => o.value)).not.toContain("iTerm2");
    expect(targetApps(false, t).find((o) => o.value === "Terminal")?.label).toBe("macOS Terminal");
    expect(speechStatusLabel(false, t, { authorized: true, auth_status: "authorized" })).toBe("macOS Speech: authorized");
    expect(chimeTones("unknown")).toEqual(chimeTones("click"));
    expect(chimeTones("critical")).toHaveLength(4);
  });
});

describe("the speech panel's names on Linux", () => {
  it.each(["en", "zh-CN", "zh-TW"] as const)("come from the reworded tables (%s)", (lang) => {
    const linux = buildTextTables("Linux x86_64", "")[lang];
    const labels = [...targetApps(false, linux).map((o) => o.label), speechStatusLabel(false, linux, null)];
    for (const label of labels) expect(label).not.toMatch(/macOS/);
  });
});
