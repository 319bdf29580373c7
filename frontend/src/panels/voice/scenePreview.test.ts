import { describe, expect, it } from "vitest";
import { scenePreviewSummary } from "./scenePreview";

describe("scenePreviewSummary", () => {
  it.each([
    [null, ""],
    [
      { mode_applied: "off", played_on_clock: false, played_on_mac: false, detail: "Scene is set to off (silent)" },
      "Scene is set to off (silent)",
    ],
    [
      { mode_applied: "chime", played_on_clock: false, played_on_mac: false, chime_used: "done", detail: "Volume is 0% (silent preview)" },
      "Volume is 0% (silent preview)",
    ],
    [{ mode_applied: "content", played_on_clock: true, voice_used: "kalvory-cloud:Ava", chime_used: "double_beep" }, "content · kalvory-cloud:Ava · clock"],
    [{ mode_applied: "mechanical", played_on_clock: false, played_on_mac: true, voice_used: null, chime_used: "done" }, "mechanical · done · mac"],
    [{ mode_applied: "phrase", played_on_clock: true, voice_used: "  ", chime_used: null }, "phrase · clock"],
  ])("%j", (reply, expected) => {
    expect(scenePreviewSummary(reply)).toBe(expected);
  });
});
