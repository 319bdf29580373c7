import { describe, expect, it } from "vitest";
import { mirrorClick, screenPoint, snapshotMood } from "./mood";

describe("snapshotMood", () => {
  it.each([
    [{ avatar_mood: "HAPPY", confirm_pending: true }, "happy"],
    [{ avatar_mood: "sleepy", confirm_pending: true }, "alert"],
    [{ ui_state: "AGENT_CONFIRM", voice_state: "RECORDING" }, "alert"],
    [{ voice_state: "RECORDING", session_count: 2 }, "listening"],
    [{ session_count: 1 }, "coding"],
    [{}, "idle"],
  ])("%j is %s", (snapshot, mood) => {
    expect(snapshotMood(snapshot)).toBe(mood);
  });
});

describe("mirrorClick", () => {
  const menu = { ui_state: "SETTINGS_MENU", connected: true };
  const confirm = { confirm_pending: true, connected: true };
  it.each([
    ["menu, bottom right closes", 250, 230, menu, "SIM_CLOSE_SETTINGS"],
    ["menu, bottom left is next", 50, 230, menu, "SIM_MENU_NEXT"],
    ["menu, middle selects", 160, 150, menu, "SIM_MENU_SELECT"],
    ["menu, top is previous", 250, 40, menu, "SIM_MENU_PREV"],
    ["confirm, top approves", 300, 20, confirm, "SIM_APPROVE"],
    ["confirm, lower left approves", 40, 200, confirm, "SIM_APPROVE"],
    ["confirm, lower right rejects", 200, 200, confirm, "SIM_REJECT"],
    ["agent confirm screen", 200, 200, { ui_state: "AGENT_CONFIRM" }, "SIM_REJECT"],
  ])("%s", (_name, x, y, snapshot, action) => {
    expect(mirrorClick(x, y, snapshot)).toEqual({ kind: "action", action });
  });

  it.each([
    [60, 100, { connected: true }, "pet"],
    [60, 100, { connected: false }, "none"],
    [200, 100, { connected: true }, "refresh"],
    [60, 180, { connected: true }, "refresh"],
    [200, 100, {}, "none"],
  ])("a click at (%i, %i) on %j is %s", (x, y, snapshot, kind) => {
    expect(mirrorClick(x, y, snapshot).kind).toBe(kind);
  });

  it("maps a click on a surface drawn at another size to screen pixels", () => {
    expect(screenPoint(110, 70, { left: 10, top: 10, width: 640, height: 480 })).toEqual({ x: 50, y: 30 });
  });
});
