// Pure rules of the AI service, local model and LAN realtime panels.
import type { DesktopSettings } from "../../state/records";
import type { TextTable } from "../../texts";

export const DEFAULT_LAN_PORT = 18790;
export const POLL_INTERVAL_MS = 8000;
export const TEST_MEMORY_MS = 30000;

export interface LocalModelStatus {
  status: string;
  model?: string;
  models?: string[];
}

export const OFFLINE_STATUS: LocalModelStatus = { status: "offline", models: [] };

export function localModelStatusText(t: TextTable, status: LocalModelStatus | null): string {
  switch (status?.status) {
    case "ready":
      return status.model ? `${t.localModelReady} · ${status.model}` : (t.localModelReady as string);
    case "not_configured":
      return t.localModelMissing as string;
    case "offline":
      return t.localModelOffline as string;
    case "invalid_endpoint":
      return t.localModelInvalid as string;
    case "test_failed":
      return t.localModelTestFailed as string;
    default:
      return t.localModelChecking as string;
  }
}

// A status answer as the panels read it; anything unusable counts as offline.
export function readLocalModelStatus(value: unknown): LocalModelStatus {
  if (typeof value !== "object" || value === null) return OFFLINE_STATUS;
  const v = value as Record<string, unknown>;
  if (typeof v.status !== "string") return OFFLINE_STATUS;
  return {
    status: v.status,
    model: typeof v.model === "string" ? v.model : undefined,
    models: Array.isArray(v.models) ? v.models.filter((m): m is string => typeof m === "string") : [],
  };
}

// One remembered model test of the poll.
export interface RememberedTest {
  model: string;
  status: string;
  expiresAt: number;
}

// What the poll does with a quick answer: show it, or test the model (unless a remembered test
// still holds).
export type PollStep =
  | { kind: "show"; result: LocalModelStatus; forget: boolean }
  | { kind: "test"; clearFirst: boolean };

export function pollStep(quick: LocalModelStatus, memory: RememberedTest | null, now: number): PollStep {
  if (quick.status !== "ready") return { kind: "show", result: quick, forget: true };
  const model = quick.model ?? "";
  if (memory && memory.model === model && (memory.status === "ready" || now < memory.expiresAt)) {
    return { kind: "show", result: { ...quick, status: memory.status }, forget: false };
  }
  return { kind: "test", clearFirst: !memory || memory.model !== model };
}

export function lanPortSetting(settings: DesktopSettings): number {
  const port = Number(settings.lan_realtime_port);
  return Number.isInteger(port) && port > 0 ? port : DEFAULT_LAN_PORT;
}

// A port typed into the field: a whole number in 1024..65535, else nothing.
export function parsePortField(text: string): number | null {
  const trimmed = text.trim();
  if (!/^\d+$/.test(trimmed)) return null;
  const port = Number(trimmed);
  return port >= 1024 && port <= 65535 ? port : null;
}

export interface LanStatus {
  running?: boolean;
  ws_url?: string;
  local_ws_url?: string;
  openclaw_detected?: boolean;
  openclaw_endpoint?: string;
  ollama_detected?: boolean;
  ollama_endpoint?: string;
  [key: string]: unknown;
}

export function gatewayOnline(status: LanStatus | null): boolean {
  return !!status?.running && !!(status.local_ws_url || status.ws_url);
}

export function copyUrl(status: LanStatus | null, settings: DesktopSettings): string {
  if (status?.ws_url) return status.ws_url;
  return `ws://127.0.0.1:${lanPortSetting(settings)}/api/v1/realtime/ws`;
}

export type Brain = "openclaw" | "terminal" | "ollama";

export function chosenBrain(settings: DesktopSettings): string {
  return (settings.local_brain_target ?? "").trim().toLowerCase() || "openclaw";
}

export function brainDetail(
  brain: string,
  settings: DesktopSettings,
  status: LanStatus | null,
  probeAgentId: string | undefined,
): string {
  if (brain === "ollama") return `${status?.ollama_endpoint || settings.ollama_base_url} · ${settings.ollama_model}`;
  if (brain === "terminal") return `terminal=${settings.terminal_target || "auto"}`;
  const agent = probeAgentId || settings.openclaw_agent_id || "main";
  return `${status?.openclaw_endpoint || settings.openclaw_base_url} · agent=${agent}`;
}

export interface BrainTest {
  ok: boolean;
  brain_used?: string;
  latency_ms?: number;
  reply?: string;
  error?: string | null;
}

export function brainTestToast(t: TextTable, test: BrainTest): string {
  if (test.ok) return `${t.rtToastBrainTestOk}: ${test.brain_used ?? ""} (${test.latency_ms ?? 0} ms)`;
  return `${t.rtToastBrainTestFail}: ${test.error || test.reply || ""}`;
}

// The model chooser's options: the known models and the typed one, each once, with an empty entry
// while nothing is typed.
export function modelOptions(known: string[], typed: string): string[] {
  const out: string[] = [];
  if (!typed.trim()) out.push("");
  for (const m of [...known, typed]) if (m && !out.includes(m)) out.push(m);
  return out;
}
