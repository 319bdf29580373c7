// The configuration editor's rules, kept apart from the component so they can be tested as tables:
// which parts of the clock's document each scope edits and saves, and the knob simulator.
import type { DeviceAudioConfigV1, DeviceConfigV1, GlintState } from "../../state/records";

export type EditorScope = "hardware-only" | "persona-audio-only";

export const CONFIG_SCHEMA = "kalvory.device.config.v1";
export const CLOCK_CONFIG_LIMIT = 16384;

// While the user has unsaved edits, the parts the scope edits are kept and the rest follows the
// shell, so an edit here never hides a change made elsewhere.
export function followShell(working: DeviceConfigV1, next: DeviceConfigV1, dirty: boolean, scope: EditorScope): DeviceConfigV1 {
  if (!dirty) return next;
  if (scope === "persona-audio-only") {
    // The studio's chime fields travel with its audio part.
    const own = working as DeviceConfigV1 & { imported_chime?: unknown; signature_adpcm_bytes?: unknown };
    const kept: Record<string, unknown> = {};
    if ("imported_chime" in own) kept.imported_chime = own.imported_chime;
    if ("signature_adpcm_bytes" in own) kept.signature_adpcm_bytes = own.signature_adpcm_bytes;
    return { ...next, ...kept, audio: working.audio };
  }
  return { ...next, system: working.system, controls: working.controls };
}

// What a save sends: only the scope's own parts of the working copy, the rest as the shell has it.
export function scopedForSave(working: DeviceConfigV1, current: DeviceConfigV1, scope: EditorScope): DeviceConfigV1 {
  if (scope === "persona-audio-only") return { ...current, audio: working.audio };
  return { ...current, system: working.system, controls: working.controls };
}

export const TZ_MIN = -720;
export const TZ_MAX = 840;

export function clampTzOffset(typed: string | number): number {
  const n = typeof typed === "number" ? typed : Number(String(typed).trim());
  if (!Number.isFinite(n) || String(typed).trim() === "") return 0;
  return Math.min(TZ_MAX, Math.max(TZ_MIN, Math.round(n)));
}

export function utcOffsetText(minutes: number): string {
  const sign = minutes >= 0 ? "+" : "-";
  const abs = Math.abs(Math.trunc(minutes));
  const two = (n: number) => String(n).padStart(2, "0");
  return `UTC${sign}${two(Math.floor(abs / 60))}:${two(abs % 60)}`;
}

// The desktop's own offset, minutes east of UTC.
export function desktopTzOffset(now: Date = new Date()): number {
  return -now.getTimezoneOffset();
}

export function inspectorJson(config: DeviceConfigV1): { text: string; bytes: number } {
  const text = JSON.stringify(
    {
      schema: CONFIG_SCHEMA,
      device: config.device,
      system: config.system,
      controls: config.controls,
      persona: config.persona,
      audio: config.audio,
    },
    null,
    2,
  );
  return { text, bytes: new TextEncoder().encode(text).length };
}

export function groupThousands(n: number): string {
  return String(Math.trunc(n)).replace(/\B(?=(\d{3})+(?!\d))/g, ",");
}

export const KNOB_MODES = [
  { id: "auto", title: "ucKnobModeAuto", desc: "ucKnobModeAutoDesc" },
  { id: "scroll_content", title: "ucKnobModeScroll", desc: "ucKnobModeScrollDesc" },
  { id: "switch_sessions", title: "ucKnobModeSessions", desc: "ucKnobModeSessionsDesc" },
  { id: "volume", title: "ucKnobModeVolume", desc: "ucKnobModeVolumeDesc" },
  { id: "pomodoro", title: "ucKnobModePomodoro", desc: "ucKnobModePomodoroDesc" },
] as const;

export function knobModeRow(mode: string) {
  return KNOB_MODES.find((m) => m.id === mode) ?? KNOB_MODES[0];
}

// ---- the knob simulator ----

export type SimBadge = "WORK" | "WAIT" | "CRIT" | "DONE";
export interface SimRow {
  slot: number;
  agent: string;
  repo: string;
  badge: SimBadge;
}

export const SAMPLE_ROWS: readonly SimRow[] = [
  { slot: 1, agent: "claude-code", repo: "kalvory", badge: "WORK" },
  { slot: 2, agent: "codex-cli", repo: "task-lamp", badge: "WAIT" },
  { slot: 3, agent: "antigravity", repo: "desktop-app", badge: "DONE" },
];

const text = (v: unknown) => (typeof v === "string" ? v : "");

export function simRows(snapshot: Partial<GlintState>): SimRow[] {
  const sessions = Array.isArray(snapshot.sessions) ? snapshot.sessions : [];
  const rows = sessions
    .filter((s) => s && (text(s.session_id).trim() !== "" || text(s.agent).trim() !== ""))
    .map((s, i) => ({ s, i }))
    .sort((a, b) => (Number(b.s.updated_at_s) || 0) - (Number(a.s.updated_at_s) || 0) || a.i - b.i)
    .slice(0, 16)
    .map(({ s }, i): SimRow => {
      const waiting = Boolean((s as { awaiting_permission?: unknown }).awaiting_permission);
      const risk = text((s as { risk_level?: unknown }).risk_level).toUpperCase();
      const badge: SimBadge = waiting ? (risk === "CRITICAL" ? "CRIT" : "WAIT") : text(s.event) === "Stop" ? "DONE" : "WORK";
      return { slot: i + 1, agent: text(s.agent) || "Agent", repo: text(s.repo) || "workspace", badge };
    });
  return rows.length > 0 ? rows : [...SAMPLE_ROWS];
}

