import { describe, expect, it } from "vitest";
import { defaultDeviceConfig } from "../../state/defaults";
import type { DeviceConfigV1, GlintSession } from "../../state/records";
import {
  SIM_START,
  clampTzOffset,
  followShell,
  groupThousands,
  inspectorJson,
  scopedForSave,
  simDetailLine,
  simPress,
  simRows,
  simStateLabel,
  simTurn,
  utcOffsetText,
  visibleRows,
} from "./configLogic";

const base = structuredClone(defaultDeviceConfig) as DeviceConfigV1;
const edited: DeviceConfigV1 = {
  ...base,
  system: { ...base.system, brightness_pct: 33 },
  controls: { ...base.controls, knob_mode: "volume" },
  audio: { ...base.audio, volume_pct: 5 },
};
const fromClock: DeviceConfigV1 = {
  ...base,
  device: { ...base.device, fw_version: "9.9.9" },
  system: { ...base.system, brightness_pct: 90 },
  persona: { ...base.persona, avatar_id: "fox" },
  audio: { ...base.audio, volume_pct: 70 },
};

describe("scopes", () => {
  it("follows the shell while clean and keeps the scope's own parts while dirty", () => {
    expect(followShell(edited, fromClock, false, "hardware-only")).toBe(fromClock);
    const hw = followShell(edited, fromClock, true, "hardware-only");
    expect([hw.system.brightness_pct, hw.controls.knob_mode, hw.audio.volume_pct, hw.device.fw_version, hw.persona.avatar_id]).toEqual([
      33, "volume", 70, "9.9.9", "fox",
    ]);
    const audio = followShell(edited, fromClock, true, "persona-audio-only");
    expect([audio.system.brightness_pct, audio.audio.volume_pct, audio.persona.avatar_id]).toEqual([90, 5, "fox"]);
  });

  it("the audio scope keeps its imported chime (even a removed one) while dirty", () => {
    const withClip = { ...fromClock, imported_chime: "AAAA" };
    const removed = { ...edited, imported_chime: null };
    expect((followShell(removed, withClip, true, "persona-audio-only") as typeof removed).imported_chime).toBeNull();
    expect((followShell(removed, withClip, false, "persona-audio-only") as typeof withClip).imported_chime).toBe("AAAA");
  });

  it("saves only the scope's own parts of the working copy", () => {
    const hw = scopedForSave(edited, fromClock, "hardware-only");
    expect(hw.system).toEqual(edited.system);
    expect(hw.controls).toEqual(edited.controls);
    expect(hw.audio).toEqual(fromClock.audio);
    expect(hw.persona).toEqual(fromClock.persona);
    const audio = scopedForSave(edited, fromClock, "persona-audio-only");
    expect(audio.audio).toEqual(edited.audio);
    expect(audio.system).toEqual(fromClock.system);
  });
});

describe("time zone offset", () => {
  it.each([
    ["900", 840],
    ["-800", -720],
    ["hello", 0],
    ["", 0],
    ["-330", -330],
    [480, 480],
  ])("typed %j stores %j", (typed, stored) => expect(clampTzOffset(typed)).toBe(stored));

  it.each([
    [-330, "UTC-05:30"],
    [0, "UTC+00:00"],
    [345, "UTC+05:45"],
    [-720, "UTC-12:00"],
  ])("%j shows %s", (min, shown) => expect(utcOffsetText(min)).toBe(shown));
});

describe("JSON inspector", () => {
  it("counts UTF-8 bytes and shows only the document's parts", () => {
    const named = { ...base, persona: { ...base.persona, custom_name: "星星" }, sync_via: "usb" };
    const plain = inspectorJson({ ...named, persona: { ...named.persona, custom_name: "ab" } });
    const cjk = inspectorJson(named);
    expect(cjk.bytes - plain.bytes).toBe(4);
    expect(Object.keys(JSON.parse(cjk.text))).toEqual(["schema", "device", "system", "controls", "persona", "audio"]);
    expect(cjk.text).toContain('\n  "schema": "kalvory.device.config.v1"');
    expect(groupThousands(16384)).toBe("16,384");
    expect(groupThousands(999)).toBe("999");
  });
});

const session = (i: number, extra: Partial<GlintSession> = {}) =>
  ({ session_id: `s${i}`, agent: `agent${i}`, repo: `repo${i}`, event: "PreToolUse", updated_at_s: i, ...extra }) as GlintSession;

