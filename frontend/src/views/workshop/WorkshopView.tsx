// The workshop: the clock's special-purpose editions (macro deck, pocket recorder, sales ticker),
// each aimed at the device address in the header.
import { useEffect, useRef, useState } from "react";
import { invoke } from "../../backend";
import { failureText, type ViewProps } from "../../shell/viewProps";
import type { MacroSlot } from "../../texts/macros";
import { currentDeviceAddress, deviceUrlArg, formatDuration, formatSize, mergeMacros } from "./workshopLogic";
import "./workshop.css";

interface RecorderFile {
  name: string;
  format?: string;
  duration_sec?: number;
  size_bytes?: number;
  bookmarks_sec?: number[];
}
interface RecorderListing {
  storage?: string;
  free_kb?: number;
  files?: RecorderFile[];
}
interface Minutes {
  engine?: string;
  saved_md_path?: string;
  saved_wav_path?: string;
  markdown_summary?: string;
}

const ACTIONS: { value: string; key: "actionDictate" | "actionHotkey" | "actionText" | "actionCommand" | "actionNoop" }[] = [
  { value: "dictate", key: "actionDictate" },
  { value: "hotkey", key: "actionHotkey" },
  { value: "text", key: "actionText" },
  { value: "command", key: "actionCommand" },
  { value: "noop", key: "actionNoop" },
];