export interface SimState {
  listOpen: boolean;
  selected: number;
  current: number;
  expanded: boolean;
  line: number;
  menuOpen: boolean;
  menuCursor: number;
  overlay: boolean;
  preset: number;
}

export const SIM_START: SimState = {
  listOpen: false,
  selected: 0,
  current: 0,
  expanded: false,
  line: 0,
  menuOpen: false,
  menuCursor: 0,
  overlay: false,
  preset: 1,
};

export const POMODORO_PRESETS = [15, 25, 45, 60] as const;
export const LIST_CLOSE_MS = 2500;
export const OVERLAY_HIDE_MS = 1800;

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
const wrap = (v: number, n: number) => ((v % n) + n) % n;

export interface SimControls {
  knob_mode: string;
  knob_invert: boolean;
  auto_expand_on_turn: boolean;
}

// What a knob action changes: the screen state, and in volume mode the working copy's audio.
// `listMoved` and `overlayShown` restart the simulator's close timers.
export interface SimStep {
  state: SimState;
  audio?: Pick<DeviceAudioConfigV1, "volume_pct" | "muted">;
  listMoved?: boolean;
  overlayShown?: boolean;
}

export function limitRows(state: SimState, n: number): SimState {
  const last = Math.max(1, n) - 1;
  return { ...state, selected: clamp(state.selected, 0, last), current: clamp(state.current, 0, last) };
}

export function simTurn(
  state: SimState,
  clockwise: boolean,
  controls: SimControls,
  audio: Pick<DeviceAudioConfigV1, "volume_pct" | "muted">,
  rowCount: number,
): SimStep {
  const n = Math.max(1, rowCount);
  const d = (clockwise ? 1 : -1) * (controls.knob_invert ? -1 : 1);
  const s = limitRows(state, n);
  if (s.menuOpen) return { state: { ...s, menuCursor: clamp(s.menuCursor + d, 0, 3) } };
  switch (controls.knob_mode) {
    case "switch_sessions":
      return s.listOpen
        ? { state: { ...s, selected: wrap(s.selected + d, n) }, listMoved: true }
        : { state: { ...s, listOpen: true, selected: s.current }, listMoved: true };
    case "volume": {
      const volume = clamp((Number(audio.volume_pct) || 0) + 5 * d, 0, 100);
      const muted = volume > 0 && d === 1 ? false : audio.muted;
      return { state: { ...s, overlay: true }, audio: { volume_pct: volume, muted }, overlayShown: true };
    }
    case "pomodoro":
      return { state: { ...s, preset: wrap(s.preset + d, POMODORO_PRESETS.length) } };
    case "scroll_content":
      if (controls.auto_expand_on_turn && !s.expanded) return { state: { ...s, expanded: true } };
      return { state: { ...s, line: clamp(s.line + d, 0, 6) } };
    default:
      if (controls.auto_expand_on_turn && !s.expanded) return { state: { ...s, expanded: true } };
      if (s.expanded) return { state: { ...s, line: clamp(s.line + d, 0, 6) } };
      return { state: { ...s, listOpen: true, selected: wrap(s.selected + d, n) }, listMoved: true };
  }
}

export function simPress(
  state: SimState,
  controls: SimControls,
  audio: Pick<DeviceAudioConfigV1, "volume_pct" | "muted">,
  rowCount: number,
): SimStep {
  const s = limitRows(state, rowCount);
  if (s.listOpen) return { state: { ...s, current: s.selected, listOpen: false } };
  if (controls.knob_mode === "volume")
    return { state: { ...s, overlay: true }, audio: { volume_pct: audio.volume_pct, muted: !audio.muted }, overlayShown: true };
  return { state: { ...s, expanded: !s.expanded } };
}

export function simReturn(state: SimState): SimState {
  return { ...state, listOpen: false, menuOpen: false, expanded: false };
}

export function simMenu(state: SimState): SimState {
  return { ...state, menuOpen: !state.menuOpen };
}

// The rows the list shows: six at most, kept around the selection.
export function visibleRows(rows: readonly SimRow[], selected: number): { start: number; rows: SimRow[] } {
  const n = rows.length;
  const start = n <= 6 ? 0 : clamp(selected - 3, 0, n - 6);
  return { start, rows: rows.slice(start, start + 6) };
}

export function simStateLabel(state: SimState, mode: string, n: number): string {
  if (state.menuOpen) return "SETTINGS_MENU";
  if (state.listOpen) return `THREAD_LIST (${state.selected + 1}/${Math.max(1, n)})`;
  return (mode || "auto").toUpperCase();
}

export function simDetailLine(state: SimState, rows: readonly SimRow[]): string {
  if (state.menuOpen) return `> SW4 Menu Cursor #${state.menuCursor + 1}`;
  if (state.expanded) return `Expanded Detail · Line ${state.line + 1}/7`;
  const row = rows[state.current];
  return row ? `${row.agent} · ${row.repo}` : "TaskLamp Ready";
}

export function simOverlayText(audio: Pick<DeviceAudioConfigV1, "volume_pct" | "muted">): string {
  return audio.muted ? "OSD MUTED" : `OSD VOL ${audio.volume_pct}%`;
}
