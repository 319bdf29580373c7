// The clock's SD-card recorder and the note pipeline: live recognition endpoints, the card's
// recordings, the local whisper models, and notes with a mind map from the last export.
import { useCallback, useEffect, useState } from "react";
import { invoke } from "../../backend";
import { errorText } from "../../shell/viewProps";
import { MindMapPreview } from "./MindMapPreview";
import { storageFigures, wholeSeconds } from "./recorderLogic";
import "./recorder.css";

interface PipelineConfig {
  export_dir: string;
  webhook_url: string;
  webhook_token: string;
}
interface AsrForm {
  enabled: boolean;
  local_url: string;
  cloud_url: string;
  model: string;
  language: string;
  has_cloud_api_key?: boolean;
  status_note?: string;
}
interface LocalModel {
  id: string;
  label: string;
  size_mb: number;
  installed: boolean;
}
interface LocalAsrStatus {
  cli_available: boolean;
  install_hint: string;
  models: LocalModel[];
}
interface CardFile {
  name: string;
  duration_sec?: number;
  duration_s?: number;
  size_bytes?: number;
  bookmarks_sec?: number[];
  has_transcript?: boolean;
}
export interface CardListing {
  sdcard_free_mb?: number;
  free_kb?: number;
  sdcard_total_mb?: number;
  total_kb?: number;
  files?: CardFile[];
}
interface ExportReply {
  name: string;
  raw_bytes: number;
  wav_bytes: number;
  saved_wav_path: string;
  saved_txt_path: string | null;
  transcript: string;
}
interface NoteReply {
  filename: string;
  provider_used: string;
  saved_md_path: string;
  webhook_status: string | null;
  note_markdown: string;
  mindmap_outline: string;
  mindmap_mermaid: string;
}

const TEMPLATES: { id: string; en: string; zh: string }[] = [
  { id: "mindmap", en: "🧠 Mindmap", zh: "🧠 生成思维导图" },
  { id: "meeting", en: "📋 Meeting Notes", zh: "📋 会议纪要" },
  { id: "todos", en: "✅ Action Items", zh: "✅ 提取待办" },
  { id: "insights", en: "💡 Insights", zh: "💡 灵感提炼" },
];
const CONTROLS: { action: string; en: string; zh: string }[] = [
  { action: "start", en: "● Start", zh: "● 开始录音" },
  { action: "bookmark", en: "🚩 Mark", zh: "🚩 打书签" },
  { action: "fx", en: "✨ Switch FX", zh: "✨ 切换动效" },
  { action: "stop", en: "■ Stop", zh: "■ 停止" },
];

const kb = (bytes: number) => Math.max(1, Math.round(bytes / 1024));

