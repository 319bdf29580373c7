// The clock's hardware tools offered to the AI model (switches, a test run, the recent calls and
// the readiness advice) and the recordings on the clock's memory card. Stands alone as a card or
// sits inside the settings view's collapsible card.
import { useCallback, useEffect, useRef, useState } from "react";
import { invoke, listen } from "../../backend";
import {
  canTryTool,
  clockToolsTexts,
  readinessAdvice,
  readinessBadge,
  recentCallLines,
  recordingButtons,
  recordingLine,
  recordingsTexts,
  rereadsRecordings,
  sdcardBadge,
  toolCountLine,
  transcriptText,
  transcriptionHeading,
  tryFailureToast,
  type ClockRecordingsListing,
  type ClockTool,
  type ClockToolsState,
  type ClockTranscription,
} from "../../clockTools/clockTools";
import { errorText } from "../../shell/viewProps";
import type { GlintState } from "../../state/records";
import "./clockTools.css";

export interface ClockToolsPanelProps {
  snapshot: Pick<GlintState, "connected">;
  lang: string;
  onToast(text: string): void;
  embedded?: boolean;
}

const RECORDINGS_REREAD_MS = 500;

export function ClockToolsPanel({ snapshot, lang, onToast, embedded = false }: ClockToolsPanelProps) {
  const connected = Boolean(snapshot.connected);
  const [tools, setTools] = useState<ClockToolsState | null>(null);
  const [listing, setListing] = useState<ClockRecordingsListing | null>(null);
  const [tryingId, setTryingId] = useState<string | null>(null);
  const [switchingId, setSwitchingId] = useState<string | null>(null);
  const [busyRecording, setBusyRecording] = useState<string | null>(null);
  const [transcription, setTranscription] = useState<ClockTranscription | null>(null);
  const timers = useRef<number[]>([]);
  useEffect(() => () => timers.current.forEach((id) => window.clearTimeout(id)), []);

  // Reads are quiet: a failure keeps what the panel showed before.
  const readTools = useCallback(async () => {
    try {
      const state = await invoke<ClockToolsState>("get_clock_tools_state");
      if (state && Array.isArray(state.tools)) setTools(state);
    } catch {
      // keep the previous state
    }
  }, []);

  // Renewed with the connected flag: a disconnected clock is not asked. Quiet like the tools read:
  // a failure keeps the list shown before.
  const readRecordings = useCallback(async () => {
    if (!connected) return;
    try {
      const answer = await invoke<ClockRecordingsListing>("list_clock_recordings");
      setListing(answer ?? {});
    } catch {
      // keep the previous listing
    }
  }, [connected]);

  useEffect(() => {
    void readTools();
    void readRecordings();
    const stop = listen("glint://tool-call", () => void readTools());
    return stop;
  }, [readTools, readRecordings]);

  const refresh = () => {
    void readTools();
    void readRecordings();
  };

  // The switches wait for the answer and the re-read: a second click on the state shown before
  // would send the same value again and lose the first change.
  const toggle = async (tool: ClockTool) => {
    if (switchingId !== null) return;
    setSwitchingId(tool.id);
    try {
      await invoke("set_clock_tool_enabled", { toolId: tool.id, enabled: !tool.enabled });
    } catch (err) {
      onToast(errorText(err));
    }
    try {
      await readTools();
    } finally {
      setSwitchingId(null);
    }
  };

  const tryTool = async (tool: ClockTool) => {
    setTryingId(tool.id);
    try {
      await invoke("exec_clock_tool", { tool: tool.id, args: tool.sample_args ?? {} });
      onToast(clockToolsTexts.executed(lang, tool.id));
      await readTools();
      if (rereadsRecordings(tool)) timers.current.push(window.setTimeout(() => void readRecordings(), RECORDINGS_REREAD_MS));
    } catch (err) {
      onToast(tryFailureToast(tool.id, errorText(err)));
    } finally {
      setTryingId(null);
    }
  };

  const transcribe = async (name: string) => {
    setBusyRecording(name);
    try {
      const answer = await invoke<ClockTranscription>("download_and_transcribe_clock_recording", { name });
      setTranscription({
        name: answer?.name ?? name,
        engine: answer?.engine ?? "",
        transcript: typeof answer?.transcript === "string" ? answer.transcript : "",
      });
      onToast(recordingsTexts.transcribed(lang, name));
    } catch (err) {
      onToast(errorText(err));
    } finally {
      setBusyRecording(null);
    }
  };

  const remove = async (name: string) => {
    setBusyRecording(name);
    try {
      await invoke("delete_clock_recording", { name });
      onToast(recordingsTexts.deleted(lang, name));
      await readRecordings();
    } catch (err) {
      onToast(errorText(err));
    } finally {
      setBusyRecording(null);
    }
  };

  const readiness = tools?.model_readiness ?? null;
  const badge = readiness ? readinessBadge(readiness.tier, lang) : null;
  const calls = recentCallLines(tools?.recent_calls ?? []);
  const files = listing?.files ?? [];
  const card = listing ? sdcardBadge(listing, lang) : null;

  return (
    <div className={`clock-tools stack ${embedded ? "" : "card"}`} data-testid="clock-tools">
      <div className="row-between wrap">
        <div className="stack tight grow min0">
          {!embedded && <h3>{clockToolsTexts.title(lang)}</h3>}
          <p className="muted small">{clockToolsTexts.intro(lang)}</p>
        </div>
        <button className="btn" data-testid="clock-tools-refresh" onClick={refresh}>
          {clockToolsTexts.refresh(lang)}
        </button>
      </div>

      {readiness && badge && tools && (
        <div className="note stack tight" data-testid="model-readiness">
          <div className="row-wrap">
            <strong className="mono long-text readiness-model">{readiness.model_label}</strong>
            <span className={`badge ${badge.tone}`}>{badge.text}</span>
            <span className="small muted" data-testid="tool-count">{toolCountLine(tools, lang)}</span>
          </div>
          <p className="small">{readinessAdvice(readiness, lang)}</p>
        </div>
      )}

      {tools === null ? (
        <p className="muted small" data-testid="clock-tools-loading">…</p>
      ) : (
        <div className="tool-grid">
          {tools.tools.map((tool) => (
            <div className="tool-card" key={tool.id} data-testid={`tool-${tool.id}`}>
              <div className="row-between">
                <label className="check min0">
                  <input
                    type="checkbox"
                    checked={tool.enabled}
                    disabled={switchingId !== null}
                    onChange={() => void toggle(tool)}
                  />
                  <strong className="tool-name" title={tool.name}>{tool.name}</strong>
                </label>
                <button
                  className="btn small-btn"
                  data-testid={`try-${tool.id}`}
                  disabled={!canTryTool(connected, tryingId)}
                  onClick={() => void tryTool(tool)}
                >
                  {tryingId === tool.id ? "..." : clockToolsTexts.test(lang)}
                </button>
              </div>
              <p className="muted small long-text">{tool.description}</p>
            </div>
          ))}
        </div>
      )}

      {calls.length > 0 && (
        <div className="stack tight" data-testid="recent-calls">
          <strong className="small">{clockToolsTexts.recentHeading(lang)}</strong>
          <ul className="call-list">
            {calls.map((c, i) => (
              <li key={i} className="call-line">
                <span>{c.mark}</span>
                <code className="call-text long-text" title={c.call}>{c.call}</code>
                <span className="muted call-summary long-text" title={c.summary}>{c.summary}</span>
              </li>
            ))}
          </ul>
        </div>
      )}

      <div className="stack tight" data-testid="recordings">
        <div className="row-between wrap">
          <strong>{recordingsTexts.heading(lang)}</strong>
          {card && (
            <span className={`badge ${card.tone}`} data-testid="sdcard-badge">{card.text}</span>
          )}
        </div>
        {files.length === 0 ? (
          <p className="muted small empty-state" data-testid="recordings-empty">{recordingsTexts.empty(lang)}</p>
        ) : (
          <ul className="recording-list">
            {files.map((file) => {
              const buttons = recordingButtons(busyRecording, file.name, lang);
              return (
                <li key={file.name} className="recording-row" data-testid={`recording-${file.name}`}>
                  <span className="mono small long-text">{recordingLine(file)}</span>
                  <span className="row-wrap">
                    <button className="btn small-btn" disabled={buttons.disabled} onClick={() => void transcribe(file.name)}>
                      {buttons.transcribeCaption}
                    </button>
                    <button className="btn small-btn danger" disabled={buttons.disabled} onClick={() => void remove(file.name)}>
                      {recordingsTexts.remove(lang)}
                    </button>
                  </span>
                </li>
              );
            })}
          </ul>
        )}
        {transcription && (
          <div className="note stack tight" data-testid="transcription">
            <strong className="small long-text">{transcriptionHeading(transcription)}</strong>
            <p className="small wrap-text">{transcriptText(transcription, lang)}</p>
          </div>
        )}
      </div>
    </div>
  );
}
