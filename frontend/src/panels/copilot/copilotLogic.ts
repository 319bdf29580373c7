// The copilot panel's rules that need no page: which feed items show, their labels, the
// push-to-talk button text, the duplex switch and the rich-card editor's texts.
import { cutChars } from "../../encoders/text";
import type { CharacterStore, DesktopSettings } from "../../state/records";
import type { TextTable } from "../../texts";

export interface FeedItem {
  id: string;
  role?: string;
  persona_name?: string;
  agent?: string;
  repo?: string;
  source?: string;
  what_happened?: string;
  text?: string;
  needs_confirmation?: string | null;
  resolved?: boolean;
  resolution?: string | null;
}

export interface FeedSnapshot {
  items: FeedItem[];
  pending_confirm_count: number;
}

export interface TurnResult {
  ok?: boolean;
  error?: string | null;
  tts_audio_b64?: string | null;
  reply?: string;
}

export type DuplexMode = "half_duplex" | "full_duplex";
export type ComposerMode = "chat" | "screen";

export const FEED_SHOWN = 12;

// A feed or snapshot from the back end, read defensively: a missing list is an empty feed.
export function readSnapshot(value: unknown): FeedSnapshot | null {
  if (typeof value !== "object" || value === null) return null;
  const v = value as { items?: unknown; pending_confirm_count?: unknown };
  if (!Array.isArray(v.items)) return null;
  const items = v.items.filter((i): i is FeedItem => typeof i === "object" && i !== null && typeof (i as FeedItem).id === "string");
  const count = Number(v.pending_confirm_count);
  return { items, pending_confirm_count: Number.isFinite(count) && count > 0 ? Math.floor(count) : 0 };
}

// The newest 12, newest first (the feed comes oldest first).
export function shownFeed(items: FeedItem[]): FeedItem[] {
  return items.slice(-FEED_SHOWN).reverse();
}

export function isWaiting(item: FeedItem): boolean {
  return Boolean(item.needs_confirmation) && !item.resolved;
}

export function isCloudService(settings: Pick<DesktopSettings, "ai_service">): boolean {
  return settings.ai_service === "kalvory";
}

export function duplexMode(settings: Pick<DesktopSettings, "ai_service" | "voice_duplex_mode">): DuplexMode {
  return isCloudService(settings) && settings.voice_duplex_mode === "full_duplex" ? "full_duplex" : "half_duplex";
}

type SourceKey = "aiOpenAi" | "copilotSourceCloud" | "copilotSourceOpenClaw" | "copilotSourceOllama" | "copilotSourceOffline" | "copilotSourceCommand";
const SOURCE_KEYS: Record<string, SourceKey> = {
  openai: "aiOpenAi",
  cloud: "copilotSourceCloud",
  openclaw: "copilotSourceOpenClaw",
  ollama: "copilotSourceOllama",
  "offline-template": "copilotSourceOffline",
  command: "copilotSourceCommand",
};

export function sourceLabel(source: string | undefined, t: TextTable): string | null {
  const key = source ? SOURCE_KEYS[source] : undefined;
  return key ? t[key] : null;
}

export function dialogueStatus(state: string | undefined, t: TextTable): string | null {
  if (state === "LISTENING") return t.partnerListening;
  if (state === "WAITING") return t.partnerThinking;
  if (state === "REPLYING") return t.partnerSpeaking;
  return null;
}

// The fixed word for the user's own items.
export const USER_HEADER = "You";

export function itemHeader(item: FeedItem, personaName: string): string {
  if (item.role === "user") return USER_HEADER;
  return item.persona_name || personaName;
}

export function itemBody(item: FeedItem): string {
  return item.what_happened || item.text || "";
}

// The follow-up sent with a decision: trimmed, null when nothing is left.
export function followUpArg(text: string | undefined): string | null {
  const trimmed = (text ?? "").trim();
  return trimmed === "" ? null : trimmed;
}

