// The copilot on the home view: the feed of what the coding agents did, approving or holding a
// waiting step, chat by text or push-to-talk, the full-duplex call through the cloud, and short
// texts straight to the clock's screen.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { invoke, listen } from "../../backend";
import { startMicCapture, type MicHandle, type VoiceSample } from "../../audio/capture";
import { playAudioBase64 } from "../../audio/playback";
import { aiServiceLabel } from "../../catalogues/voices";
import { errorText, failureText } from "../../shell/viewProps";
import type { CharacterStore, DesktopSettings } from "../../state/records";
import type { TextTable } from "../../texts";
import {
  dialogueStatus,
  duplexChoice,
  duplexMode,
  duplexSwitchLabel,
  followUpArg,
  isCloudService,
  isWaiting,
  itemBody,
  itemHeader,
  micErrorText,
  onUnlessOff,
  pttButtonText,
  readSnapshot,
  realtimeDeviceId,
  replyVoice,
  shownFeed,
  sourceLabel,
  turnOutcome,
  type ComposerMode,
  type DuplexMode,
  type FeedSnapshot,
  type TurnResult,
} from "./copilotLogic";
import "./copilot.css";
import { FoldHint } from "../../shell/FoldHint";

export interface CopilotPanelProps {
  settings: DesktopSettings;
  characters: CharacterStore;
  personaName: string;
  isLoggedIn: boolean;
  partnerDialogueState?: string;
  strings: TextTable;
  hasRichCards: boolean;
  onSendScreenBubble?: (text: string) => Promise<boolean>;
  richCardNode?: ReactNode;
  onUpdateSettings(next: DesktopSettings): Promise<boolean>;
  onOpenCloud(): void;
  onToast(text: string): void;
}

interface RealtimeSession {
  session_id?: string;
  provider?: string;
  channel?: string;
  degraded_to_edge_do?: boolean;
}

