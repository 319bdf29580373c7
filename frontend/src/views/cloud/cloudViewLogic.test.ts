import { describe, expect, it } from "vitest";
import { textTables } from "../../texts";
import {
  bindSeed,
  boundHere,
  companionName,
  connectedHere,
  companionOptions,
  deviceCompanionId,
  firmwareBadge,
  formatCount,
  macToast,
  voiceSummary,
  withStoredChoice,
} from "./cloudViewLogic";

const en = textTables.en;

describe("bind form seed", () => {
  const store = { active_avatar_id: "neko", profiles: [{ id: "neko", nickname: " Whiskers " }, { id: "fox" }] };
  it.each([
    ["the clock's companion and name win", { avatar_id: "fox", avatar_name: "Ember" }, "en", { avatar: "fox", nickname: "Ember" }],
    ["the active companion's own nickname", { avatar_id: "", avatar_name: "" }, "en", { avatar: "neko", nickname: "Whiskers" }],
    ["the persona's name in the interface language", { avatar_id: "fox", avatar_name: "" }, "zh-CN", { avatar: "fox", nickname: "暖焰狐" }],
  ])("%s", (_name, snapshot, lang, expected) => {
    expect(bindSeed(snapshot, store, lang)).toEqual(expected);
  });

  it("falls back to Deva without any companion", () => {
    expect(bindSeed({ avatar_id: "", avatar_name: "" }, { active_avatar_id: "", profiles: [] }, "en")).toEqual({
      avatar: "deva",
      nickname: "Deva",
    });
  });
});

describe("companion choices", () => {
  it("lists the six personas with their subtitle, then the custom picture", () => {
    const options = companionOptions("en", en);
    expect(options.map(([id]) => id)).toEqual(["deva", "duck", "neko", "bmo", "fox", "panda", "custom"]);
    expect(options[0][1]).toBe("Deva (Orbital Mecha Buddy)");
    expect(options[6][1]).toBe(en.customCartoonOption);
  });

  it("keeps a stored value the list does not know", () => {
    const base: [string, string][] = [["en-US", "English"]];
    expect(withStoredChoice(base, "ko-KR")).toEqual([...base, ["ko-KR", "ko-KR"]]);
    expect(withStoredChoice(base, "en-US")).toBe(base);
    expect(withStoredChoice(base, "")).toBe(base);
  });

  it("names a device's companion through the id rule", () => {
    expect(deviceCompanionId({ id: "d", avatar_id: "ember_spirit" }, "neko")).toBe("fox");
    expect(deviceCompanionId({ id: "d", avatar_id: "" }, "neko")).toBe("neko");
    expect(deviceCompanionId({ id: "d" }, undefined)).toBe("deva");
    expect(companionName("custom", "en", en)).toBe(en.customCartoonOption);
    expect(companionName("deva", "en", en)).toBe("Deva");
  });
});

describe("device card lines", () => {
  it.each([
    [{ fw_variant: "parley-clock", fw_version: "1.0.2" }, "parley-clock v1.0.2"],
    [{ fw_variant: "task-lamp", fw_version: "" }, "task-lamp"],
    [{ fw_variant: "", fw_version: "2.4.0" }, null],
  ])("firmware badge of %o", (fields, expected) => {
    expect(firmwareBadge({ id: "d", ...fields })).toBe(expected);
  });

  it("fills the voice line from the defaults", () => {
    expect(voiceSummary({ id: "d" }, "zh-TW", en)).toBe("Voice: Smart Multilingual (Auto) · zh-TW · rz-40");
    expect(voiceSummary({ id: "d", tts_voice: "en-US-GuyNeural", language: "ja-JP", sku: "rz-40-pro" }, "en-US", en)).toBe(
      "Voice: en-US-GuyNeural · ja-JP · rz-40-pro",
    );
  });
});

describe("texts", () => {
  it("groups thousands in the interface language", () => {
    expect(formatCount(50000, "en")).toBe("50,000");
    expect(formatCount(1234567, "zh-CN")).toBe("1,234,567");
    expect(formatCount(null, "en")).toBe("0");
    expect(formatCount(Number.NaN, "en")).toBe("0");
  });

  it("words the loud MAC detection", () => {
    expect(macToast({ mac: "aa:bb:cc:dd:ee:ff", source: "device_snapshot" }, en)).toBe(
      "Detected clock MAC: aa:bb:cc:dd:ee:ff (device_snapshot)",
    );
    expect(macToast({ mac: null, source: "not_found" }, en)).toBe(en.toastMacNotFound);
  });
});

describe("marks of the clock on this desk", () => {
  const devices = [{ id: "dev-1", device_mac: "AA:BB:CC:DD:EE:01" }, { id: "dev-2", device_mac: "" }];
  it.each([
    ["the same MAC in another spelling", "aa-bb-cc-dd-ee-01", true],
    ["another clock", "aa:bb:cc:dd:ee:02", false],
    ["nothing detected", "", false],
    ["a device without a MAC never matches a blank one", "  ", false],
  ])("the bind card is marked bound for %s: %s", (_n, mac, bound) => {
    expect(boundHere(devices, mac)).toBe(bound);
  });

  const usb = { connected: true, via: "usb", usb_port: "/dev/ttyACM0", device_mac: "aa:bb:cc:dd:ee:01" };
  it.each([
    ["over USB with its MAC", usb, true],
    ["over Wi-Fi only", { ...usb, via: "http" }, false],
    ["offline", { ...usb, connected: false }, false],
    ["another clock on USB", { ...usb, device_mac: "aa:bb:cc:dd:ee:09" }, false],
  ])("the device is marked USB when connected %s: %s", (_n, snapshot, here) => {
    expect(connectedHere(devices[0], snapshot)).toBe(here);
    expect(connectedHere(devices[1], snapshot)).toBe(false);
  });
});
