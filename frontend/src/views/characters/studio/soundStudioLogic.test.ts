import { afterEach, describe, expect, it, vi } from "vitest";
import { normalizeStudioCatalog } from "../../../cloud/studio";
import { defaultDeviceConfig } from "../../../state/defaults";
import { textTables } from "../../../texts";
import {
  audioEdit,
  cloudCreditBadge,
  cloudVoiceGroups,
  derivedFlags,
  effectiveProvider,
  enginePatch,
  lastValueSender,
  localModelStatusLine,
  mechanicalSwitch,
  sceneButtons,
  scenePreviewText,
  smartAvailable,
  studioSaveDocument,
  voiceBlocked,
  voiceLanguage,
  voiceUnavailableText,
  volumePatch,
  type Audio,
  type StudioConfig,
} from "./soundStudioLogic";

const t = textTables.en;
const config = (audio: Partial<Audio> = {}, extra: Partial<StudioConfig> = {}): StudioConfig => ({
  ...defaultDeviceConfig,
  ...extra,
  audio: { ...defaultDeviceConfig.audio, ...audio },
});

// A small cloud catalogue: an enabled and a disabled TTS provider, voices of both, a voice whose
// provider is only a fallback, and one clone.
const catalog = normalizeStudioCatalog({
  voices: [
    { id: "auto", label: "Auto" },
    { id: "el-rachel", label: "Rachel", locale: "en-US", provider_id: "elevenlabs", vendor_code: "elevenlabs", credits_cost: 3 },
    { id: "az-xiao", label: "Xiaoxiao", locale: "zh-CN", provider_id: "azure", vendor_code: "azure" },
    { id: "el-fallback", label: "Adam", locale: "en-US", provider_id: "elevenlabs", vendor_code: "elevenlabs", provider_enabled: false, available: true },
    { id: "az-off", label: "Yunxi", locale: "zh-CN", provider_id: "azure", vendor_code: "azure", available: false },
  ],
  cloned_voices: [{ id: "vc_me", label: "Me", locale: "en-US", provider_id: "fish" }],
  studio_capabilities: {
    tts: {
      providers: [
        { id: "elevenlabs", name: "ElevenLabs", enabled: true, credits_cost: 3 },
        { id: "azure", name: "Azure", enabled: false },
      ],
    },
  },
});

describe("derived flags", () => {
  it.each([
    [{ on_done_mode: "off" }, false, false],
    [{ sound_mode: "mechanical", on_done_mode: "phrase" }, true, false],
    [{ sound_mode: "mechanical", signature_sound: "none" }, false, false],
    [{ on_done_mode: "chime" }, true, false],
    [{ on_done_mode: "phrase", chime_before_voice: true }, true, true],
    [{ on_done_mode: "phrase", chime_before_voice: false }, false, true],
    [{ on_done_mode: "phrase", signature_sound: "none" }, false, true],
    [{ on_done_mode: "smart", chime_before_voice: true }, true, false],
    [{ on_done_mode: "content", chime_before_voice: false }, false, false],
  ] as [Partial<Audio>, boolean, boolean][])("%j", (audio, signature, voice) => {
    expect(derivedFlags({ ...defaultDeviceConfig.audio, ...audio })).toEqual({
      play_signature_on_done: signature,
      play_poetic_voice_on_done: voice,
    });
  });
});

