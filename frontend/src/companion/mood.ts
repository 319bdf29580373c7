// The companion's mood and the way clicks on the mirrored screen become the clock's inputs.
import type { GlintState } from "../state/records";

export type Mood = "idle" | "coding" | "listening" | "happy" | "alert";

export function snapshotMood(s: Partial<GlintState>): Mood {
  const own = (s.avatar_mood ?? "").toLowerCase();
  if (own === "coding" || own === "listening" || own === "happy" || own === "alert") return own;
  if (s.confirm_pending === true || s.ui_state === "AGENT_CONFIRM") return "alert";
  if (s.voice_state === "RECORDING") return "listening";
  if ((s.session_count ?? 0) > 0) return "coding";
  return "idle";
}

export type MirrorClick = { kind: "action"; action: string } | { kind: "pet" } | { kind: "refresh" } | { kind: "none" };

// (x, y) in screen pixels of the 320 × 240 face.
export function mirrorClick(x: number, y: number, s: Partial<GlintState>): MirrorClick {
  const action = (name: string): MirrorClick => ({ kind: "action", action: name });
  if (s.ui_state === "SETTINGS_MENU") {
    if (y >= 220 && x >= 130) return action("SIM_CLOSE_SETTINGS");
    if (y < 120) return action("SIM_MENU_PREV");
    if (y < 200) return action("SIM_MENU_SELECT");
    return action("SIM_MENU_NEXT");
  }
  if (s.confirm_pending === true || s.ui_state === "AGENT_CONFIRM") {
    if (y >= 130) return action(x < 160 ? "SIM_APPROVE" : "SIM_REJECT");
    return action("SIM_APPROVE");
  }
  if (x < 120 && y >= 55 && y <= 175 && s.connected) return { kind: "pet" };
  if (s.connected) return { kind: "refresh" };
  return { kind: "none" };
}

export function screenPoint(clientX: number, clientY: number, rect: { left: number; top: number; width: number; height: number }) {
  return {
    x: Math.round(((clientX - rect.left) / rect.width) * 320),
    y: Math.round(((clientY - rect.top) / rect.height) * 240),
  };
}