export function WorkshopView(props: ViewProps) {
  const { t, snapshot, settings, onToast } = props;
  const current = currentDeviceAddress({
    connected: snapshot.connected,
    via: snapshot.via ?? "",
    endpoint: snapshot.endpoint ?? "",
    wifi_ip: snapshot.wifi_ip ?? "",
    clock_url: settings.clock_url ?? "",
  });
  const [address, setAddress] = useState(current);
  const [edited, setEdited] = useState(false);
  useEffect(() => {
    if (!edited) setAddress(current);
  }, [current, edited]);

  const [macros, setMacros] = useState<MacroSlot[]>(() => t.defaultMacros.map((m) => ({ ...m })));
  const [touched, setTouched] = useState(false);
  const [macroBusy, setMacroBusy] = useState(false);
  const lastTemplate = useRef(t.defaultMacros);
  useEffect(() => {
    if (lastTemplate.current === t.defaultMacros) return;
    lastTemplate.current = t.defaultMacros;
    if (!touched) setMacros(t.defaultMacros.map((m) => ({ ...m })));
  }, [t.defaultMacros, touched]);

  const [listing, setListing] = useState<RecorderListing | null>(null);
  const [fetched, setFetched] = useState(false);
  const [listBusy, setListBusy] = useState(false);
  const [fileInWork, setFileInWork] = useState<string | null>(null);
  const [useCloud, setUseCloud] = useState(false);
  const [minutes, setMinutes] = useState<Minutes | null>(null);

  const [amount, setAmount] = useState("$199.00");
  const [currency, setCurrency] = useState("USD");
  const [label, setLabel] = useState("Kalvory Store · Test Order");
  const [tickerBusy, setTickerBusy] = useState(false);
  const [tickerResult, setTickerResult] = useState<string | null>(null);

  const deviceUrl = deviceUrlArg(address);
  const quillonActive = snapshot.connected && snapshot.fw_variant === "quillon-macro";
  const recorderActive = snapshot.connected && snapshot.fw_variant === "marisole-recorder";

  async function readMacros() {
    setMacroBusy(true);
    setTouched(true);
    try {
      const reply = await invoke<{ macros: unknown; device_url: string }>("quillon_fetch_macros", { deviceUrl });
      setMacros(mergeMacros(t.defaultMacros, reply.macros));
      onToast(`${t.toastMacrosRead} ${reply.device_url}`);
    } catch (e) {
      onToast(failureText(t.toastMacrosReadFailed, e));
    } finally {
      setMacroBusy(false);
    }
  }

  async function saveMacros() {
    setMacroBusy(true);
    setTouched(true);
    try {
      const reply = await invoke<{ macros: unknown; device_url: string }>("quillon_save_macros", { deviceUrl, macros });
      setMacros(mergeMacros(t.defaultMacros, reply.macros));
      onToast(`${t.toastMacrosSaved} ${reply.device_url}`);
    } catch (e) {
      onToast(failureText(t.toastMacrosSaveFailed, e));
    } finally {
      setMacroBusy(false);
    }
  }

  function editMacro(slot: number, change: Partial<MacroSlot>) {
    setTouched(true);
    setMacros((list) => list.map((m) => (m.slot === slot ? { ...m, ...change } : m)));
  }

  async function fetchRecordings() {
    setListBusy(true);
    try {
      const reply = await invoke<RecorderListing>("recorder_list_files", { deviceUrl });
      setListing(reply);
      setFetched(true);
      onToast(`${(reply.files ?? []).length} ${t.toastRecsLoaded}`);
    } catch (e) {
      onToast(failureText(t.toastRecsLoadFailed, e));
    } finally {
      setListBusy(false);
    }
  }

  async function deleteRecording(name: string) {
    if (!window.confirm(t.confirmDeleteRecording.replace("{name}", name))) return;
    try {
      const reply = await invoke<{ detail: string }>("recorder_delete_file", { deviceUrl, fileName: name });
      setListing((l) => (l ? { ...l, files: (l.files ?? []).filter((f) => f.name !== name) } : l));
      onToast(reply.detail);
    } catch (e) {
      onToast(failureText(t.toastRecDeleteFailed, e));
    }
  }

  async function summarize(name: string) {
    setFileInWork(name);
    try {
      const reply = await invoke<Minutes>("recorder_transcribe_and_summarize", { deviceUrl, fileName: name, useCloudLlm: useCloud });
      setMinutes(reply);
      onToast(`${t.toastMinutesGenerated} ${reply.saved_md_path ?? ""}`);
    } catch (e) {
      onToast(failureText(t.toastMinutesFailed, e));
    } finally {
      setFileInWork(null);
    }
  }

  async function copyMarkdown(text: string) {
    try {
      await invoke("copy_text_to_clipboard_cmd", { text });
      onToast(t.toastMarkdownCopied);
    } catch (e) {
      try {
        await navigator.clipboard.writeText(text);
        onToast(t.toastMarkdownCopied);
      } catch {
        onToast(failureText(t.toastCopyFailed, e));
      }
    }
  }

  async function openDir(kind: "minutes" | "recordings") {
    try {
      const path = await invoke<string>("open_kalvory_output_dir", { kind });
      onToast(`${t.toastOpenedFinder}: ${path}`);
    } catch (e) {
      onToast(failureText(t.toastOpenDirFailed, e));
    }
  }

  async function sendTicker() {
    setTickerBusy(true);
    try {
      const reply = await invoke<{ detail: string }>("trigger_rastovel_test_webhook", { deviceUrl, amount, currency, label });
      setTickerResult(reply.detail);
      onToast(`Cha-Ching! ${reply.detail}`);
    } catch (e) {
      const text = failureText(t.toastTickerFailed, e);
      setTickerResult(text);
      onToast(text);
    } finally {
      setTickerBusy(false);
    }
  }

  const variant = snapshot.fw_variant || "task-lamp";
  const files = listing?.files ?? [];
  const storageBadge = listing
    ? `${listing.storage || "storage"} · ${listing.free_kb ?? 0} KB ${t.marisoleFree}`
    : `${snapshot.recorder_storage || "marisole-recorder"}${snapshot.recorder_active ? ` · ${t.marisoleRecording}` : ""}`;
  const tokenSet = (settings.cloud_api_token ?? "").trim() !== "";

  return (
    <div className="view stack workshop" data-testid="workshop-view">
      <div className="card stack">
        <div className="row-between wrap">
          <h2 className="view-title">{t.workshopTitle}</h2>
          {snapshot.connected ? (
            <span className="badge green">{`${variant} (${snapshot.via})`}</span>
          ) : (
            <span className="badge amber">{t.workshopManualUrlMode}</span>
          )}
        </div>
        <p className="muted wrap-text">{t.workshopSub}</p>
        <div className="field-row">
          <input
            className="text-input mono grow"
            aria-label="device address"
            data-testid="device-address"
            value={address}
            onChange={(e) => {
              setEdited(true);
              setAddress(e.target.value);
            }}
          />
          <button
            type="button"
            className="btn ghost"
            onClick={() => {
              setEdited(false);
              setAddress(current);
            }}
          >
            {t.btnRestoreCurrentDevice}
          </button>
        </div>
      </div>

      <div className="card stack" data-testid="quillon-card">
        <div className="row-between wrap">
          <h3>{t.quillonTitle}</h3>
          {quillonActive ? (
            <span className="badge green">{`${t.connected} · Page ${(snapshot.quillon_page ?? 0) + 1} · ${snapshot.quillon_knob_mode || "knob"}`}</span>
          ) : (
            <span className="badge">quillon-macro</span>
          )}
        </div>
        <p className="muted wrap-text">{t.quillonSub}</p>
        <div className="button-row">
          <button type="button" className="btn" disabled={macroBusy} onClick={() => void readMacros()}>
            {t.btnReadFromDevice}
          </button>
          <button
            type="button"
            className="btn ghost"
            disabled={macroBusy}
            onClick={() => {
              setTouched(false);
              setMacros(t.defaultMacros.map((m) => ({ ...m })));
            }}
          >
            {t.btnRestoreTemplate}
          </button>
          <button type="button" className="btn primary" disabled={macroBusy} onClick={() => void saveMacros()}>
            {macroBusy ? t.btnSavingQuillon : t.btnSaveQuillon}
          </button>
        </div>
        <label className="switch-row">
          <span className="switch-text">
            <strong>
              {t.quillonPasteTitle}{" "}
              {(settings.paste_to_frontmost_cursor || quillonActive) && (
                <span className="badge green">{quillonActive ? t.badgeQuillonAuto : t.badgeEnabledShort}</span>
              )}
            </strong>
            <span className="muted small">{t.quillonPasteSub}</span>
          </span>
          <input
            type="checkbox"
            checked={!!settings.paste_to_frontmost_cursor}
            onChange={(e) => void props.onUpdateSettings({ ...settings, paste_to_frontmost_cursor: e.target.checked })}
          />
        </label>
        <div className="macro-grid">
          {macros.map((m) => (
            <div key={m.slot} className="macro-slot stack" data-testid={`macro-slot-${m.slot}`}>
              <div className="row-between macro-slot-head">
                <strong className="small">SLOT #{m.slot + 1}</strong>
                <span className="badge" title={m.action}>
                  {m.action}
                </span>
              </div>
              <label className="small muted">
                {t.macroLabelField}
                <input className="text-input" value={m.label} placeholder={`KEY ${m.slot + 1}`} onChange={(e) => editMacro(m.slot, { label: e.target.value })} />
              </label>
              <label className="small muted">
                {t.macroActionField}
                <select className="text-input" value={m.action} onChange={(e) => editMacro(m.slot, { action: e.target.value })}>
                  {ACTIONS.map((a) => (
                    <option key={a.value} value={a.value}>
                      {t[a.key]}
                    </option>
                  ))}
                </select>
              </label>
              <label className="small muted">
                {t.macroKeysField}
                <input className="text-input mono" value={m.keys} placeholder="CMD+SHIFT+P" onChange={(e) => editMacro(m.slot, { keys: e.target.value })} />
              </label>
            </div>
          ))}
        </div>
      </div>

      <div className="card stack" data-testid="marisole-card">
        <div className="row-between wrap">
          <h3>{t.marisoleTitle}</h3>
          {(recorderActive || listing) && <span className="badge green">{storageBadge}</span>}
        </div>
        <p className="muted wrap-text">{t.marisoleSub}</p>
        <div className="button-row">
          <button type="button" className="btn ghost" onClick={() => void openDir("minutes")}>
            {t.btnOpenMinutesDir}
          </button>
          <button type="button" className="btn primary" disabled={listBusy} onClick={() => void fetchRecordings()}>
            {listBusy ? t.btnFetchingRecordings : t.btnFetchRecordings}
          </button>
        </div>
        <div className="engine-block stack">
          <strong>{t.minutesStrategyTitle}</strong>
          <p className="muted small wrap-text">
            {t.minutesStrategySub}: <code>{settings.asr_mode}</code> {t.minutesStrategyHint}
          </p>
          <div className="segmented" role="group">
            <button type="button" className={!useCloud ? "active" : ""} aria-pressed={!useCloud} onClick={() => setUseCloud(false)}>
              {t.btnOllamaLocal}
            </button>
            <button type="button" className={useCloud ? "active" : ""} aria-pressed={useCloud} onClick={() => setUseCloud(true)}>
              {t.btnKalvoryCloud}
            </button>
          </div>
          {useCloud ? (
            <div className="row-between wrap">
              <span className="small wrap-text">
                {tokenSet
                  ? `${t.cloudSummaryReady} (${settings.cloud_base_url}) · ⚡ ${Number(settings.cloud_credits_balance ?? 0).toLocaleString("en-US")} ${t.creditsUnit}`
                  : t.cloudSummaryUnauthed}
              </span>
              <button type="button" className="btn ghost" onClick={props.onOpenCloud}>
                {tokenSet ? t.btnViewCredits : t.btnGoCloudLogin}
              </button>
            </div>
          ) : (
            <div className="grid-2 tight">
              <label className="small muted">
                {t.ollamaBaseUrl}
                <input
                  className="text-input mono"
                  value={settings.ollama_base_url ?? ""}
                  placeholder="http://127.0.0.1:11434"
                  onChange={(e) => void props.onUpdateSettings({ ...settings, ollama_base_url: e.target.value })}
                />
              </label>
              <label className="small muted">
                {t.ollamaModel}
                <input
                  className="text-input mono"
                  value={settings.ollama_model ?? ""}
                  placeholder="qwen2.5:7b"
                  onChange={(e) => void props.onUpdateSettings({ ...settings, ollama_model: e.target.value })}
                />
              </label>
            </div>
          )}
        </div>
        {files.length === 0 ? (
          <p className="empty-state muted">{fetched ? t.recordingsEmptyFetched : t.recordingsEmptyHint}</p>
        ) : (
          <div className="wk-recording-list">
            {files.map((f) => {
              const marks = f.bookmarks_sec ?? [];
              const working = fileInWork === f.name;
              return (
                <div key={f.name} className="wk-recording-row" data-testid="recording-row">
                  <div className="stack grow wk-recording-text">
                    <div className="row-wrap">
                      <strong className="mono long-text">{f.name}</strong>
                      <span className="badge">{f.format || "wav"}</span>
                    </div>
                    <span className="small muted">
                      ⏱ {formatDuration(f.duration_sec ?? 0)} · {formatSize(f.size_bytes ?? 0)}
                      {marks.length > 0 && (
                        <span className="badge amber">{`🔖 ${marks.length} ${t.bookmarksLabel} (${marks.map((s) => `${Math.round(s)}s`).join(", ")})`}</span>
                      )}
                    </span>
                  </div>
                  <div className="button-row">
                    <button type="button" className="btn primary" disabled={fileInWork !== null} onClick={() => void summarize(f.name)}>
                      {working ? t.btnTranscribing : t.btnTranscribeSummarize}
                    </button>
                    <button type="button" className="btn ghost" disabled={fileInWork !== null} onClick={() => void deleteRecording(f.name)}>
                      {t.btnDelete}
                    </button>
                  </div>
                </div>
              );
            })}
          </div>
        )}
        {minutes && (
          <div className="stack minutes-card" data-testid="latest-minutes">
            <div className="row-between wrap">
              <strong>{t.latestMinutesTitle}</strong>
              {minutes.engine && <span className="badge">{minutes.engine}</span>}
            </div>
            <div className="button-row">
              <button type="button" className="btn ghost" onClick={() => void openDir("recordings")}>
                {t.btnRecordingsDir}
              </button>
              <button type="button" className="btn ghost" onClick={() => void openDir("minutes")}>
                {t.btnMinutesDir}
              </button>
              {minutes.markdown_summary && (
                <button type="button" className="btn ghost" onClick={() => void copyMarkdown(minutes.markdown_summary ?? "")}>
                  {t.btnCopyMarkdown}
                </button>
              )}
            </div>
            <span className="small mono wrap-text">MD: {minutes.saved_md_path}</span>
            <span className="small mono wrap-text">WAV: {minutes.saved_wav_path}</span>
            <pre className="markdown-preview">{minutes.markdown_summary}</pre>
          </div>
        )}
      </div>

      <div className="card stack" data-testid="rastovel-card">
        <h3>{t.rastovelTitle}</h3>
        <p className="muted wrap-text">{t.rastovelSub}</p>
        <div className="grid-3">
          <label className="small muted">
            {t.tickerAmountLabel}
            <input className="text-input" value={amount} placeholder="$199.00" onChange={(e) => setAmount(e.target.value)} />
          </label>
          <label className="small muted">
            {t.tickerCurrencyLabel}
            <input className="text-input" value={currency} placeholder="USD" onChange={(e) => setCurrency(e.target.value)} />
          </label>
          <label className="small muted">
            {t.tickerNoteLabel}
            <input className="text-input" value={label} placeholder="Kalvory Store · Test Order" onChange={(e) => setLabel(e.target.value)} />
          </label>
        </div>
        <div className="button-row">
          <button type="button" className="btn primary" disabled={tickerBusy} onClick={() => void sendTicker()}>
            {tickerBusy ? t.btnSendingTicker : t.btnTriggerChaChing}
          </button>
        </div>
        {tickerResult && (
          <p className="mono small wrap-text" data-testid="ticker-result">
            {tickerResult}
          </p>
        )}
      </div>
    </div>
  );
}