export function pttButtonText(t: TextTable, busy: boolean, recording: boolean, seconds: number, level: number): string {
  if (busy) return t.pttSendingBtn;
  if (recording) return `${t.pttRecordingBtn} (${seconds.toFixed(1)}s · ${Math.round(level * 100)}%)`;
  return t.pttHoldBtn;
}

export function micErrorText(t: TextTable, error: string): string {
  return error ? `${t.pttMicDeniedHint} (${error})` : t.pttMicDeniedHint;
}

// A switch label is the text before its first full-width bracket, then before its first " (".
export function duplexSwitchLabel(text: string): string {
  const wide = text.indexOf("（");
  const head = wide >= 0 ? text.slice(0, wide) : text;
  const plain = head.indexOf(" (");
  return plain >= 0 ? head.slice(0, plain) : head;
}

export type DuplexChoice = "nothing" | "end-call" | "save";

// What choosing a duplex mode does: the current one nothing, half duplex during a call ends it.
export function duplexChoice(current: DuplexMode, chosen: DuplexMode, callActive: boolean): DuplexChoice {
  if (chosen === current) return "nothing";
  if (chosen === "half_duplex" && callActive) return "end-call";
  return "save";
}

export function realtimeDeviceId(settings: Pick<DesktopSettings, "active_cloud_device_id">): string | null {
  const id = (settings.active_cloud_device_id ?? "").trim();
  return id === "" ? null : id;
}

// The voice the reply is spoken in: the active character's, else the first one's, else "auto".
export function replyVoice(characters: CharacterStore): string {
  const profiles = characters.profiles ?? [];
  const profile = profiles.find((p) => p?.id === characters.active_avatar_id) ?? profiles[0];
  const voice = typeof profile?.tts_voice === "string" ? profile.tts_voice.trim() : "";
  return voice || "auto";
}

// A check box of a setting that counts as on while it is missing.
export function onUnlessOff(value: unknown): boolean {
  return value !== false;
}

export type TurnOutcome = { toast: string } | { play: string } | null;

// After a turn: a refused turn toasts its error; a spoken reply plays when the user wants it.
export function turnOutcome(result: TurnResult | null | undefined, speakReply: boolean): TurnOutcome {
  if (!result) return null;
  if (result.ok === false && result.error) return { toast: result.error };
  if (speakReply && typeof result.tts_audio_b64 === "string" && result.tts_audio_b64 !== "") return { play: result.tts_audio_b64 };
  return null;
}

// Rich-card editor.
export const RISK_LEVELS = ["LOW", "MEDIUM", "HIGH", "CRITICAL"] as const;
export const CARD_START = { agent: "Claude Code", repo: "kalvory/rz-40", risk: "LOW", status: "91,168 B -> RLE" };
export const CARD_SAMPLE = { agent: "Antigravity · Claude", repo: "rz-40-clock-esp32", risk: "LOW" };

const grouped = (n: number) => n.toLocaleString("en-US");

export function cardStatusText(rawBytes: number, packedBytes: number, crcHex: string): string {
  const ratio = rawBytes > 0 ? ((packedBytes / rawBytes) * 100).toFixed(1) : "0.0";
  return `${grouped(rawBytes)} B → ${grouped(packedBytes)} B (${ratio}%) · CRC ${crcHex}`;
}

export function cardTitleFallback(agent: string, body: string): string {
  return cutChars(`${agent}: ${body}`, 120);
}

export interface CardFields {
  agent: string;
  repo: string;
  risk: string;
  body: string;
}

const textOr = (value: unknown, fallback: string) => (typeof value === "string" && value !== "" ? value : fallback);

// The back end's request to draw and push a card when an agent replied.
export function triggerCard(payload: unknown, t: TextTable): CardFields {
  const p = typeof payload === "object" && payload !== null ? (payload as Record<string, unknown>) : {};
  return {
    agent: textOr(p.agent, "TaskLamp"),
    repo: textOr(p.repo, "workspace"),
    risk: textOr(p.risk_level, "LOW"),
    body: textOr(p.summary, t.richCardCompletedFallback),
  };
}