export function RecorderNotesPanel(props: { lang?: string; embedded?: boolean }) {
  const zh = props.lang !== "en";
  const tr = (en: string, zhText: string) => (zh ? zhText : en);
  const [lanAsrUrl, setLanAsrUrl] = useState("");
  const [notesApi, setNotesApi] = useState("");
  const [localAsr, setLocalAsr] = useState<LocalAsrStatus | null>(null);
  const [config, setConfig] = useState<PipelineConfig>({ export_dir: "~/Documents/Kalvory-Notes", webhook_url: "", webhook_token: "" });
  const [note, setNote] = useState<NoteReply | null>(null);
  const [asr, setAsr] = useState<AsrForm>({ enabled: true, local_url: "", cloud_url: "", model: "whisper-1", language: "" });
  const [cloudKey, setCloudKey] = useState("");
  const [listing, setListing] = useState<CardListing | null>(null);
  const [running, setRunning] = useState<string | null>(null);
  const [status, setStatus] = useState<string | null>(null);
  const [lastExport, setLastExport] = useState<ExportReply | null>(null);

  const reload = useCallback(async () => {
    // Five reads, each on its own: one failing leaves the others alone.
    await invoke<{ asr_endpoint_url?: string; port?: number }>("get_lan_realtime_status_cmd")
      .then((s) => {
        if (s?.asr_endpoint_url) setLanAsrUrl(s.asr_endpoint_url);
        if (s?.port) setNotesApi(`http://127.0.0.1:${s.port}/api/v1/notes`);
      })
      .catch(() => undefined);
    await invoke<PipelineConfig>("get_recorder_pipeline_config")
      .then((c) => {
        if (c && typeof c === "object") setConfig(c);
      })
      .catch(() => undefined);
    await invoke<LocalAsrStatus>("get_local_asr_status").then(setLocalAsr).catch(() => undefined);
    await invoke<Partial<AsrForm>>("get_recorder_asr_config")
      .then((c) => {
        if (!c || typeof c !== "object" || Object.keys(c).length === 0) return;
        setAsr({
          enabled: c.enabled ?? true,
          local_url: c.local_url ?? "",
          cloud_url: c.cloud_url ?? "",
          has_cloud_api_key: !!c.has_cloud_api_key,
          model: c.model || "whisper-1",
          language: c.language ?? "",
          status_note: c.status_note,
        });
      })
      .catch(() => undefined);
    await invoke<CardListing>("list_recorder_sd_files")
      .then(setListing)
      .catch(() => setListing(null));
  }, []);

  useEffect(() => {
    void reload();
  }, [reload]);

  // Runs one action: the tag disables every button; the status line shows the outcome.
  async function act(tag: string, work: () => Promise<string>, options: { clear?: boolean; reload?: boolean; before?: string } = {}) {
    setRunning(tag);
    if (options.clear !== false) setStatus(options.before ?? null);
    else if (options.before) setStatus(options.before);
    try {
      const text = await work();
      setStatus(text);
      if (options.reload) await reload();
    } catch (e) {
      setStatus(errorText(e));
    } finally {
      setRunning(null);
    }
  }

  function asrConfig(localUrl: string) {
    const config: Record<string, unknown> = {
      enabled: asr.enabled,
      local_url: localUrl,
      cloud_url: asr.cloud_url.trim(),
      model: asr.model.trim() || "whisper-1",
      language: asr.language.trim(),
    };
    if (cloudKey.trim()) config.cloud_api_key = cloudKey.trim();
    return config;
  }

  const saveAsr = () =>
    act(
      "asr",
      async () => {
        await invoke("save_recorder_asr_config", { config: asrConfig(asr.local_url.trim()) });
        setCloudKey("");
        return tr("Saved dynamic ASR config to RZ-40", "已保存动态回采 ASR 配置到 RZ-40");
      },
      { reload: true },
    );
  const pushLanAsr = () =>
    act(
      "push",
      async () => {
        await invoke("save_recorder_asr_config", { config: asrConfig(lanAsrUrl) });
        setCloudKey("");
        return tr(`Pushed LAN Local ASR to RZ-40: ${lanAsrUrl}`, `已一键下发本机局域网 ASR：${lanAsrUrl}`);
      },
      { reload: true },
    );
  const control = (action: string) =>
    act(
      `control:${action}`,
      async () => {
        await invoke("control_recorder_device", { action });
        return tr(`Sent command: ${action}`, `已发送指令：${action}`);
      },
      { reload: true },
    );
  const fastExport = (name: string) =>
    act(`export:${name}`, async () => {
      const reply = await invoke<ExportReply>("download_recorder_sd_file", { name });
      setLastExport(reply);
      return tr(
        `Exported ${reply.name} (${kb(reply.raw_bytes)} KB raw -> ${kb(reply.wav_bytes)} KB WAV)`,
        `已高速导出 ${reply.name}（原始 ${kb(reply.raw_bytes)} KB -> WAV ${kb(reply.wav_bytes)} KB）`,
      );
    });
  const deleteFile = (name: string) =>
    act(
      `delete:${name}`,
      async () => {
        await invoke("delete_recorder_sd_file", { name });
        return tr(`Deleted ${name}`, `已删除 ${name}`);
      },
      { reload: true },
    );
  const downloadModel = (id: string) =>
    act(
      `model:${id}`,
      async () => {
        const reply = await invoke<{ bytes: number; saved_path: string }>("download_local_asr_model", { modelId: id });
        const mb = Math.round(reply.bytes / 1048576);
        return tr(`✅ Model downloaded (${mb} MB): ${reply.saved_path}`, `✅ 模型下载完成 (${mb} MB)：${reply.saved_path}`);
      },
      { reload: true, before: tr(`Downloading local Whisper model (${id})...`, `正在下载本地 Whisper 模型 (${id})，请稍候...`) },
    );
  const removeModel = (id: string) =>
    act(
      `remove:${id}`,
      async () => {
        await invoke("delete_local_asr_model", { modelId: id });
        return tr(`Removed local model ${id}`, `已移除本地模型 ${id}`);
      },
      { reload: true, clear: false },
    );
  const saveExportConfig = () =>
    act("pipeline", async () => {
      const stored = await invoke<PipelineConfig>("save_recorder_pipeline_config", { config });
      setConfig(stored);
      return tr(`✅ Saved export folder & webhook: ${stored.export_dir}`, `✅ 已保存 Obsidian 导出目录与 Webhook：${stored.export_dir}`);
    });
  const generate = (template: string) =>
    act(
      `note:${template}`,
      async () => {
        const filename = lastExport?.name ?? "REC_NOTE.klvy";
        const transcript = lastExport?.transcript ?? "";
        const file = listing?.files?.find((f) => f.name === filename);
        const bookmarksSec = wholeSeconds(file?.bookmarks_sec ?? []);
        const reply = await invoke<NoteReply>("generate_recording_note", { filename, transcript, bookmarksSec, template });
        setNote(reply);
        const hook = reply.webhook_status ? ` · Webhook: ${reply.webhook_status}` : "";
        return (
          tr(`✅ Exported Markdown (${reply.provider_used}): ${reply.saved_md_path}`, `✅ 已导出 Markdown 笔记（${reply.provider_used}）：${reply.saved_md_path}`) + hook
        );
      },
      { before: tr(`Generating ${template} via Ollama / Ownkey...`, `正在调用本地 Ollama / Ownkey 生成 ${template}...`) },
    );
  async function exportSvg(svgContent: string) {
    const filename = note?.filename ?? lastExport?.name ?? "mindmap";
    try {
      const path = await invoke<string>("export_mindmap_svg_file", { filename, svgContent });
      setStatus(tr(`✅ Exported SVG mindmap: ${path}`, `✅ 已导出 SVG 思维导图：${path}`));
    } catch (e) {
      setStatus(errorText(e));
    }
  }

  const busy = running !== null;
  const caption = (tag: string, text: string) => (running === tag ? "..." : text);
  const figures = storageFigures(listing);
  const files = listing?.files ?? [];

  return (
    <div className={`stack recorder-panel${props.embedded ? "" : " card"}`} data-testid="recorder-notes">
      <div className="row-between wrap">
        <div className="stack">
          {!props.embedded && <strong>{tr("🎙️ Standalone Recorder · SD Manager & Dynamic ASR", "🎙️ 独立录音笔 · SD 卡管理 & 动态 ASR 配置")}</strong>}
          <span className="muted small wrap-text">
            {tr(
              "ESP32 standalone recording + live ASR subtitles (LAN local ASR first, Cloud Ownkey fallback, offline TF fallback)",
              "ESP32 本机独立录音 + 动态回采上屏（首选本机局域网免 Key ASR，外出自动切云端 Ownkey，无网纯离线录进 TF 卡）",
            )}
          </span>
        </div>
        <button type="button" className="btn ghost" disabled={busy} onClick={() => void reload()}>
          {tr("Refresh", "刷新设备")}
        </button>
      </div>
      {status && (
        <p className="status-line wrap-text" data-testid="recorder-status" role="status">
          {status}
        </p>
      )}

      <section className="stack recorder-section">
        <strong>{tr("1. Live ASR Endpoint Config (Saved to Device NVS)", "1. 动态回采 ASR 端点配置（写入设备 NVS，脱离电脑独立生效）")}</strong>
        <label className="check">
          <input type="checkbox" checked={asr.enabled} onChange={(e) => setAsr({ ...asr, enabled: e.target.checked })} />
          {tr("Enable Live ASR", "开启录音动态回采")}
        </label>
        {lanAsrUrl && (
          <div className="row-between wrap">
            <span className="small mono wrap-text">{tr(`Desktop LAN ASR: ${lanAsrUrl}`, `本机局域网免 Key ASR：${lanAsrUrl}`)}</span>
            <button type="button" className="btn ghost" disabled={busy} onClick={() => void pushLanAsr()}>
              {caption("push", tr("Push Desktop LAN ASR", "一键下发本机局域网 ASR"))}
            </button>
          </div>
        )}
        <div className="grid-2 tight">
          <input
            className="text-input mono"
            value={asr.local_url}
            placeholder={tr("LAN Local ASR URL (HTTP, no key)", "局域网本地 ASR URL (如 http://192.168.x.x:8080/v1/audio/transcriptions)")}
            onChange={(e) => setAsr({ ...asr, local_url: e.target.value })}
          />
          <input
            className="text-input mono"
            value={asr.cloud_url}
            placeholder={tr("Cloud Ownkey Fallback URL (HTTPS)", "外出备用云端 Ownkey URL (如 Groq/OpenAI /v1/audio/transcriptions)")}
            onChange={(e) => setAsr({ ...asr, cloud_url: e.target.value })}
          />
          <input
            className="text-input"
            type="password"
            value={cloudKey}
            placeholder={
              asr.has_cloud_api_key
                ? tr("Cloud API Key (configured, leave blank to keep)", "云端 API Key（已配置，留空保持不变）")
                : tr("Cloud Ownkey API Key (optional)", "云端 Ownkey API Key（选填）")
            }
            onChange={(e) => setCloudKey(e.target.value)}
          />
          <div className="field-row">
            <input
              className="text-input grow"
              value={asr.model}
              placeholder="model (whisper-1 / whisper-large-v3-turbo)"
              onChange={(e) => setAsr({ ...asr, model: e.target.value })}
            />
            <input className="text-input narrow" value={asr.language} placeholder="zh/en" onChange={(e) => setAsr({ ...asr, language: e.target.value })} />
          </div>
        </div>
        <div className="button-row">
          <button type="button" className="btn primary" disabled={busy} onClick={() => void saveAsr()}>
            {tr("Save", "保存配置")}
          </button>
        </div>
      </section>

      <section className="stack recorder-section">
        <div className="row-between wrap">
          <strong>{tr("2. TF Card File Manager", "2. TF 卡录音文件管理")}</strong>
          {figures && (
            <span className="badge">
              {`${figures.freeMb} MB / ${figures.totalMb} MB (${tr(`~${figures.hoursLeft}h left`, `约可录 ${figures.hoursLeft}h`)})`}
            </span>
          )}
        </div>
        <div className="button-row">
          {CONTROLS.map((c) => (
            <button key={c.action} type="button" className="btn ghost" disabled={busy} onClick={() => void control(c.action)}>
              {tr(c.en, c.zh)}
            </button>
          ))}
        </div>
        {files.length === 0 ? (
          <p className="empty-state muted">
            {tr(
              "No SD recordings found. Ensure RZ-40 is running Standalone Recorder firmware on the same LAN.",
              "暂无 TF 卡录音文件（请确保 RZ-40 已切换到独立录音笔固件并连上同一局域网）。",
            )}
          </p>
        ) : (
          <div className="wk-recording-list">
            {files.map((f) => (
              <div key={f.name} className="wk-recording-row" data-testid="sd-row">
                <div className="stack wk-recording-text">
                  <strong className="mono long-text">{f.name}</strong>
                  <span className="small muted">
                    {`${f.duration_sec ?? f.duration_s ?? 0}s · ${kb(f.size_bytes ?? 0)} KB`}
                    {(f.bookmarks_sec?.length ?? 0) > 0 && <span className="badge amber">{`🚩 ${f.bookmarks_sec?.length}`}</span>}
                    {f.has_transcript && <span className="badge green">TXT</span>}
                  </span>
                </div>
                <div className="button-row">
                  <button type="button" className="btn primary" disabled={busy} onClick={() => void fastExport(f.name)}>
                    {caption(`export:${f.name}`, tr("Fast Export WAV+TXT", "高速导出 WAV+TXT"))}
                  </button>
                  <button type="button" className="btn ghost" disabled={busy} onClick={() => void deleteFile(f.name)}>
                    {tr("Delete", "删除")}
                  </button>
                </div>
              </div>
            ))}
          </div>
        )}
        {lastExport && (
          <div className="stack" data-testid="last-export">
            <span className="small mono wrap-text">
              {`✅ ${lastExport.saved_wav_path}${lastExport.saved_txt_path ? ` + ${lastExport.saved_txt_path}` : ""}`}
            </span>
            {lastExport.transcript && <p className="pre-wrap small">{lastExport.transcript}</p>}
          </div>
        )}
      </section>

      {localAsr && (
        <section className="stack recorder-section">
          <div className="row-between wrap">
            <strong>{tr("3. Local Offline Whisper.cpp Models (On-Demand)", "3. 本机离线 Whisper.cpp 模型（按需一键下载 · 零月费）")}</strong>
            {localAsr.cli_available ? (
              <span className="badge green">{tr("whisper-cli Ready", "whisper-cli 已就绪")}</span>
            ) : (
              <span className="badge amber">{tr("whisper-cli Not Found", "未检测到 whisper-cli")}</span>
            )}
          </div>
          {!localAsr.cli_available && (
            <p className="small mono wrap-text">{tr(`Install CLI: ${localAsr.install_hint}`, `安装命令：${localAsr.install_hint}`)}</p>
          )}
          {(localAsr.models ?? []).map((m) => (
            <div key={m.id} className="wk-recording-row">
              <div className="stack wk-recording-text">
                <strong className="long-text">{m.label}</strong>
                <span className="small muted">
                  {m.size_mb} MB {m.installed && <span className="badge green">{tr("Installed", "已安装")}</span>}
                </span>
              </div>
              {m.installed ? (
                <button type="button" className="btn ghost" disabled={busy} onClick={() => void removeModel(m.id)}>
                  {tr("Remove", "移除")}
                </button>
              ) : (
                <button type="button" className="btn ghost" disabled={busy} onClick={() => void downloadModel(m.id)}>
                  {caption(`model:${m.id}`, tr("Download", "一键下载"))}
                </button>
              )}
            </div>
          ))}
        </section>
      )}

      <section className="stack recorder-section">
        <div className="row-between wrap">
          <strong>
            {tr(
              "4. AI Notes / Mindmap & Open Ecosystem (Obsidian · Agent API · Webhook)",
              "4. AI 纪要 / 思维导图 & 第三方生态（Obsidian · Agent API · Webhook）",
            )}
          </strong>
          <button type="button" className="btn ghost" disabled={busy} onClick={() => void saveExportConfig()}>
            {caption("pipeline", tr("Save Export Config", "保存导出配置"))}
          </button>
        </div>
        <div className="grid-2 tight">
          <input
            className="text-input mono"
            data-testid="export-dir"
            value={config.export_dir}
            placeholder={tr("Export folder (e.g. Obsidian Vault path)", "Markdown 导出目录（可直接填 Obsidian Vault 路径）")}
            onChange={(e) => setConfig({ ...config, export_dir: e.target.value })}
          />
          <input
            className="text-input mono"
            data-testid="webhook-url"
            value={config.webhook_url}
            placeholder={tr("Optional Sync Webhook URL (n8n / Dify / Slack)", "第三方 Sync Webhook URL（可选：n8n / Dify / 飞书）")}
            onChange={(e) => setConfig({ ...config, webhook_url: e.target.value })}
          />
        </div>
        {notesApi && (
          <p className="small mono wrap-text">
            {tr(`Local Agent / MCP Notes API: ${notesApi}/list · ${notesApi}/search?q=...`, `第三方 Agent / MCP 本地直读接口：${notesApi}/list · ${notesApi}/search?q=...`)}
          </p>
        )}
        <div className="button-row">
          {TEMPLATES.map((tpl) => (
            <button key={tpl.id} type="button" className="btn" disabled={busy} onClick={() => void generate(tpl.id)}>
              {caption(`note:${tpl.id}`, tr(tpl.en, tpl.zh))}
            </button>
          ))}
        </div>
        {note && (
          <div className="stack" data-testid="last-note">
            <MindMapPreview outline={note.mindmap_outline} mermaid={note.mindmap_mermaid} filename={note.filename} isZh={zh} onExportSvg={(svg) => void exportSvg(svg)} />
            <span className="small mono wrap-text">{`📄 ${note.saved_md_path} (${note.provider_used})`}</span>
            <p className="pre-wrap small note-text">{note.note_markdown}</p>
          </div>
        )}
      </section>
    </div>
  );
}