describe("the audio edit step", () => {
  const withClip = config({}, { imported_chime: "AAAA" });
  it.each([
    ["a new note list with the same notes", { custom_signature_notes: [523, 659, 784, 988] }, null],
    ["another timbre", { custom_signature_timbre: "marimba" }, null],
    ["the same timbre", { custom_signature_timbre: "bell" }, "AAAA"],
    ["another tempo", { custom_signature_tempo_ms: 100 }, null],
    ["the same tempo", { custom_signature_tempo_ms: 95 }, "AAAA"],
    ["the volume", { volume_pct: 10 }, "AAAA"],
  ] as [string, Partial<Audio>, string | null][])("%s leaves the imported chime %s", (_, patch, clip) => {
    expect(audioEdit(withClip, patch).imported_chime).toBe(clip);
  });

  it("importing a clip sets custom without touching the notes, and the flags follow every edit", () => {
    const next = audioEdit(config({ signature_sound: "zen_bowl" }), { signature_sound: "custom" }, { imported_chime: "BBBB" });
    expect(next.imported_chime).toBe("BBBB");
    expect(next.audio.custom_signature_notes).toEqual([523, 659, 784, 988]);
    expect(audioEdit(config(), { on_done_mode: "off" }).audio.play_poetic_voice_on_done).toBe(false);
  });

  it.each([
    [false, 60, { volume_pct: 60, muted: false }],
    [true, 60, { volume_pct: 60, muted: false }],
    [true, 0, { volume_pct: 0, muted: true }],
    [false, 0, { volume_pct: 0, muted: false }],
    [false, 140, { volume_pct: 100, muted: false }],
  ])("muted %s, slider at %d", (muted, value, patch) => {
    expect(volumePatch({ ...defaultDeviceConfig.audio, muted }, value)).toEqual(patch);
  });
});

describe("voice source", () => {
  it("turning mechanical on and off restores the mode it replaced, else guesses from the voice", () => {
    const cloned = { ...defaultDeviceConfig.audio, sound_mode: "cloned", voice_engine: "cloud", tts_voice_id: "vc_me" };
    const on = mechanicalSwitch(cloned, true, null);
    expect(on).toEqual({ patch: { sound_mode: "mechanical" }, remembered: "cloned" });
    const mech = { ...cloned, ...on.patch };
    expect(mechanicalSwitch(mech, false, on.remembered).patch).toEqual({ sound_mode: "cloned" });
    expect(mechanicalSwitch(mech, false, null).patch).toEqual({ sound_mode: "cloned" });
    expect(mechanicalSwitch({ ...mech, tts_voice_id: "el-rachel" }, false, null).patch).toEqual({ sound_mode: "human" });
  });

  it("the cloud engine drops a cloned voice, the cloned engine keeps it", () => {
    const audio = { ...defaultDeviceConfig.audio, sound_mode: "cloned", voice_engine: "cloud", tts_voice_id: "vc_me", tts_provider_id: "fish" };
    expect(enginePatch(audio, "cloud")).toEqual({ sound_mode: "human", voice_engine: "cloud", tts_voice_id: "", tts_provider_id: "" });
    expect(enginePatch(audio, "cloned")).toEqual({ sound_mode: "cloned", voice_engine: "cloud" });
    expect(enginePatch({ ...audio, tts_voice_id: "el-rachel" }, "cloud")).toEqual({ sound_mode: "human", voice_engine: "cloud" });
  });

  it.each([
    ["follow_ui", "zh-TW", "zh-TW"],
    ["", "ja", "ja"],
    ["fr", "zh-CN", "fr"],
  ])("voice language %s with the clock in %s", (voiceLang, uiLang, expected) => {
    expect(voiceLanguage({ ...config({ voice_lang: voiceLang }), system: { ...defaultDeviceConfig.system, ui_lang: uiLang } })).toBe(expected);
  });
});

