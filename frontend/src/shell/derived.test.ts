import { describe, expect, it } from "vitest";
import { modelProfile } from "../catalogues/deviceModels";
import { defaultSettings } from "../state/defaults";
import type { CloudAccountState } from "../state/records";
import { textTables } from "../texts";
import {
  activeAvatarId,
  applySwitcherChoice,
  climateLine,
  cloudUserLabel,
  companionName,
  connectionKey,
  creditsOf,
  guardView,
  isSignedIn,
  languageChoice,
  switcherGroups,
  switcherValue,
  themeFromStored,
  voiceFallbackNote,
} from "./derived";

const account = (devices: CloudAccountState["devices"], extra: Partial<CloudAccountState> = {}): CloudAccountState => ({
  logged_in: true,
  devices,
  ...extra,
});

describe("the language select", () => {
  it.each([
    ["en to zh-TW, speech locale following English", "zh-TW", "en", "en-US", "zh-TW"],
    ["en to zh-TW, the user's own speech locale", "zh-TW", "en", "ja-JP", "ja-JP"],
    ["empty speech locale", "zh-CN", "en", "", "zh-CN"],
    ["auto speech locale", "en", "zh-CN", "auto", "en-US"],
    ["a locale name as choice", "zh_Hant_HK", "zh-CN", "zh-CN", "zh-TW"],
  ])("%s", (_n, choice, current, asr, savedAsr) => {
    const out = languageChoice(choice, current as never, asr);
    expect(out.asr_locale).toBe(savedAsr);
  });
});

describe("connection and companion", () => {
  it.each([
    [{ connected: true, via: "usb+http" }, "connUsbWifi"],
    [{ connected: true, via: "http" }, "connWifi"],
    [{ connected: true, via: "usb" }, "connUsb"],
    [{ connected: true, via: "none" }, "connUsb"],
    [{ connected: false, via: "usb" }, "offline"],
    [{}, "offline"],
  ])("%j reads %s", (snapshot, key) => {
    expect(connectionKey(snapshot)).toBe(key);
  });

  const roles = { active_avatar_id: "deva", active_local_role_id: "r1", local_roles: [{ id: "r1", name: "Ada" }] };
  it.each([
    ["the local role for deva", {}, roles, "Ada"],
    ["the clock's name", { avatar_name: " Bolt " }, { active_avatar_id: "duck" }, "Bolt"],
    ["the profile's nickname", {}, { active_avatar_id: "fox", profiles: [{ id: "fox", nickname: "Ember" }] }, "Ember"],
    ["the persona's name in the interface language", {}, { active_avatar_id: "panda", profiles: [] }, "糯米團"],
    ["the clock's avatar picks the persona", { avatar_id: "neko" }, { active_avatar_id: "duck" }, "奈奈喵"],
  ])("%s", (_n, snapshot, characters, name) => {
    expect(companionName(snapshot, characters, "zh-TW")).toBe(name);
  });

  it("takes the clock's avatar, else the characters', else deva", () => {
    expect(activeAvatarId({ avatar_id: " fox " }, { active_avatar_id: "duck" })).toBe("fox");
    expect(activeAvatarId({ avatar_id: "" }, { active_avatar_id: "duck" })).toBe("duck");
    expect(activeAvatarId({}, {})).toBe("deva");
  });

  it("shows the climate or the model's short code", () => {
    expect(climateLine({ env_valid: true, temp_c: 22.46, rh_pct: 40.6 }, modelProfile("rz-40"))).toBe("22.5°C · 41%");
    expect(climateLine({ env_valid: false, temp_c: 22 }, modelProfile("rz-52"))).toBe("RZ-52");
  });
});

