import { useEffect, useRef, useState } from "react";
import { trapFocus } from "../../shell/focusTrap";
import type { CloudAccountState, DesktopSettings } from "../../state/records";
import type { Lang, TextTable } from "../../texts";
import { enableCloudSettings, promptedSettings, recommendedCloudVoice, type OnboardingSwitches } from "./onboarding";

export interface OnboardingDialogProps {
  open: boolean;
  lang: Lang;
  settings: DesktopSettings;
  cloudAccount: CloudAccountState | null;
  t: TextTable;
  onUpdateSettings(next: DesktopSettings): Promise<boolean>;
  onOpenCloud(): void;
  onToast(text: string): void;
}

export function OnboardingDialog(props: OnboardingDialogProps) {
  const { open, lang, settings, cloudAccount, t } = props;
  const [sw, setSw] = useState<OnboardingSwitches>({ tts: true, asr: true, realtime: true, fallback: true });
  const [busy, setBusy] = useState(false);
  const dialog = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (open && dialog.current) return trapFocus(dialog.current);
  }, [open]);
  if (!open) return null;

  const bound = (cloudAccount?.devices ?? []).length > 0;
  const title = bound ? t.onboardTitle : t.onboardBindTitle;
  const voice = recommendedCloudVoice(lang);

  // The success toast only follows a save the hub accepted; a refused save keeps the shell's
  // failure toast on screen.
  const run = async (next: DesktopSettings, success: string, after?: () => void) => {
    setBusy(true);
    const saved = await props.onUpdateSettings(next);
    if (saved) props.onToast(success);
    after?.();
    setBusy(false);
  };
  const keepLocal = () => run(promptedSettings(settings), t.onboardLocalToast);

  const row = (key: keyof OnboardingSwitches, label: string, sub: React.ReactNode) => (
    <label className="switch-row">
      <span className="switch-text">
        <strong>{label}</strong>
        <small className="muted">{sub}</small>
      </span>
      <input
        type="checkbox"
        role="switch"
        checked={sw[key]}
        disabled={busy}
        onChange={(e) => setSw({ ...sw, [key]: e.target.checked })}
      />
    </label>
  );

  return (
    <div className="backdrop">
      <div ref={dialog} className="dialog card" role="dialog" aria-modal="true" aria-label={title} data-testid="onboarding">
        <div className="dialog-head">
          <span className="badge signal">{bound ? t.onboardBadge : t.onboardBindBadge}</span>
          <button type="button" className="icon-btn" title={t.nudgeDismissTitle} aria-label={t.nudgeDismissTitle} disabled={busy} onClick={keepLocal}>
            ×
          </button>
        </div>
        {/* The body scrolls in a short window; it takes focus so the keyboard can scroll it. */}
        <div className="dialog-body" tabIndex={0} role="group" aria-label={title}>
          <h2>{title}</h2>
          <p className="muted">{bound ? t.onboardSub : t.onboardBindSub}</p>
          {bound ? (
            <div className="stack">
              {row("tts", t.onboardOptTts, <>{t.onboardOptTtsSub}: <code className="mono">{voice}</code></>)}
              {row("asr", t.onboardOptAsr, t.onboardOptAsrSub)}
              {row("realtime", t.onboardOptRealtime, t.onboardOptRealtimeSub)}
              {row("fallback", t.onboardOptFallback, t.onboardOptFallbackSub)}
            </div>
          ) : (
            <ol className="steps">
              <li className="step active">
                <span className="muted">{t.bindStep1Label}</span> <span className="badge">USB-C</span>
                <strong>{t.bindStep1Title}</strong>
                <small className="muted">{t.bindStep1DescPending}</small>
              </li>
              <li className="step">
                <span className="muted">{t.bindStep2Label}</span> <span className="badge">USB</span>
                <strong>{t.bindStep2Title}</strong>
                <small className="muted">{t.bindStep2Desc}</small>
              </li>
              <li className="step">
                <span className="muted">{t.bindStep3Label}</span> <span className="badge green">+500 Credits</span>
                <strong>{t.bindStep3Title}</strong>
                <small className="muted">{t.bindStep3Desc}</small>
              </li>
            </ol>
          )}
        </div>
        <div className="dialog-actions">
          <button type="button" className="btn ghost" disabled={busy} onClick={keepLocal} data-testid="onboard-local">
            {t.onboardBtnLocal}
          </button>
          {bound ? (
            <button
              type="button"
              className="btn primary"
              disabled={busy}
              onClick={() => run(enableCloudSettings(settings, sw, lang), t.onboardEnabledToast)}
            >
              {t.onboardBtnEnable}
            </button>
          ) : (
            <button
              type="button"
              className="btn primary"
              disabled={busy}
              onClick={() => run(promptedSettings(settings), t.onboardGoBindToast, props.onOpenCloud)}
            >
              {t.onboardBtnBindFirst}
            </button>
          )}
        </div>
      </div>
    </div>
  );
}