describe("simulator rows", () => {
  it("lists sessions newest first, at most 16, with their badges", () => {
    const rows = simRows({
      sessions: [
        session(1, { event: "Stop" }),
        session(2, { awaiting_permission: true, risk_level: "critical" }),
        session(3, { awaiting_permission: true, risk_level: "HIGH" }),
        session(4, { agent: "", repo: "" }),
        { session_id: " ", agent: "" } as GlintSession,
      ],
    });
    expect(rows).toEqual([
      { slot: 1, agent: "Agent", repo: "workspace", badge: "WORK" },
      { slot: 2, agent: "agent3", repo: "repo3", badge: "WAIT" },
      { slot: 3, agent: "agent2", repo: "repo2", badge: "CRIT" },
      { slot: 4, agent: "agent1", repo: "repo1", badge: "DONE" },
    ]);
    expect(simRows({ sessions: [] }).map((r) => r.agent)).toEqual(["claude-code", "codex-cli", "antigravity"]);
    const many = simRows({ sessions: Array.from({ length: 20 }, (_, i) => session(i)) });
    expect(many).toHaveLength(16);
    expect(visibleRows(many, 15).rows.map((r) => r.slot)).toEqual([11, 12, 13, 14, 15, 16]);
    expect(visibleRows(many, 1).start).toBe(0);
    expect(visibleRows(many.slice(0, 5), 4).rows).toHaveLength(5);
  });
});

describe("simulator knob", () => {
  const controls = (knob_mode: string, extra = {}) => ({ knob_mode, knob_invert: false, auto_expand_on_turn: false, ...extra });
  const audio = { volume_pct: 50, muted: true };

  it("opens the session list on the current row without moving", () => {
    const step = simTurn({ ...SIM_START, current: 2 }, true, controls("switch_sessions"), audio, 3);
    expect([step.state.listOpen, step.state.selected, step.listMoved]).toEqual([true, 2, true]);
    const moved = simTurn(step.state, true, controls("switch_sessions"), audio, 3);
    expect(moved.state.selected).toBe(0);
    expect(simStateLabel(moved.state, "switch_sessions", 3)).toBe("THREAD_LIST (1/3)");
    const pressed = simPress(moved.state, controls("switch_sessions"), audio, 3);
    expect([pressed.state.listOpen, pressed.state.current]).toEqual([false, 0]);
  });

  it.each([
    ["volume up unmutes", "volume", true, {}, { volume_pct: 55, muted: false }],
    ["volume down keeps mute", "volume", false, {}, { volume_pct: 45, muted: true }],
    ["inverted turns the other way", "volume", true, { knob_invert: true }, { volume_pct: 45, muted: true }],
  ])("%s", (_name, mode, cw, extra, after) => {
    const step = simTurn(SIM_START, cw, controls(mode, extra), audio, 3);
    expect(step.audio).toEqual(after);
    expect(step.overlayShown).toBe(true);
  });

  it("keeps volume within 0..100 and toggles mute on press", () => {
    expect(simTurn(SIM_START, true, controls("volume"), { volume_pct: 98, muted: false }, 1).audio!.volume_pct).toBe(100);
    expect(simTurn(SIM_START, false, controls("volume"), { volume_pct: 0, muted: false }, 1).audio).toEqual({ volume_pct: 0, muted: false });
    expect(simPress(SIM_START, controls("volume"), audio, 1).audio).toEqual({ volume_pct: 50, muted: false });
  });

  it("steps pomodoro presets round, moves the menu cursor within 0..3", () => {
    expect(simTurn({ ...SIM_START, preset: 3 }, true, controls("pomodoro"), audio, 1).state.preset).toBe(0);
    expect(simTurn({ ...SIM_START, preset: 0 }, false, controls("pomodoro"), audio, 1).state.preset).toBe(3);
    const menu = { ...SIM_START, menuOpen: true, menuCursor: 3 };
    expect(simTurn(menu, true, controls("volume"), audio, 1).state.menuCursor).toBe(3);
    expect(simDetailLine(simTurn(menu, false, controls("auto"), audio, 1).state, [])).toBe("> SW4 Menu Cursor #3");
  });

  it("expands first when asked, then scrolls lines within 0..6", () => {
    const auto = controls("auto", { auto_expand_on_turn: true });
    const first = simTurn(SIM_START, true, auto, audio, 3).state;
    expect([first.expanded, first.line]).toEqual([true, 0]);
    const last = simTurn({ ...first, line: 6 }, true, auto, audio, 3).state;
    expect(simDetailLine(last, [])).toBe("Expanded Detail · Line 7/7");
    const plain = simTurn(SIM_START, false, controls("auto"), audio, 3);
    expect([plain.state.listOpen, plain.state.selected]).toEqual([true, 2]);
    expect(simTurn(SIM_START, true, controls("scroll_content"), audio, 3).state.line).toBe(1);
  });
});
