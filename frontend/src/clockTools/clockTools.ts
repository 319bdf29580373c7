// What the clock tools panel shows of the back end's tools state and the clock's recordings,
// without the page around it: the readiness badge, the enabled-tool count, the recent call lines,
// the memory card and recording lines and the panel's own texts
// (English and Simplified Chinese; both Chinese interface languages read the Chinese form).

export interface ClockTool {
  id: string;
  name: string;
  description: string;
  category: string;
  enabled: boolean;
  sample_args: Record<string, unknown>;
}

export interface ClockToolCall {
  timestamp: string;
  tool: string;
  args: unknown;
  ok: boolean;
  summary: string;
}

export interface ModelReadiness {
  tier: string;
  model_label: string;
  params_b: number | null;
  max_recommended_tools: number;
  advice_zh: string;
  advice_en: string;
}

export interface ClockToolsState {
  tools: ClockTool[];
  recent_calls: ClockToolCall[];
  model_readiness?: ModelReadiness | null;
}

export type Tone = "green" | "signal" | "amber";

export function speaksChinese(lang: string): boolean {
  return lang === "zh-CN" || lang === "zh-TW";
}

function pick(lang: string, en: string, zh: string): string {
  return speaksChinese(lang) ? zh : en;
}

export const clockToolsTexts = {
  title: (lang: string) => pick(lang, "🧰 Clock Tools (Function Calling) & TF Recordings", "🧰 闹钟工具箱（Function Calling）与 TF 卡录音"),
  intro: (lang: string) =>
    pick(
      lang,
      "Toggle hardware functions exposed to your AI model (alarms, timers, sensors, TF recorder) and inspect live calls.",
      "管理大模型可调用的硬件工具（定闹钟、倒计时、温湿度、音量亮度、TF 卡录音），实时查看调用日志",
    ),
  refresh: (lang: string) => pick(lang, "🔄 Refresh", "🔄 刷新状态"),
  test: (lang: string) => pick(lang, "▶ Test", "▶ 试跑"),
  recentHeading: (lang: string) => pick(lang, "Recent Tool Call Trace", "最近工具调用日志"),
  executed: (lang: string, id: string) => pick(lang, `✅ Executed ${id}`, `✅ 已执行 ${id}`),
};

export function readinessBadge(tier: string, lang: string): { text: string; tone: Tone } {
  if (tier === "optimal") return { text: pick(lang, "Optimal", "工具调用稳定"), tone: "green" };
  if (tier === "recommended") return { text: pick(lang, "7B+ Baseline", "7B+ 起步推荐"), tone: "signal" };
  return { text: pick(lang, "<7B Limited", "<7B 建议精简"), tone: "amber" };
}

// "{enabled}/{max} rec. tools".
export function toolCountLine(state: ClockToolsState, lang: string): string {
  const enabled = state.tools.filter((t) => t.enabled).length;
  const max = state.model_readiness?.max_recommended_tools ?? 0;
  return `${enabled}/${max} ${pick(lang, "rec. tools", "建议工具数")}`;
}

export function readinessAdvice(readiness: ModelReadiness, lang: string): string {
  return speaksChinese(lang) ? readiness.advice_zh : readiness.advice_en;
}

// The first five calls, newest first as the back end keeps them.
export function recentCallLines(calls: ClockToolCall[]): { mark: string; call: string; summary: string }[] {
  return calls.slice(0, 5).map((c) => ({
    mark: c.ok ? "✅" : "❌",
    call: `${c.tool}(${JSON.stringify(c.args ?? null)})`,
    summary: c.summary,
  }));
}

export function tryFailureToast(id: string, error: string): string {
  return `${id}: ${error}`;
}

// A try needs the clock, and only one runs at a time.
export function canTryTool(connected: boolean, tryingId: string | null): boolean {
  return connected && tryingId === null;
}

// A recorder tool changes the card's file list: the panel reads it again shortly after.
export function rereadsRecordings(tool: ClockTool): boolean {
  return tool.category === "recorder";
}

// The clock's memory-card recordings, as `list_clock_recordings` answers them.
export interface ClockRecordingFile {
  name: string;
  duration_s?: number;
  size_bytes?: number;
}

export interface ClockRecordingsListing {
  sdcard_mounted?: boolean;
  sdcard_free_mb?: number;
  sdcard_total_mb?: number;
  files?: ClockRecordingFile[];
}

export interface ClockTranscription {
  name: string;
  engine: string;
  transcript: string;
}

export const recordingsTexts = {
  heading: (lang: string) =>
    pick(lang, "📼 TF Card Recordings (/sdcard/kalvory/recordings)", "📼 256MB TF 卡录音列表 (/sdcard/kalvory/recordings)"),
  transcribe: (lang: string) => pick(lang, "Transcribe", "同步转写"),
  remove: (lang: string) => pick(lang, "Delete", "删除"),
  empty: (lang: string) =>
    pick(
      lang,
      "No recordings yet. Click Start Recording above or start from clock Settings.",
      "暂无录音文件。可在上方点击「开启 TF 卡录音」或在闹钟设置页启动录音。",
    ),
  transcribed: (lang: string, name: string) => pick(lang, `📝 Transcribed ${name}`, `📝 转写完成：${name}`),
  deleted: (lang: string, name: string) => pick(lang, `🗑️ Deleted ${name}`, `🗑️ 已删除 ${name}`),
  noSpeech: (lang: string) => pick(lang, "(No speech recognized)", "（未识别到人声）"),
};

// "{free} MB / {total} MB free" on a mounted card, else the missing-card badge.
export function sdcardBadge(listing: ClockRecordingsListing, lang: string): { text: string; tone: Tone } {
  if (!listing.sdcard_mounted) return { text: pick(lang, "No TF Card", "未检测到 TF 卡"), tone: "amber" };
  const free = listing.sdcard_free_mb ?? 0;
  const total = listing.sdcard_total_mb ?? 0;
  return { text: `${free} MB / ${total} MB ${pick(lang, "free", "可用")}`, tone: "green" };
}

// "{name} · {duration}s ({kb} KB)", the size rounded to whole kilobytes and never below one.
export function recordingLine(file: ClockRecordingFile): string {
  const kb = Math.max(1, Math.round((file.size_bytes ?? 0) / 1024));
  return `${file.name} · ${file.duration_s ?? 0}s (${kb} KB)`;
}

export function transcriptionHeading(result: ClockTranscription): string {
  return `${result.name} · ${result.engine}`;
}

export function transcriptText(result: ClockTranscription, lang: string): string {
  return result.transcript.trim() === "" ? recordingsTexts.noSpeech(lang) : result.transcript;
}

// While a transcription or a deletion runs every recording button waits; the busy row's
// Transcribe button shows "...".
export function recordingButtons(busyName: string | null, name: string, lang: string) {
  return {
    disabled: busyName !== null,
    transcribeCaption: busyName === name ? "..." : recordingsTexts.transcribe(lang),
  };
}
