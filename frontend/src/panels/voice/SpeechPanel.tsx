// The companion's speaking voice, the speech recognition settings and the recognised voice clips.
import { useEffect, useRef, useState } from "react";
import { invoke, listen } from "../../backend";
import type {
  CloudAccountState,
  CloudProviderEntry,
  CloudProvidersCatalog,
  DesktopSettings,
  DeviceConfigV1,
  GlintState,
  VoiceClipRecord,
} from "../../state/records";
import type { Lang, TextTable } from "../../texts";
import { failureText, withVia } from "../../shell/viewProps";
import { OPENAI_BASE_URL } from "../../state/defaults";
import { auditionSummary, auditionVolume, sceneModeText, voiceSource, type AuditionResult } from "./voiceSource";

export interface SpeechStatus {
  authorized: boolean;
  auth_status: string;
}

export interface SpeechPanelProps {
  snapshot: GlintState | null;
  settings: DesktopSettings;
  deviceConfig: DeviceConfigV1 | null;
  voiceHistory: VoiceClipRecord[];
  isLoggedIn: boolean;
  cloudAccount: CloudAccountState | null;
  providersCatalog: CloudProvidersCatalog | null;
  fallbackActiveNote: string | null;
  isWindows: boolean;
  lang: Lang;
  strings: TextTable;
  onUpdateSettings(next: DesktopSettings): Promise<boolean>;
  onRefreshProviders(): Promise<void>;
  onOpenCloud(): void;
  onOpenStep2?: () => void;
  onToast(text: string): void;
}

export const BUILTIN_ASR_PROVIDERS: CloudProviderEntry[] = [
  { id: "auto", name: "Smart Auto", badge: "Auto", kind: "asr", enabled: true },
  { id: "whisper", name: "Whisper Large v3", badge: "Accurate", kind: "asr", enabled: true },
  { id: "deepgram", name: "Deepgram Deva", badge: "Realtime", kind: "asr", enabled: true },
];

export function targetApps(isWindows: boolean, t: TextTable): { value: string; label: string }[] {
  return [
    { value: "auto", label: t.asrTargetAuto },
    { value: "Antigravity", label: "Antigravity" },
    { value: "Code", label: "VS Code (Code)" },
    { value: "Cursor", label: "Cursor" },
    { value: "Warp", label: "Warp" },
    { value: "Ghostty", label: "Ghostty" },
    ...(isWindows ? [] : [{ value: "iTerm2", label: t.asrTargetITerm }]),
    { value: "Terminal", label: isWindows ? "Windows Terminal / PowerShell" : t.asrTargetTerminal },
    { value: "Claude", label: "Claude" },
  ];
}

// The speech engine's name and its permission state, as the panel shows them.
export function speechStatusLabel(isWindows: boolean, t: TextTable, status: SpeechStatus | null): string {
  return `${isWindows ? "System Speech" : t.speechEngineStatusName}: ${status?.auth_status ?? "—"}`;
}

const seconds = (ms: number) => (Math.max(0, ms) / 1000).toFixed(1);

