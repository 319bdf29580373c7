// A banner for signed-out users: the same greeting in the local voice and in a cloud voice.
import { useState } from "react";
import { invoke } from "../../backend";
import type { DesktopSettings } from "../../state/records";
import type { Lang, TextTable } from "../../texts";
import { failureText, type ViewProps } from "../../shell/viewProps";
import { auditionSummary, type AuditionResult } from "./voiceSource";

export interface CloudVoiceNudgeProps {
  isLoggedIn: boolean;
  settings: DesktopSettings;
  lang: Lang;
  strings: TextTable;
  onUpdateSettings(next: DesktopSettings): Promise<boolean>;
  onOpenCloud(): void;
  onToast(text: string): void;
}

export function CloudVoiceNudge({ isLoggedIn, settings, lang, strings: t, onUpdateSettings, onOpenCloud, onToast }: CloudVoiceNudgeProps) {
  const [running, setRunning] = useState<"local" | "cloud" | null>(null);
  const [result, setResult] = useState<AuditionResult | null>(null);
  if (isLoggedIn || settings.dismissed_cloud_voice_nudge) return null;

  const audition = async (mode: "local" | "cloud") => {
    setRunning(mode);
    try {
      setResult(await invoke<AuditionResult>("audition_voice_sample", { mode, locale: lang }));
    } catch (error) {
      onToast(failureText(t.nudgeAuditionFailed, error));
    } finally {
      setRunning(null);
    }
  };
  const dismiss = async () => {
    if (await onUpdateSettings({ ...settings, dismissed_cloud_voice_nudge: true })) onToast(t.nudgeDismissedToast);
  };

  return (
    <section className="card stack nudge" data-testid="cloud-voice-nudge">
      <div className="row-between">
        <span className="badge signal">{t.nudgeBadge}</span>
        <button type="button" className="btn ghost icon-btn" aria-label={t.nudgeDismissTitle} title={t.nudgeDismissTitle} onClick={() => void dismiss()}>
          ×
        </button>
      </div>
      <h3 className="panel-title">{t.nudgeTitle}</h3>
      <p className="muted small">{t.nudgeSub}</p>
      <div className="button-row">
        {(["local", "cloud"] as const).map((mode) => (
          <button
            key={mode}
            type="button"
            className="btn"
            disabled={running !== null}
            onClick={() => void audition(mode)}
            data-testid={`nudge-${mode}`}
          >
            {running === mode ? t.nudgeAuditioning : mode === "local" ? t.nudgeBtnLocal : t.nudgeBtnCloud}
          </button>
        ))}
        <button type="button" className="btn primary" onClick={onOpenCloud}>
          {t.nudgeBtnSignIn}
        </button>
      </div>
      {result && (
        <div className="row-between wrap" data-testid="nudge-result">
          <span className="small wrap-text">{`${t.nudgeLastPreview}: “${result.text_preview ?? ""}”`}</span>
          <span className="badge">{`${result.voice_used ?? ""} · ${result.latency_ms ?? 0} ms`}</span>
          <span className="sr-only">{auditionSummary(result)}</span>
        </div>
      )}
    </section>
  );
}

// The banner as the shell's panel slot draws it, from the view's props.
export function CloudVoiceNudgeSlot(p: ViewProps) {
  return (
    <CloudVoiceNudge
      isLoggedIn={p.isLoggedIn}
      settings={p.settings}
      lang={p.lang}
      strings={p.t}
      onUpdateSettings={p.onUpdateSettings}
      onOpenCloud={p.onOpenCloud}
      onToast={p.onToast}
    />
  );
}