export function CopilotPanel(props: CopilotPanelProps) {
  const { settings, strings: t, personaName, onToast } = props;
  const [feed, setFeed] = useState<FeedSnapshot>({ items: [], pending_confirm_count: 0 });
  const [text, setText] = useState("");
  const [mode, setMode] = useState<ComposerMode>("chat");
  const [followUps, setFollowUps] = useState<Record<string, string>>({});
  const [dispatchTerminal, setDispatchTerminal] = useState(false);
  const [speakReply, setSpeakReply] = useState(true);
  const [busy, setBusy] = useState(false);
  const [recording, setRecording] = useState(false);
  const [seconds, setSeconds] = useState(0);
  const [level, setLevel] = useState(0);
  const [micError, setMicError] = useState("");
  const [session, setSession] = useState<RealtimeSession | null>(null);
  const [callBusy, setCallBusy] = useState(false);
  const busyRef = useRef(false);
  const recorder = useRef<MicHandle | null>(null);
  const starting = useRef(false);
  // A release that comes while the microphone is still opening stops the recording once it runs.
  const releasedEarly = useRef(false);
  const toast = useRef(onToast);
  toast.current = onToast;

  const cloud = isCloudService(settings);
  const duplex = duplexMode(settings);
  const screenAvailable = props.hasRichCards && typeof props.onSendScreenBubble === "function";
  const composer: ComposerMode = screenAvailable ? mode : "chat";

  const loadFeed = useCallback(async () => {
    try {
      const snapshot = readSnapshot(await invoke("get_assistant_feed_cmd"));
      if (snapshot) setFeed(snapshot);
    } catch {
      // The old feed stays.
    }
  }, []);

  useEffect(() => {
    void loadFeed();
    const stopDigest = listen<{ snapshot?: unknown }>("glint://assistant-digest", (payload) => {
      const snapshot = readSnapshot(payload?.snapshot);
      if (snapshot) setFeed(snapshot);
    });
    const stopError = listen("glint://partner-conversation-error", () => toast.current(t.partnerConversationError));
    return () => {
      stopDigest();
      stopError();
    };
  }, [loadFeed, t.partnerConversationError]);

  useEffect(() => () => recorder.current?.cancel(), []);

  const setBusyFlag = (value: boolean) => {
    busyRef.current = value;
    setBusy(value);
  };

  // One turn at a time; the feed is read again after every turn.
  const runTurn = async (command: string, args: Record<string, unknown>) => {
    try {
      const result = await invoke<TurnResult>(command, args);
      void loadFeed();
      const outcome = turnOutcome(result, speakReply);
      if (outcome && "toast" in outcome) onToast(outcome.toast);
      else if (outcome && "play" in outcome) void playAudioBase64(outcome.play).catch(() => undefined);
    } catch (err) {
      void loadFeed();
      onToast(failureText(t.toastActionFailed, err));
    }
  };

  const send = async () => {
    const message = text.trim();
    if (message === "" || busyRef.current) return;
    setBusyFlag(true);
    try {
      if (composer === "screen" && props.onSendScreenBubble) {
        if (await props.onSendScreenBubble(message)) setText("");
      } else {
        setText("");
        await runTurn("assistant_send_message_cmd", { message, speakReply, dispatchTerminal });
      }
    } finally {
      setBusyFlag(false);
    }
  };

  const resolve = async (itemId: string, decision: "approve" | "reject") => {
    if (busyRef.current) return;
    setBusyFlag(true);
    const followUp = followUpArg(followUps[itemId]);
    setFollowUps((all) => {
      const rest = { ...all };
      delete rest[itemId];
      return rest;
    });
    try {
      await runTurn("assistant_resolve_confirm_cmd", { itemId, decision, followUp, speakReply });
    } finally {
      setBusyFlag(false);
    }
  };

  const stopRecording = async (auto?: VoiceSample) => {
    const handle = recorder.current;
    if (!handle) {
      if (starting.current) releasedEarly.current = true;
      return;
    }
    recorder.current = null;
    setRecording(false);
    setBusyFlag(true);
    try {
      const sample = auto ?? (await handle.stop());
      await runTurn("assistant_voice_ptt_turn_cmd", { wavBytes: Array.from(sample.wavBytes), speakReply, dispatchTerminal });
    } catch (err) {
      onToast(failureText(t.toastActionFailed, err));
    } finally {
      setBusyFlag(false);
      setSeconds(0);
      setLevel(0);
    }
  };
  const stopRef = useRef(stopRecording);
  stopRef.current = stopRecording;

  const startRecording = async () => {
    if (recording || starting.current || busyRef.current) return;
    starting.current = true;
    releasedEarly.current = false;
    setMicError("");
    try {
      recorder.current = await startMicCapture(
        (s, l) => {
          setSeconds(s);
          setLevel(l);
        },
        (sample) => void stopRef.current(sample),
      );
      setRecording(true);
    } catch (err) {
      recorder.current = null;
      setMicError(micErrorText(t, errorText(err)));
    } finally {
      starting.current = false;
    }
    if (recorder.current && releasedEarly.current) void stopRef.current();
  };

  const saveDuplex = (next: DuplexMode) => props.onUpdateSettings({ ...settings, voice_duplex_mode: next });

  const startCall = async () => {
    if (!props.isLoggedIn) {
      props.onOpenCloud();
      return;
    }
    setCallBusy(true);
    try {
      const started = await invoke<RealtimeSession>("start_agora_rtc_agent_cmd", {
        mode: "persona_copilot",
        deviceId: realtimeDeviceId(settings),
      });
      setSession(started ?? {});
      await saveDuplex("full_duplex");
      onToast(started?.degraded_to_edge_do ? t.raAgoraToastDegraded : t.raAgoraToastStarted);
    } catch (err) {
      onToast(failureText(t.raAgoraToastFailed, err));
    } finally {
      setCallBusy(false);
    }
  };

  const endCall = useCallback(
    async (current: RealtimeSession | null, saveTo: DesktopSettings) => {
      setCallBusy(true);
      try {
        if (current?.session_id) await invoke("stop_agora_rtc_agent_cmd", { sessionId: current.session_id });
        setSession(null);
        await props.onUpdateSettings({ ...saveTo, voice_duplex_mode: "half_duplex" });
        toast.current(t.raAgoraToastStopped);
      } catch (err) {
        toast.current(failureText(t.raAgoraToastFailed, err));
      } finally {
        setCallBusy(false);
      }
    },
    [props.onUpdateSettings, t.raAgoraToastStopped, t.raAgoraToastFailed], // eslint-disable-line react-hooks/exhaustive-deps
  );

  // Leaving the cloud service ends a running call.
  useEffect(() => {
    if (!cloud && session) void endCall(session, settings);
  }, [cloud]); // eslint-disable-line react-hooks/exhaustive-deps

  const chooseDuplex = (chosen: DuplexMode) => {
    const what = duplexChoice(duplex, chosen, session !== null);
    if (what === "end-call") void endCall(session, settings);
    else if (what === "save") void saveDuplex(chosen);
  };

  const status = dialogueStatus(props.partnerDialogueState, t);
  const items = shownFeed(feed.items);

  return (
    <div className="card copilot-panel stack" data-testid="copilot-panel">
      <div className="copilot-head">
        <div className="row-wrap">
          <h3>{t.copilotTitle}</h3>
          <span className="badge signal long-text">{personaName}</span>
          {feed.pending_confirm_count > 0 && (
            <span className="badge amber" data-testid="copilot-pending">
              {feed.pending_confirm_count} · {t.copilotNeedsConfirm}
            </span>
          )}
        </div>
        <p className="muted small">{t.copilotSub}</p>
        <div className="row-wrap">
          {duplex === "half_duplex" && <span className="badge">{aiServiceLabel(settings.ai_service, t)}</span>}
          {status && (
            <span className="badge green" data-testid="dialogue-status">
              {status}
            </span>
          )}
        </div>
      </div>

      {cloud && (
        <div className="segmented duplex-switch" role="group">
          {(["half_duplex", "full_duplex"] as const).map((m) => (
            <button
              key={m}
              type="button"
              className={duplex === m ? "active" : ""}
              aria-pressed={duplex === m}
              onClick={() => chooseDuplex(m)}
              data-testid={`duplex-${m}`}
            >
              {duplexSwitchLabel(m === "half_duplex" ? t.duplexHalfLabel : t.duplexFullLabel)}
            </button>
          ))}
        </div>
      )}

      <div className="voice-area stack tight">
        {duplex === "half_duplex" ? (
          <>
            <p className="muted small">{t.duplexHalfHint}</p>
            <button
              type="button"
              className={`btn ptt ${recording ? "recording" : ""}`}
              disabled={busy}
              onMouseDown={() => void startRecording()}
              onMouseUp={() => void stopRecording()}
              onMouseLeave={() => {
                if (recording) void stopRecording();
              }}
              onTouchStart={() => void startRecording()}
              onTouchEnd={() => void stopRecording()}
              data-testid="ptt"
            >
              {pttButtonText(t, busy, recording, seconds, level)}
            </button>
            {micError && (
              <p className="error-text small" data-testid="mic-error">
                {micError}
              </p>
            )}
          </>
        ) : (
          <>
            <div className="row-wrap">
              <span className="badge signal">{t.duplexFullLabel}</span>
              {session && (
                <span className="badge green" data-testid="call-session">
                  {session.provider ?? ""} · {session.channel ?? ""}
                </span>
              )}
            </div>
            <p className="muted small">{t.duplexFullHint}</p>
            {session ? (
              <button type="button" className="btn danger" disabled={callBusy} onClick={() => void endCall(session, settings)} data-testid="call-stop">
                {callBusy ? t.raAgoraBtnStopping : t.duplexDisconnectBtn}
              </button>
            ) : (
              <button type="button" className="btn primary" disabled={callBusy} onClick={() => void startCall()} data-testid="call-start">
                {callBusy ? t.duplexConnecting : t.duplexConnectBtn}
              </button>
            )}
          </>
        )}
      </div>

      {items.length === 0 ? (
        <p className="muted copilot-empty" data-testid="copilot-empty">
          {t.copilotDigestEmpty}
        </p>
      ) : (
        <ul className="copilot-feed" data-testid="copilot-feed">
          {items.map((item) => {
            const waiting = isWaiting(item);
            const user = item.role === "user";
            const source = sourceLabel(item.source, t);
            return (
              <li key={item.id} className={`feed-item ${waiting ? "waiting" : ""} ${user ? "mine" : ""}`} data-testid="feed-item">
                <div className="feed-head">
                  <strong className="long-text">{itemHeader(item, personaName)}</strong>
                  {!user && item.agent && <span className="badge">{item.agent}</span>}
                  {item.repo && <span className="muted small long-text">· {item.repo}</span>}
                  {item.resolution === "approved" && <span className="badge green">{t.copilotResolvedApproved}</span>}
                  {item.resolution === "rejected" && <span className="badge amber">{t.copilotResolvedRejected}</span>}
                  {source && <span className="badge">{source}</span>}
                </div>
                <p className="feed-body">{itemBody(item)}</p>
                {item.needs_confirmation && (
                  <p className="feed-confirm small">
                    <strong>{t.copilotNeedsConfirm}</strong>: {item.needs_confirmation}
                  </p>
                )}
                {waiting && (
                  <div className="stack tight">
                    <input
                      type="text"
                      placeholder={t.copilotFollowUpPlaceholder}
                      value={followUps[item.id] ?? ""}
                      onChange={(e) => setFollowUps((all) => ({ ...all, [item.id]: e.target.value }))}
                      data-testid="follow-up"
                    />
                    <div className="row-wrap">
                      <button type="button" className="btn primary" disabled={busy} onClick={() => void resolve(item.id, "approve")} data-testid="approve">
                        {t.copilotApproveContinue}
                      </button>
                      <button type="button" className="btn ghost" disabled={busy} onClick={() => void resolve(item.id, "reject")} data-testid="reject">
                        {t.copilotRejectEdit}
                      </button>
                    </div>
                  </div>
                )}
              </li>
            );
          })}
        </ul>
      )}

      <div className="composer stack tight">
        {screenAvailable && (
          <div className="row-wrap">
            <div className="segmented" role="group">
              {(["chat", "screen"] as const).map((m) => (
                <button
                  key={m}
                  type="button"
                  className={composer === m ? "active" : ""}
                  aria-pressed={composer === m}
                  onClick={() => setMode(m)}
                  data-testid={`composer-${m}`}
                >
                  {m === "chat" ? t.composerModeChat : t.composerModeScreen}
                </button>
              ))}
            </div>
            {composer === "screen" && <small className="muted">{t.sendMsgSub}</small>}
          </div>
        )}
        <div className="composer-row">
          <input
            type="text"
            value={text}
            placeholder={composer === "screen" ? t.sendMsgPlaceholder : t.copilotInputPlaceholder}
            onChange={(e) => setText(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter" && !e.nativeEvent.isComposing) {
                e.preventDefault();
                void send();
              }
            }}
            aria-label={composer === "screen" ? t.sendMsgPlaceholder : t.copilotInputPlaceholder}
            data-testid="composer"
          />
          <button type="button" className="btn primary" disabled={text.trim() === "" || busy} onClick={() => void send()} data-testid="composer-send">
            {composer === "screen" ? t.sendMsgBtn : t.copilotSendBtn}
          </button>
        </div>
      </div>

      {props.hasRichCards && props.richCardNode && (
        <details className="disclosure fold" data-testid="rich-card-fold">
          <summary>
            <span className="fold-title">
              <strong>{t.expandRichCard}</strong> <FoldHint t={t} small />
            </span>
          </summary>
          {props.richCardNode}
        </details>
      )}
      <details className="disclosure fold" data-testid="copilot-prefs">
        <summary>
          <span className="fold-title">
            <strong>{t.copilotPrefsSummary}</strong> <FoldHint t={t} small />
          </span>
        </summary>
        <div className="stack tight">
          <label className="check">
            <input
              type="checkbox"
              checked={onUnlessOff(settings.auto_summarize_preliminary)}
              onChange={(e) => void props.onUpdateSettings({ ...settings, auto_summarize_preliminary: e.target.checked })}
            />
            <span>{t.copilotAutoSummarizeLabel}</span>
          </label>
          <label className="check">
            <input
              type="checkbox"
              checked={onUnlessOff(settings.auto_speak_confirm_summary)}
              onChange={(e) => void props.onUpdateSettings({ ...settings, auto_speak_confirm_summary: e.target.checked })}
            />
            <span>{t.copilotAutoSpeakConfirmLabel}</span>
          </label>
          <label className="check">
            <input type="checkbox" checked={dispatchTerminal} onChange={(e) => setDispatchTerminal(e.target.checked)} data-testid="relay" />
            <span>{t.copilotDispatchLabel}</span>
          </label>
          <label className="check">
            <input type="checkbox" checked={speakReply} onChange={(e) => setSpeakReply(e.target.checked)} data-testid="speak-reply" />
            <span>
              {t.copilotSpeakReplyLabel} ({replyVoice(props.characters)})
            </span>
          </label>
        </div>
      </details>
    </div>
  );
}
