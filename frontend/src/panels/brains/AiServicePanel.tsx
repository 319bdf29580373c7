// Which service answers the clock's conversations: the vendor cloud, OpenAI with the user's own key
// (kept in the system's secret store) or a local model.
import { useEffect, useRef, useState, type FormEvent } from "react";
import { invoke } from "../../backend";
import type { DesktopSettings, GlintState } from "../../state/records";
import type { TextTable } from "../../texts";
import { errorText } from "../../shell/viewProps";
import { clockTalkLinkText } from "../../catalogues/clockTalk";

export interface AiServicePanelProps {
  snapshot: GlintState;
  settings: DesktopSettings;
  strings: TextTable;
  isLoggedIn: boolean;
  onOpenCloud(): void;
  onUpdateSettings(next: DesktopSettings): Promise<boolean>;
  onToast(text: string): void;
  onKeyStatus?(stored: boolean): void;
}

const SERVICES = ["kalvory", "openai", "local"] as const;

export function AiServicePanel({ snapshot, settings, strings: t, isLoggedIn, onOpenCloud, onUpdateSettings, onToast, onKeyStatus }: AiServicePanelProps) {
  const service = settings.ai_service || "kalvory";
  const [key, setKey] = useState("");
  const [keyStored, setKeyStored] = useState(false);
  const [busy, setBusy] = useState<"test" | "save" | null>(null);
  const current = useRef(service);
  current.current = service;

  useEffect(() => {
    setKey("");
    if (service !== "openai") return;
    let alive = true;
    invoke<boolean>("has_openai_intercom_key")
      .then((stored) => {
        if (!alive || current.current !== "openai") return;
        setKeyStored(!!stored);
        onKeyStatus?.(!!stored);
      })
      .catch((error) => {
        if (alive) onToast(errorText(error));
      });
    return () => {
      alive = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [service]);

  const names: Record<(typeof SERVICES)[number], string> = { kalvory: t.aiKalvory, openai: t.aiOpenAi, local: t.localModelTitle };
  const trimmed = key.trim();

  const test = async () => {
    setBusy("test");
    try {
      await invoke("test_openai_intercom_key", { key: trimmed || null });
      onToast(t.aiTestOk);
    } catch (error) {
      onToast(errorText(error));
    } finally {
      setBusy(null);
    }
  };
  const save = async (e: FormEvent) => {
    e.preventDefault();
    if (!trimmed || busy) return;
    setBusy("save");
    try {
      await invoke("save_openai_intercom_key", { key: trimmed });
      setKeyStored(true);
      onKeyStatus?.(true);
      setKey("");
      onToast(t.aiKeySaved);
    } catch (error) {
      onToast(errorText(error));
    } finally {
      setBusy(null);
    }
  };

  return (
    <section className="card stack brain-panel" data-testid="ai-service-panel">
      <label className="field">
        <span className="label">{t.aiService}</span>
        <select
          className="text-input"
          data-testid="ai-service-select"
          value={service}
          disabled={busy !== null}
          onChange={(e) => void onUpdateSettings({ ...settings, ai_service: e.target.value })}
        >
          {SERVICES.map((s) => (
            <option key={s} value={s}>
              {names[s]}
            </option>
          ))}
        </select>
      </label>
      {service === "kalvory" && !isLoggedIn && (
        <div className="button-row">
          <button type="button" className="btn" onClick={onOpenCloud} data-testid="ai-sign-in">
            {t.cloudSignInAction}
          </button>
        </div>
      )}
      {service === "openai" && (
        <form className="field-row wrap" onSubmit={(e) => void save(e)} data-testid="ai-key-form">
          <input
            className="text-input grow"
            type="password"
            autoComplete="off"
            spellCheck={false}
            aria-label={t.aiOpenAi}
            placeholder={keyStored ? t.aiKeySaved : t.aiKeyNeeded}
            value={key}
            onChange={(e) => setKey(e.target.value)}
            data-testid="ai-key-input"
          />
          <button type="button" className="btn" disabled={busy !== null || (!keyStored && !trimmed)} onClick={() => void test()} data-testid="ai-key-test">
            {t.aiTest}
          </button>
          <button type="submit" className="btn primary" disabled={busy !== null || !trimmed} data-testid="ai-key-save">
            {t.aiSaveKey}
          </button>
        </form>
      )}
      <p className="small muted wrap-text" data-testid="ai-service-footer">
        {`${clockTalkLinkText(snapshot, t)} · ${t.aiDesktopNeeded}`}
      </p>
    </section>
  );
}