describe("cloud values", () => {
  const t = textTables.en;
  it("signs in by account or by a stored token", () => {
    expect(isSignedIn(null, { cloud_api_token: "  " })).toBe(false);
    expect(isSignedIn(null, { cloud_api_token: "tok" })).toBe(true);
    expect(isSignedIn({ logged_in: true }, { cloud_api_token: "" })).toBe(true);
  });

  it.each([
    [account([], { credits: { balance: 12 }, user: { credits_balance: 5 } }), 3, 12],
    [account([], { user: { credits_balance: 5 } }), 3, 5],
    [null, 3, 3],
  ])("credits of %j with a stored 3 are %i", (acc, stored, credits) => {
    expect(creditsOf(acc, { cloud_credits_balance: stored })).toBe(credits);
  });

  it("labels the user by the first name or address it has", () => {
    const s = { ...defaultSettings, cloud_user_name: "", cloud_user_email: "me@example.test" };
    expect(cloudUserLabel(account([], { user: { display_name: "Kai", email: "k@x" } }), s, t)).toBe("Kai");
    expect(cloudUserLabel(account([], { user: { email: "k@x" } }), { ...s, cloud_user_name: "Stored" }, t)).toBe("Stored");
    expect(cloudUserLabel(null, s, t)).toBe("me@example.test");
    expect(cloudUserLabel(null, { ...s, cloud_user_email: "" }, t)).toBe(t.cloudConnectedFallback);
  });
});

describe("the device switcher", () => {
  const acc = account([
    { id: "d1", sku: "RZ_52", nickname: "Desk", online: true },
    { id: "d2", device_mac: "aa:bb", online: false },
  ]);
  it.each([
    [{ active_cloud_device_id: "d1", active_device_sku: "rz-40" }, acc, "cloud:d1:rz-52"],
    [{ active_cloud_device_id: "gone", active_device_sku: "sentry" }, acc, "sku:desk-sentry-bot"],
    [{ active_cloud_device_id: "d1", active_device_sku: "qtm20" }, null, "sku:qtm-20"],
  ])("settings %j show %s", (over, acc2, value) => {
    expect(switcherValue({ ...defaultSettings, ...over }, acc2)).toBe(value);
  });

  it("labels cloud devices and local models", () => {
    const groups = switcherGroups(acc, { connected: true }, "en");
    expect(groups.cloud).toEqual([
      { value: "cloud:d1:rz-52", label: "🟢 Desk (RZ-52)" },
      { value: "cloud:d2:rz-40", label: "⚪ aa:bb (RZ-40)" },
    ]);
    expect(groups.local[0]).toEqual({ value: "sku:rz-40", label: "🔌 Kalvory R4 (All Firmware)" });
    expect(groups.local.map((o) => o.value)).toEqual(["sku:rz-40", "sku:rz-52", "sku:desk-sentry-bot", "sku:rz-63", "sku:qtm-20"]);
    expect(switcherGroups(null, { connected: false }, "en").cloud).toBeNull();
  });

  it.each([
    ["cloud:d1:rz-52", "d1", "rz-52"],
    ["cloud:d9", "d9", "rz-40"],
    ["sku:desk-sentry-bot", "", "desk-sentry-bot"],
    ["rz63", "", "rz-63"],
  ])("choosing %s saves %j and %s", (value, cloudId, sku) => {
    const next = applySwitcherChoice({ ...defaultSettings, active_cloud_device_id: "old" }, value);
    expect(next.active_cloud_device_id).toBe(cloudId);
    expect(next.active_device_sku).toBe(sku);
  });
});

describe("view guard, theme, fallback note", () => {
  it.each([
    ["voice", "rz-40", "characters"],
    ["workshop", "rz-40", "workshop"],
    ["workshop", "desk-sentry-bot", "home"],
    ["settings", "rz-52", "settings"],
    ["nowhere", "rz-40", "home"],
  ])("%s with %s shows %s", (view, sku, shown) => {
    expect(guardView(view, modelProfile(sku))).toBe(shown);
  });

  it.each([
    ["dark", "dark"],
    ["light", "light"],
    ["Dark", "light"],
    [null, "light"],
    ["sepia", "light"],
  ])("a stored %j gives %s", (stored, theme) => {
    expect(themeFromStored(stored)).toBe(theme);
  });

  it.each([
    [{ kind: "tts", voice: "espeak-ng (Voice: en)" }, "espeak-ng (Voice: en)"],
    [{ kind: "asr", engine: "pocketsphinx" }, "pocketsphinx"],
    [{ kind: "asr" }, "macos-fallback"],
  ])("the fallback event %j notes %s", (payload, note) => {
    expect(voiceFallbackNote(payload)).toBe(note);
  });
});