export function SpeechPanel(props: SpeechPanelProps) {
  const { settings, deviceConfig, snapshot, strings: t, onToast } = props;
  const [ttsText, setTtsText] = useState(t.ttsDefaultText);
  const edited = useRef(false);
  const [status, setStatus] = useState<SpeechStatus | null>(null);
  const [authorizing, setAuthorizing] = useState(false);
  const [auditioning, setAuditioning] = useState(false);
  const [audition, setAudition] = useState<AuditionResult | null>(null);
  const [sending, setSending] = useState(false);

  useEffect(() => {
    if (!edited.current) setTtsText(t.ttsDefaultText);
  }, [t.ttsDefaultText]);

  const readStatus = () =>
    invoke<SpeechStatus>("get_speech_status_cmd").then(
      (s) => setStatus(s),
      () => undefined, // the old status stays
    );

  useEffect(() => {
    void readStatus();
    return listen<SpeechStatus>("glint://speech-status", (s) => setStatus(s));
  }, []);

  const save = (patch: Partial<DesktopSettings>) => void props.onUpdateSettings({ ...settings, ...patch });

  const source = voiceSource(deviceConfig, settings, t);
  const bindNeeded = props.isLoggedIn && (props.cloudAccount?.devices?.length ?? 0) === 0;
  const note = props.fallbackActiveNote;
  const asrMode = settings.asr_mode;
  const providers = props.providersCatalog?.asr_providers?.length ? props.providersCatalog.asr_providers : BUILTIN_ASR_PROVIDERS;

  const authorize = async () => {
    setAuthorizing(true);
    try {
      const s = await invoke<SpeechStatus>("request_speech_permission_cmd");
      setStatus(s);
      onToast(s.authorized ? t.toastSpeechAuthorized : t.toastSpeechStatus.replace("{status}", s.auth_status));
    } catch (error) {
      onToast(failureText(t.toastAuthFailed, error));
    } finally {
      setAuthorizing(false);
    }
  };

  const runAudition = async () => {
    setAuditioning(true);
    const args: Record<string, unknown> = {
      mode: source.cloudLike ? "cloud" : "local",
      locale: props.lang,
      volumePct: auditionVolume(deviceConfig, snapshot),
    };
    if (source.cloudLike) {
      args.ttsVoiceId = source.voice;
      if (source.providerId) args.ttsProviderId = source.providerId;
    } else args.systemVoiceName = source.voice;
    try {
      setAudition(await invoke<AuditionResult>("audition_voice_sample", args));
    } catch (error) {
      onToast(failureText(t.nudgeAuditionFailed, error));
    } finally {
      setAuditioning(false);
    }
  };

  const speakOnClock = async () => {
    const said = ttsText.trim();
    if (!said) return;
    setSending(true);
    try {
      const answer = await invoke<{ via?: string }>("speak_tts_to_clock", { text: said });
      onToast(withVia(t.toastClockSpoke, answer?.via));
    } catch (error) {
      onToast(failureText(t.toastSpeakFailed, error));
    } finally {
      setSending(false);
    }
  };

  const replay = async (clip: VoiceClipRecord) => {
    try {
      await invoke("play_voice_clip", { wavPath: clip.wav_path });
    } catch (error) {
      onToast(failureText(t.toastPlayFailed, error));
    }
  };
  const retranscribe = async (clip: VoiceClipRecord) => {
    try {
      const answer = await invoke<{ transcript?: string } | string>("retranscribe_voice_clip", { seq: clip.seq });
      const text = typeof answer === "string" ? answer : (answer?.transcript ?? "");
      onToast(`${t.toastRetranscribed}: ${text}`);
    } catch (error) {
      onToast(failureText(t.toastRetranscribeFailed, error));
    }
  };
  const sendToEditor = async (clip: VoiceClipRecord) => {
    try {
      const answer = await invoke<unknown>("resend_voice_to_terminal", { seq: clip.seq, textOverride: clip.transcript });
      onToast(typeof answer === "string" ? answer : JSON.stringify(answer));
    } catch (error) {
      onToast(failureText(t.toastSendEditorFailed, error));
    }
  };

  const badge = note
    ? { cls: "amber", text: `${t.pillFallbackTriggered}: ${note}` }
    : source.cloudLike && settings.cloud_fallback_to_local
      ? { cls: "green", text: t.pillFallbackArmed }
      : { cls: "", text: t.ttsBadgeRole };
  const fallbackBadge = note
    ? { cls: "amber", text: `${t.pillFallbackTriggered}: ${note}` }
    : settings.cloud_fallback_to_local
      ? { cls: "green", text: t.pillFallbackArmed }
      : { cls: "", text: t.pillCloudReady };
  const bindCard = (
    <div className="note warn-note" data-testid="bind-lock">
      <span className="wrap-text">{t.voiceCloudBindRequiredHint}</span>
      <button type="button" className="btn primary self-start" onClick={props.onOpenCloud}>
        {t.btnBindClockNow}
      </button>
    </div>
  );
  const target = settings.terminal_target === "iTerm" ? "iTerm2" : settings.terminal_target || "auto";
  const audio = deviceConfig?.audio;
  const statusLabel = speechStatusLabel(props.isWindows, t, status);

  return (
    <section className="stack voice-panel" data-testid="speech-panel">
      <div className="card stack">
        <div className="row-between">
          <h3 className="panel-title">{t.ttsTestTitle}</h3>
          <span className={`badge ${badge.cls} long-text`} data-testid="tts-badge">{badge.text}</span>
        </div>
        <dl className="facts">
          <dt>{t.ucSyncedActiveMode}</dt>
          <dd data-testid="voice-mode">{source.modeText}</dd>
          <dt>{t.ucSyncedActiveVoice}</dt>
          <dd className="long-text" data-testid="voice-name">{source.voiceLabel}</dd>
          <dt>{t.ucSyncedSceneMatrix}</dt>
          <dd>{[audio?.on_done_mode, audio?.on_confirm_mode, audio?.on_notify_mode].map((m) => sceneModeText(m, t)).join(" / ")}</dd>
        </dl>
        {source.cloudLike && bindNeeded && bindCard}
        <textarea
          className="input"
          aria-label={t.ttsInputLabel}
          rows={3}
          value={ttsText}
          onChange={(e) => {
            edited.current = true;
            setTtsText(e.target.value);
          }}
          data-testid="tts-text"
        />
        <div className="button-row">
          <button type="button" className="btn primary" disabled={auditioning} onClick={() => void runAudition()} data-testid="audition">
            {auditioning ? t.nudgeAuditioning : t.btnAuditionSelected}
          </button>
          <button type="button" className="btn" disabled={sending || !ttsText.trim()} onClick={() => void speakOnClock()} data-testid="speak-clock">
            {sending ? t.btnSendingTts : t.btnSpeakClock}
          </button>
          <button type="button" className="btn ghost" onClick={() => void props.onRefreshProviders()}>
            {t.btnRefreshProviders}
          </button>
          {props.onOpenStep2 && (
            <button type="button" className="btn ghost" onClick={props.onOpenStep2}>
              {t.ucJumpToStep2Btn}
            </button>
          )}
        </div>
        {audition && (
          <p className="small mono wrap-text" data-testid="audition-result">
            {auditionSummary(audition)}
          </p>
        )}
      </div>

      <div className="card stack">
        <div className="row-between">
          <h3 className="panel-title">{t.asrTitle}</h3>
          <span className={`badge ${status?.authorized ? "green" : "amber"}`} data-testid="speech-status">{statusLabel}</span>
        </div>
        {status && !status.authorized && (
          <button type="button" className="btn self-start" disabled={authorizing} onClick={() => void authorize()} data-testid="authorize-speech">
            {authorizing ? t.btnAuthorizingSpeech : t.btnAuthorizeSpeech}
          </button>
        )}
        <p className="muted small">{t.asrSub}</p>
        <div className="segmented self-start" role="group" aria-label={t.asrEngineLabel}>
          {(
            [
              ["kalvory_cloud", t.tierEngineCloud],
              ["macos", t.tierEngineLocal],
              ["whisper", t.tierEngineOwnkey],
            ] as const
          ).map(([mode, label]) => (
            <button
              key={mode}
              type="button"
              className={asrMode === mode ? "active" : ""}
              aria-pressed={asrMode === mode}
              onClick={() => save({ asr_mode: mode })}
              data-testid={`asr-mode-${mode}`}
            >
              {label}
            </button>
          ))}
        </div>
        <div className="field-grid">
          {asrMode === "kalvory_cloud" && (
            <label className="field">
              <span className="label">{t.cloudAsrProviderLabel}</span>
              <select
                value={settings.cloud_asr_provider}
                disabled={bindNeeded}
                onChange={(e) => save({ cloud_asr_provider: e.target.value })}
              >
                {providers.map((p) => (
                  <option key={p.id} value={p.id}>
                    {p.badge ? `${p.name} (${p.badge})` : p.name}
                  </option>
                ))}
              </select>
            </label>
          )}
          <label className="field">
            <span className="label">{t.asrLocaleLabel}</span>
            <select
              value={settings.asr_locale}
              onChange={(e) => {
                void props.onUpdateSettings({ ...settings, asr_locale: e.target.value }).then(() => readStatus());
              }}
              data-testid="asr-locale"
            >
              <option value="en-US">{t.localeOptEnUs}</option>
              <option value="zh-TW">{t.localeOptZhTw}</option>
              <option value="zh-CN">{t.localeOptZhCn}</option>
              <option value="ja-JP">{t.localeOptJaJp}</option>
            </select>
          </label>
          <label className="field">
            <span className="label">{t.asrTargetLabel}</span>
            <select value={target} onChange={(e) => save({ terminal_target: e.target.value })}>
              {targetApps(props.isWindows, t).map((o) => (
                <option key={o.value} value={o.value}>
                  {o.label}
                </option>
              ))}
            </select>
          </label>
        </div>
        <label className="switch-row">
          <span className="switch-text">
            <strong>{t.fallbackToggleTitle}</strong>
            <span className="muted small">{t.fallbackToggleSub}</span>
          </span>
          <span className={`badge ${fallbackBadge.cls} long-text`}>{fallbackBadge.text}</span>
          <input
            type="checkbox"
            checked={settings.cloud_fallback_to_local}
            onChange={(e) => save({ cloud_fallback_to_local: e.target.checked })}
          />
        </label>
        {asrMode === "kalvory_cloud" &&
          (bindNeeded ? (
            bindCard
          ) : (
            <div className="row-between wrap">
              <span className="small wrap-text" data-testid="cloud-asr-line">
                {settings.cloud_api_token
                  ? `${t.cloudAsrReady} (${settings.cloud_base_url}) · ⚡ ${Number(settings.cloud_credits_balance || 0).toLocaleString()} ${t.creditsUnit}`
                  : t.cloudAsrUnauthed}
              </span>
              <button type="button" className="btn ghost" onClick={props.onOpenCloud}>
                {props.isLoggedIn ? t.btnViewCloudDetails : t.btnGoLogin}
              </button>
            </div>
          ))}
        <label className="switch-row">
          <span className="switch-text">
            <strong>{t.pasteFrontmost}</strong>
            <span className="muted small">{t.pasteFrontmostSub}</span>
          </span>
          {snapshot?.fw_variant === "quillon-macro" ? (
            <span className="badge green">{t.badgeQuillonAuto}</span>
          ) : (
            settings.paste_to_frontmost_cursor && <span className="badge green">{t.badgeCursorPasteOn}</span>
          )}
          <input
            type="checkbox"
            checked={settings.paste_to_frontmost_cursor}
            onChange={(e) => save({ paste_to_frontmost_cursor: e.target.checked })}
          />
        </label>
        <details className="fold">
          <summary>{t.whisperSummary}</summary>
          <div className="stack">
            <label className="switch-row">
              <span className="switch-text">
                <strong>{t.whisperFallbackTitle}</strong>
              </span>
              <input
                type="checkbox"
                checked={settings.whisper_fallback_on_unauth}
                onChange={(e) => save({ whisper_fallback_on_unauth: e.target.checked })}
              />
            </label>
            <SavedField value={settings.whisper_base_url} placeholder={OPENAI_BASE_URL} onSave={(v) => save({ whisper_base_url: v })} />
            <SavedField value={settings.whisper_api_key} placeholder="sk-..." password onSave={(v) => save({ whisper_api_key: v })} />
            <SavedField value={settings.whisper_model} placeholder="whisper-1" onSave={(v) => save({ whisper_model: v })} />
          </div>
        </details>
      </div>

      <div className="card stack" data-testid="voice-history">
        <h3 className="panel-title">{`${t.bubblesTitle} (${props.voiceHistory.length})`}</h3>
        {props.voiceHistory.length === 0 ? (
          <p className="muted">{t.bubblesEmpty}</p>
        ) : (
          <ul className="clip-list">
            {props.voiceHistory.map((clip) => (
              <li key={clip.seq} className="clip" data-testid="voice-clip">
                <div className="row-between wrap">
                  <span className="badge-row">
                    <span className={`badge ${clip.delivered ? "green" : "amber"}`}>
                      {clip.delivered ? t.badgeDelivered : t.badgePending}
                    </span>
                    <span className="small muted">{`${seconds(clip.duration_ms)}${t.secUnit} · ${clip.timestamp_iso}`}</span>
                  </span>
                  <span className="button-row">
                    <button type="button" className="btn small-btn" onClick={() => void replay(clip)} data-testid="clip-replay">
                      {t.btnReplay}
                    </button>
                    <button type="button" className="btn small-btn" onClick={() => void retranscribe(clip)}>
                      {t.btnRetranscribe}
                    </button>
                    <button type="button" className="btn small-btn" onClick={() => void sendToEditor(clip)}>
                      {t.btnSendToEditor}
                    </button>
                  </span>
                </div>
                {clip.transcript ? (
                  <p className="wrap-text">{`“${clip.transcript}”`}</p>
                ) : (
                  <p className="error-text wrap-text">{`${t.asrErrorPrefix}: ${clip.error || "—"}`}</p>
                )}
              </li>
            ))}
          </ul>
        )}
      </div>
    </section>
  );
}

// A text field saved when it loses focus, so each keystroke is not a settings write.
function SavedField({ value, placeholder, password, onSave }: { value: string; placeholder: string; password?: boolean; onSave(v: string): void }) {
  const [text, setText] = useState(value);
  useEffect(() => setText(value), [value]);
  return (
    <input
      type={password ? "password" : "text"}
      value={text}
      placeholder={placeholder}
      autoComplete="off"
      onChange={(e) => setText(e.target.value)}
      onBlur={() => {
        if (text !== value) onSave(text);
      }}
    />
  );
}
