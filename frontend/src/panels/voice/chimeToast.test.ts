import { describe, expect, it } from "vitest";
import { textTables } from "../../texts";
import { chimeFailureToast } from "./chimeToast";

describe("a chime the clock did not play", () => {
  it.each([
    ["connected clock refusing: the failure and its cause", "en", { connected: true }, "clock answered 500", "Playback failed: clock answered 500"],
    ["connected, in Chinese", "zh-CN", { connected: true }, new Error("timeout"), `${textTables["zh-CN"].toastPlayFailed}: timeout`],
    ["not connected: previewed here, the chime named", "en", { connected: false }, "no link", "Previewed on this computer (clock not connected): done"],
    ["no snapshot yet counts as not connected", "zh-TW", null, "no link", `${textTables["zh-TW"].toastPreviewingChimeOffline}: done`],
  ] as const)("%s", (_name, lang, snapshot, error, text) => {
    expect(chimeFailureToast(textTables[lang], snapshot, "done", error)).toBe(text);
  });
});
