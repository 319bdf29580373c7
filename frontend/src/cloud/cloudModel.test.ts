import { describe, expect, it } from "vitest";
import {
  accountName,
  applyProfileAnswer,
  cloudBalance,
  cloudVoiceOptions,
  editDeviceField,
  isAlreadyBoundError,
  isSignedIn,
  profileCommandArgs,
  seedDeviceEdits,
  signInMethods,
  usbClockPresent,
  voiceChoices,
  type CloudAccountState,
  type CloudDevice,
  type CloudSettingsView,
} from "./cloudModel";

const settings: CloudSettingsView = {
  cloud_api_token: "",
  cloud_user_email: "",
  cloud_user_name: "",
  cloud_credits_balance: 0,
  cloud_base_url: "",
};

const device = (over: Partial<CloudDevice> = {}): CloudDevice => ({
  id: "d1",
  device_mac: "aa:bb:cc:dd:ee:ff",
  sku: "rz-40-smart-clock",
  fw_variant: "",
  fw_version: "",
  nickname: "",
  avatar_id: "",
  system_prompt: "",
  tts_voice: "",
  language: "",
  online: false,
  last_seen_at: "",
  prompt_key: "system_prompt",
  voice_key: "tts_voice",
  lang_key: "language",
  ...over,
});

const signedOut: CloudAccountState = {
  logged_in: false,
  cloud_base_url: "https://c",
  providers: { email_password: true, email_otp: false, google_oauth: true, demo_login: true, demo_email: null },
  user: null,
  devices: [],
  credits: null,
};

describe("already-bound refusals", () => {
  it.each([
    ["HTTP 409 [X]: y", true],
    ["HTTP 400 [device_already_bound]: taken", true],
    ["Already bound", true],
    ["already_bound", true],
    ["ALREADY-BOUND", true],
    ["alreadybound", true],
    ["already  bound", false],
    ["HTTP 500: bound elsewhere", false],
  ])("%s", (text, expected) => expect(isAlreadyBoundError(text)).toBe(expected));
});

describe("account values", () => {
  it("counts a stored token as signed in even when the snapshot says otherwise", () => {
    expect(isSignedIn(signedOut, { ...settings, cloud_api_token: " t " })).toBe(true);
    expect(isSignedIn(signedOut, settings)).toBe(false);
    expect(isSignedIn(null, settings)).toBe(false);
  });

  it("falls back through the balance and name sources", () => {
    const withUser = { ...signedOut, user: { id: "", email: "a@x", display_name: "", credits_balance: 7 } };
    expect(cloudBalance({ ...withUser, credits: { balance: 3, asr_rate_desc: "", tts_rate_desc: "", total_earned: null, total_spent: null } }, settings)).toBe(3);
    expect(cloudBalance(withUser, settings)).toBe(7);
    expect(cloudBalance(null, { ...settings, cloud_credits_balance: 9 })).toBe(9);
    expect(accountName(withUser, { ...settings, cloud_user_name: "Stored" }, "Cloud Linked")).toBe("Stored");
    expect(accountName(withUser, settings, "Cloud Linked")).toBe("a@x");
    expect(accountName(null, settings, "Cloud Linked")).toBe("Cloud Linked");
  });

  it("offers e-mail, code and Google sign-in without a methods record, and no demo", () => {
    expect(signInMethods(null)).toEqual({
      email_password: true,
      email_otp: true,
      google_oauth: true,
      demo_login: false,
      demo_email: null,
    });
    expect(signInMethods(signedOut).email_otp).toBe(false);
  });

  it("binds only a clock on USB", () => {
    expect(usbClockPresent({ connected: true, via: "usb+http", usb_port: "/dev/ttyACM0" })).toBe(true);
    expect(usbClockPresent({ connected: true, via: "http", usb_port: "/dev/ttyACM0" })).toBe(false);
    expect(usbClockPresent({ connected: true, via: "usb", usb_port: "" })).toBe(false);
    expect(usbClockPresent({ connected: false, via: "usb", usb_port: "/dev/ttyACM0" })).toBe(false);
  });
});

describe("per-device edits", () => {
  it("seeds new devices and keeps the edits of known ones across re-reads", () => {
    const seeded = seedDeviceEdits({}, [device({ nickname: "", tts_voice: "alloy" })], "Desk Clock", "zh-TW");
    expect(seeded.d1).toEqual({ nickname: "Desk Clock", avatar_id: "deva", system_prompt: "", tts_voice: "alloy", language: "zh-TW" });
    const edited = editDeviceField(seeded, "d1", "nickname", "Mine", "zh-TW");
    const reread = seedDeviceEdits(edited, [device({ nickname: "Cloud name" }), device({ id: "d2" })], "Desk Clock", "en-US");
    expect(reread.d1.nickname).toBe("Mine");
    expect(reread.d2.language).toBe("en-US");
    expect(seedDeviceEdits(edited, [], "Desk Clock", "en-US")).toBe(edited);
    expect(editDeviceField({}, "new", "tts_voice", "v", "en-US").new).toEqual({
      nickname: "",
      avatar_id: "deva",
      system_prompt: "",
      tts_voice: "v",
      language: "en-US",
    });
  });

  it("sends an empty prompt as text and the cloud's own key names", () => {
    const d = device({ prompt_key: "persona", voice_key: "", lang_key: "lang" });
    expect(
      profileCommandArgs(d, { nickname: "  ", avatar_id: "duck", system_prompt: "", tts_voice: "", language: "ja-JP" }),
    ).toEqual({
      deviceId: "d1",
      nickname: null,
      avatarId: "duck",
      systemPrompt: "",
      ttsVoice: null,
      language: "ja-JP",
      promptKey: "persona",
      voiceKey: null,
      langKey: "lang",
    });
  });

  it("takes the answer's values, the prompt even when empty", () => {
    const edit = { nickname: "A", avatar_id: "duck", system_prompt: "old", tts_voice: "v", language: "en-US" };
    expect(applyProfileAnswer(edit, { nickname: "", system_prompt: "", tts_voice: "w" })).toEqual({
      ...edit,
      system_prompt: "",
      tts_voice: "w",
    });
    expect(applyProfileAnswer(edit, {}).system_prompt).toBe("old");
  });
});

describe("cloud voice choices", () => {
  it("puts auto first, then the catalogue, then the built-in voices, each id once", () => {
    const options = cloudVoiceOptions(
      { voices: [{ id: "en-US-GuyNeural", label: "Guy (cloud)" }, { id: "v1", label: "" }, { id: "v1", label: "dup" }, {}] },
      { cloudVoiceOptAuto: "Auto!", cloudVoiceOptGuy: "Guy · Warm" },
    );
    expect(options.slice(0, 3)).toEqual([
      { id: "auto", label: "Auto!", locale: "auto", providerId: "auto" },
      { id: "en-US-GuyNeural", label: "Guy · Warm", locale: "en-US", providerId: "auto" },
      { id: "v1", label: "v1", locale: "en-US", providerId: "auto" },
    ]);
    expect(options).toHaveLength(11);
    expect(options.filter((o) => o.id === "en-US-GuyNeural")).toHaveLength(1);
    expect(options.find((o) => o.id === "aura-asteria-en")?.providerId).toBe("deepgram");
    expect(cloudVoiceOptions(null, {})[0].label).toBe("Smart Multilingual (Auto)");
  });

  it("keeps a stored voice the options do not know", () => {
    const options = cloudVoiceOptions(null, {});
    expect(voiceChoices(options, "custom-voice").at(-1)?.id).toBe("custom-voice");
    expect(voiceChoices(options, "auto")).toBe(options);
  });
});