describe("cloud voices", () => {
  it.each([
    ["el-rachel", "other", "elevenlabs"],
    ["vc_me", "", "fish"],
    ["not-listed", "azure", "azure"],
    ["", "elevenlabs", "elevenlabs"],
  ])("voice %s with stored provider %s uses %s", (voice, stored, expected) => {
    expect(effectiveProvider({ ...defaultDeviceConfig.audio, tts_voice_id: voice, tts_provider_id: stored }, catalog)).toBe(expected);
  });

  it("groups the non-cloned voices by vendor in order of first appearance, without auto", () => {
    expect(cloudVoiceGroups(catalog).map((g) => [g.code, g.voices.map((v) => v.id)])).toEqual([
      ["elevenlabs", ["el-rachel", "el-fallback"]],
      ["azure", ["az-xiao", "az-off"]],
    ]);
  });

  it.each([
    ["el-rachel", ""],
    ["el-fallback", t.ucCloudVoiceFallbackOnly],
    ["az-off", t.ucCloudVoiceUnavailable],
    ["az-xiao", t.ucCloudVoiceUnavailable],
  ])("%s is offered with %j", (id, text) => {
    const voice = catalog.voices.find((v) => v.id === id)!;
    expect(voiceUnavailableText(voice, catalog, t)).toBe(text);
    expect(voiceBlocked({ ...defaultDeviceConfig.audio, tts_voice_id: id }, catalog, t)).toBe(text !== "");
  });

  it.each([
    ["el-rachel", "", `TTS · 3 ${t.ucCloudCreditsBadge}`],
    ["", "", `TTS ~2 ${t.ucCloudCreditsBadge}`],
    ["", "azure", "TTS"],
  ])("credit badge of %j with provider %j", (voice, provider, badge) => {
    expect(cloudCreditBadge({ ...defaultDeviceConfig.audio, tts_voice_id: voice, tts_provider_id: provider }, catalog, t)).toBe(badge);
  });

  it("a save sends the studio's audio and chime with the chosen voice's provider, the rest as the shell has it", () => {
    const working = config({ tts_voice_id: "el-rachel", tts_provider_id: "stale", volume_pct: 20 }, { imported_chime: null, signature_adpcm_bytes: 900 });
    const shell = { ...config(), system: { ...defaultDeviceConfig.system, brightness_pct: 30 } };
    const sent = studioSaveDocument(working, shell, catalog);
    expect(sent.audio).toMatchObject({ tts_provider_id: "elevenlabs", volume_pct: 20 });
    expect(sent.system.brightness_pct).toBe(30);
    expect(sent.imported_chime).toBeNull();
    expect(sent.signature_adpcm_bytes).toBe(900);
  });
});

describe("scenes", () => {
  const active = (mode: string, mechanical: boolean, smart: boolean) =>
    sceneButtons(mode, mechanical, smart).map((b) => `${b.mode}${b.active ? "*" : ""}${b.disabled ? "-" : ""}`).join(" ");
  it.each([
    ["phrase", true, true, "smart- phrase- chime* off"],
    ["off", true, true, "smart- phrase- chime off*"],
    ["smart", false, false, "smart*- phrase chime off"],
    ["content", false, true, "smart phrase chime off"],
  ])("mode %s, mechanical %s, smart %s", (mode, mechanical, smart, expected) => {
    expect(active(mode, mechanical, smart)).toBe(expected);
  });

  it("smart needs a ready local model with the local service, else the cloud model", () => {
    expect(smartAvailable("local", { status: "test_failed" }, true)).toBe(false);
    expect(smartAvailable("local", { status: "ready" }, false)).toBe(true);
    expect(smartAvailable("kalvory", null, true)).toBe(true);
    expect(localModelStatusLine({ status: "test_failed" }, t)).toBe("Model did not reply");
    expect(localModelStatusLine({ status: "ready", model: "qwen" }, t)).toBe(`${t.localModelReady} · qwen`);
    expect(localModelStatusLine(null, t)).toBe(t.localModelChecking);
  });

  it.each([
    [{ mode_applied: "phrase", voice_used: "Samantha", played_on_clock: true }, "phrase · Samantha · clock", true],
    [{ mode_applied: "chime", chime_used: "zen_bowl", played_on_mac: true }, "chime · zen_bowl · mac", false],
    [{ mode_applied: "off" }, "off · off", false],
  ])("preview answer %j", (answer, line, voiceUsed) => {
    expect(scenePreviewText(answer)).toEqual({ line, voiceUsed });
  });
});

describe("the volume send", () => {
  afterEach(() => vi.useRealTimers());
  it("sends only the last value of a drag, 250 ms after it, and nothing once cancelled", () => {
    vi.useFakeTimers();
    const sent: number[] = [];
    const sender = lastValueSender<number>(250, (v) => sent.push(v));
    for (let v = 10; v <= 60; v += 10) {
      sender.schedule(v);
      vi.advanceTimersByTime(100);
    }
    expect(sent).toEqual([]);
    vi.advanceTimersByTime(150);
    expect(sent).toEqual([60]);
    sender.schedule(5);
    sender.cancel();
    vi.advanceTimersByTime(1000);
    expect(sent).toEqual([60]);
  });
});
