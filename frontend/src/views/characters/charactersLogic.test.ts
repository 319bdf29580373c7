import { describe, expect, it } from "vitest";
import { defaultCharacters, defaultDeviceConfig } from "../../state/defaults";
import type { CharacterStore, DeviceConfigV1 } from "../../state/records";
import { textTables } from "../../texts";
import {
  activeCharacter,
  activeLocalRole,
  choosePlan,
  compatibleModels,
  customNameFor,
  isImageFile,
  personaArgs,
  profileOf,
  rleSizeText,
  setLanguageName,
  skillsOf,
  toggleSkill,
  voiceSummary,
} from "./charactersLogic";

const t = textTables.en;
const config = structuredClone(defaultDeviceConfig) as DeviceConfigV1;
const store = structuredClone(defaultCharacters) as CharacterStore;

describe("active character", () => {
  it.each([
    ["the store's choice first, through the id rule", { active_avatar_id: "pixel_duck" }, "fox", "neko", "duck"],
    ["then the configuration", { active_avatar_id: "" }, "fox", "neko", "fox"],
    ["then the snapshot", { active_avatar_id: " " }, "", "neko", "neko"],
    ["else deva", { active_avatar_id: "" }, "", "", "deva"],
    ["custom stays custom", { active_avatar_id: "custom" }, "", "", "custom"],
  ])("%s", (_name, s, avatar, snap, expected) => {
    expect(activeCharacter(s, { persona: { ...config.persona, avatar_id: avatar } }, { avatar_id: snap })).toBe(expected);
  });

  it("names a local role only while deva is active", () => {
    const roles = { local_roles: [{ id: "r1", name: "Reviewer" }], active_local_role_id: "r1" };
    expect(activeLocalRole({ ...roles, active_avatar_id: "deva" })?.name).toBe("Reviewer");
    expect(activeLocalRole({ ...roles, active_avatar_id: "fox" })).toBeNull();
    expect(activeLocalRole({ ...roles, active_avatar_id: "deva", active_local_role_id: "gone" })).toBeNull();
  });
});

describe("names sent to the clock", () => {
  it.each([
    ["the character's own name is stored empty", "Deva", "deva", "en", ""],
    ["its own name in the clock's language too", "星诺", "deva", "zh-CN", ""],
    ["another name is kept, trimmed", "  Sparky ", "deva", "en", "Sparky"],
    ["a 60-character name is cut to 47", "n".repeat(60), "fox", "en", "n".repeat(47)],
    ["cut by code points", "🦊".repeat(50), "fox", "en", "🦊".repeat(47)],
    ["custom's default name is stored empty", "My Buddy", "custom", "en", ""],
  ])("%s", (_name, nickname, id, uiLang, stored) => {
    expect(customNameFor(nickname, id, uiLang, t)).toBe(stored);
  });

  it("removes a cleared language override instead of storing an empty text", () => {
    const named = setLanguageName(config, "ja", "ノヴァちゃん");
    expect(named.persona.custom_names).toMatchObject({ ja: "ノヴァちゃん" });
    expect("ja" in setLanguageName(named, "ja", "  ").persona.custom_names).toBe(false);
  });
});

describe("skills", () => {
  it.each([
    ["no skill list: all six, every model", {}, 6, ["rz-40", "rz-52", "desk-sentry-bot", "rz-63", "qtm-20"]],
    ["alarm and pomodoro only", { skills: ["alarm_pomodoro"] }, 1, ["rz-40", "rz-52", "desk-sentry-bot"]],
    ["an empty list: none, the two base models", { skills: [] }, 0, ["rz-40", "rz-52"]],
    ["unknown skills are dropped", { skills: ["juggling", "memo_intercom"] }, 1, ["rz-40", "rz-52", "qtm-20"]],
  ])("%s", (_name, profile, count, models) => {
    const skills = skillsOf(profile);
    expect(skills).toHaveLength(count);
    expect(compatibleModels(skills)).toEqual(models);
  });

  it("toggles a skill keeping the catalogue order", () => {
    expect(toggleSkill({}, "terminal_dispatch")).not.toContain("terminal_dispatch");
    expect(toggleSkill({ skills: ["smart_desk_iot"] }, "ai_summary_confirm")).toEqual(["ai_summary_confirm", "smart_desk_iot"]);
  });
});

describe("voice summary", () => {
  it.each([
    ["mechanical", { sound_mode: "mechanical" }, `${t.ucSoundModeMech} (0 TTS)`],
    ["cloned without id", { sound_mode: "cloned", tts_voice_id: "" }, `${t.ucSoundModeCloned} · vc_*`],
    ["a vc_ voice counts as cloned", { sound_mode: "tts", voice_engine: "cloud", tts_voice_id: "vc_42" }, `${t.ucSoundModeCloned} · vc_42`],
    ["cloud", { voice_engine: "cloud", tts_voice_id: "" }, `${t.ucVoiceEngineCloud} · Auto`],
    ["system voice", { voice_engine: "system", system_voice_name: "Kyoko" }, `${t.ucVoiceEngineSystem} · Kyoko`],
    ["system, by the voice language", { voice_engine: "system", voice_lang: "de" }, `${t.ucVoiceEngineSystem} · Anna`],
    ["a built-in voice by its name", { voice_engine: "system", system_voice_name: "builtin:warm_female" }, `${t.ucVoiceEngineSystem} · ${t.ucBuiltinWarmFemaleTitle} (${t.ucBuiltinWarmFemaleSub})`],
    ["a bare built-in name", { voice_engine: "system", system_voice_name: "deep_male" }, `${t.ucVoiceEngineSystem} · ${t.ucBuiltinDeepMaleTitle} (${t.ucBuiltinDeepMaleSub})`],
  ])("%s", (_name, audio, text) => {
    expect(voiceSummary(audio, t)).toBe(text);
  });
});

describe("choosing a character", () => {
  it("makes it active in the store and the persona, and pushes its profile with the agent roles", () => {
    const own = { ...store, role_codex: "fox", profiles: [{ id: "fox", nickname: "Sly", greeting: "Hey", tts_voice: "", tts_rate: 200 }] };
    const plan = choosePlan(own, config, "fox", "en", t);
    expect(plan.store.active_avatar_id).toBe("fox");
    expect(plan.config.persona).toMatchObject({ avatar_id: "fox", custom_name: "Sly" });
    expect(plan.persona).toMatchObject({ avatarId: "fox", nickname: "Sly", greeting: "Hey", ttsVoice: "auto", ttsRate: 200, roleCodex: "fox" });
    expect(plan.persona.skills).toHaveLength(6);
    const fresh = choosePlan({ ...store, profiles: [] }, config, "panda", "en", t);
    expect(fresh.config.persona.custom_name).toBe("");
    expect(fresh.persona.nickname).toBe(profileOf({}, "panda", "en", t).nickname);
  });

  it("sends empty binding values as null when asked", () => {
    const args = personaArgs("deva", profileOf({}, "deva", "en", t), { role_claude: "", role_codex: "duck", role_antigravity: "" }, true);
    expect([args.roleClaude, args.roleCodex, args.roleAntigravity, args.systemPrompt]).toEqual([null, "duck", null, null]);
  });
});

describe("custom avatar", () => {
  it("takes image files only and shows the packed size", () => {
    expect(isImageFile({ type: "image/webp" })).toBe(true);
    expect(isImageFile({ type: "text/plain" })).toBe(false);
    expect(isImageFile({ type: "" })).toBe(false);
    expect(rleSizeText(2560)).toBe("88×88 · 2.5 KB");
  });
});
