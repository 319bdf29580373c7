// The desktop's LAN voice gateway (port 18790) and the local brain behind it: OpenClaw, the coding
// terminal or Ollama. Shows what answers, tests it and hands out the gateway's address.
import { useCallback, useEffect, useState } from "react";
import { invoke } from "../../backend";
import type { DesktopSettings } from "../../state/records";
import type { TextTable } from "../../texts";
import { failureText } from "../../shell/viewProps";
import {
  brainDetail,
  brainTestToast,
  chosenBrain,
  copyUrl,
  gatewayOnline,
  lanPortSetting,
  parsePortField,
  type Brain,
  type BrainTest,
  type LanStatus,
} from "./brainsLogic";

export interface LanRealtimePanelProps {
  settings: DesktopSettings;
  clockConnected: boolean;
  strings: TextTable;
  onUpdateSettings(next: DesktopSettings): Promise<boolean>;
  onToast(text: string): void;
}

interface BrainProbe {
  lan_status?: LanStatus;
  openclaw_agent_id?: string;
}

const BRAINS: Brain[] = ["openclaw", "terminal", "ollama"];

export function LanRealtimePanel({ settings, clockConnected, strings: t, onUpdateSettings, onToast }: LanRealtimePanelProps) {
  const [status, setStatus] = useState<LanStatus | null>(null);
  const [probe, setProbe] = useState<BrainProbe | null>(null);
  const [probing, setProbing] = useState(false);
  const [testing, setTesting] = useState(false);
  const [lastTest, setLastTest] = useState<BrainTest | null>(null);
  const [portText, setPortText] = useState(String(lanPortSetting(settings)));
  const brain = chosenBrain(settings);
  const enabled = !!settings.realtime_voice_enabled;
  const online = gatewayOnline(status);

  useEffect(() => setPortText(String(lanPortSetting(settings))), [settings.lan_realtime_port]); // eslint-disable-line react-hooks/exhaustive-deps

  const refresh = useCallback(async () => {
    setProbing(true);
    try {
      const found = await invoke<BrainProbe>("probe_local_brains_cmd");
      setProbe(found);
      setStatus(found.lan_status ?? null);
    } catch {
      try {
        setStatus(await invoke<LanStatus>("get_lan_realtime_status_cmd"));
      } catch {
        // The panel keeps its last status.
      }
    } finally {
      setProbing(false);
    }
  }, []);

  useEffect(() => {
    if (settings.ai_service === "local") void refresh();
  }, [settings.ai_service, refresh]);

  const save = (patch: Partial<DesktopSettings>) => onUpdateSettings({ ...settings, ...patch });
  const choose = (next: Brain) => {
    setLastTest(null);
    void save({ realtime_transport_mode: "lan", local_brain_target: next });
  };
  const test = async () => {
    setTesting(true);
    try {
      const answer = await invoke<BrainTest>("test_local_brain_chat_cmd", { brain, prompt: t.rtTestPromptSample });
      setLastTest(answer);
      onToast(brainTestToast(t, answer));
    } catch (error) {
      onToast(failureText(t.rtToastBrainTestFail, error));
    } finally {
      setTesting(false);
    }
    void refresh();
  };
  const copy = async () => {
    const url = copyUrl(status, settings);
    try {
      await invoke("copy_text_to_clipboard_cmd", { text: url });
    } catch {
      try {
        await navigator.clipboard.writeText(url);
      } catch {
        // Nothing else to try; the address stays shown.
      }
    }
    onToast(t.rtToastWsCopied);
  };
  const leavePort = () => {
    const port = parsePortField(portText);
    if (port !== null && port !== lanPortSetting(settings)) void save({ lan_realtime_port: port });
    else setPortText(String(lanPortSetting(settings)));
  };
  const testLabel = testing
    ? t.rtBtnTestingBrain
    : brain === "ollama"
      ? t.rtBtnTestOllama
      : brain === "terminal"
        ? t.rtBtnTestTerminal
        : t.rtBtnTestOpenclaw;

  return (
    <section className="card stack brain-panel" data-testid="lan-realtime-panel">
      <div className="row-between wrap">
        <h3 className="panel-title">{t.rtTitle}</h3>
        <span className="button-row">
          <span className={`badge ${online ? "green" : ""}`} data-testid="rt-gateway-badge">
            {online ? t.rtLanOnlineBadge : t.rtLanOfflineBadge}
          </span>
          <span className="badge">{t.rtZeroCreditLocalBadge}</span>
          <span className={`badge ${clockConnected ? "green" : ""}`}>{clockConnected ? "USB / LAN Ready" : "Clock Standby"}</span>
        </span>
      </div>
      <p className="small muted wrap-text">{t.rtSub}</p>
      <label className="switch-row">
        <span className="switch-text">{t.rtEnableToggle}</span>
        <input
          type="checkbox"
          checked={enabled}
          onChange={(e) => void save({ realtime_voice_enabled: e.target.checked, realtime_transport_mode: "lan" })}
          data-testid="rt-enable"
        />
      </label>
      {!enabled ? (
        <p className="muted wrap-text" data-testid="rt-disabled">
          {t.rtChannelDisabled}
        </p>
      ) : (
        <>
          <div className="field">
            <span className="label">{t.rtBrainTargetLabel}</span>
            <div className="segmented" role="group" aria-label={t.rtBrainTargetLabel}>
              {BRAINS.map((b) => (
                <button
                  key={b}
                  type="button"
                  className={brain === b ? "active" : ""}
                  aria-pressed={brain === b}
                  onClick={() => choose(b)}
                  data-testid={`rt-brain-${b}`}
                >
                  {b === "openclaw" ? t.rtBrainOpenclaw : b === "terminal" ? t.rtBrainTerminal : t.rtBrainOllama}
                </button>
              ))}
            </div>
          </div>
          <div className="field">
            <span className="label">{t.rtLanEndpointLabel}</span>
            <div className="field-row">
              <code className="grow long-text" data-testid="rt-ws-url">
                {copyUrl(status, settings)}
              </code>
              <button type="button" className="btn" onClick={() => void copy()} data-testid="rt-copy">
                {t.rtBtnCopyWsUrl}
              </button>
            </div>
          </div>
          <div className="button-row wrap">
            <span className={`badge ${status?.openclaw_detected ? "green" : ""}`} data-testid="rt-openclaw-badge">
              {status?.openclaw_detected ? t.rtOpenclawReadyBadge : t.rtOpenclawMissingBadge}
            </span>
            <span className={`badge ${status?.ollama_detected ? "green" : ""}`} data-testid="rt-ollama-badge">
              {status?.ollama_detected ? t.rtOllamaReadyBadge : t.rtOllamaOfflineBadge}
            </span>
          </div>
          <p className="small mono long-text" data-testid="rt-detail">
            {brainDetail(brain, settings, status, probe?.openclaw_agent_id)}
          </p>
          <div className="button-row">
            <button type="button" className="btn" disabled={probing} onClick={() => void refresh()} data-testid="rt-probe">
              {t.rtBtnProbeRefresh}
            </button>
            <button type="button" className="btn primary" disabled={testing} onClick={() => void test()} data-testid="rt-test">
              {testLabel}
            </button>
          </div>
          {lastTest && (
            <div className="card stack tight" data-testid="rt-last-test">
              <span className={`badge ${lastTest.ok ? "green" : ""}`}>{`${lastTest.brain_used ?? ""} · ${lastTest.latency_ms ?? 0} ms`}</span>
              <span className="small wrap-text">{lastTest.ok ? lastTest.reply : lastTest.error || lastTest.reply}</span>
            </div>
          )}
          <details className="fold" data-testid="rt-advanced">
            <summary>{t.rtAdvConfigSummary}</summary>
            <div className="stack">
              <label className="field">
                <span className="label">{t.rtPortLabel}</span>
                <input
                  className="text-input"
                  type="number"
                  min={1024}
                  max={65535}
                  value={portText}
                  onChange={(e) => setPortText(e.target.value)}
                  onBlur={leavePort}
                  data-testid="rt-port"
                />
              </label>
              <Field label={t.rtOpenclawUrlLabel} value={settings.openclaw_base_url} placeholder="http://127.0.0.1:18789" onChange={(v) => save({ openclaw_base_url: v })} onBlur={refresh} id="rt-openclaw-url" />
              <Field label={t.rtOpenclawAgentLabel} value={settings.openclaw_agent_id} placeholder="main" onChange={(v) => save({ openclaw_agent_id: v })} id="rt-openclaw-agent" />
              <Field
                label={t.rtOpenclawTokenLabel}
                value={settings.openclaw_api_token}
                placeholder="auto (~/.openclaw/openclaw.json)"
                onChange={(v) => save({ openclaw_api_token: v })}
                onBlur={refresh}
                password
                id="rt-openclaw-token"
              />
              <Field label={t.rtOllamaUrlLabel} value={settings.ollama_base_url} placeholder="http://127.0.0.1:11434" onChange={(v) => save({ ollama_base_url: v })} onBlur={refresh} id="rt-ollama-url" />
              <Field label={t.rtOllamaModelLabel} value={settings.ollama_model} placeholder="qwen2.5:7b" onChange={(v) => save({ ollama_model: v })} id="rt-ollama-model" />
              <p className="small muted wrap-text">{t.rtPortRestartHint}</p>
            </div>
          </details>
        </>
      )}
    </section>
  );
}

function Field(props: { label: string; value: string; placeholder: string; onChange(v: string): void; onBlur?(): void; password?: boolean; id: string }) {
  return (
    <label className="field">
      <span className="label">{props.label}</span>
      <input
        className="text-input"
        type={props.password ? "password" : "text"}
        autoComplete="off"
        spellCheck={false}
        value={props.value ?? ""}
        placeholder={props.placeholder}
        onChange={(e) => props.onChange(e.target.value)}
        onBlur={() => props.onBlur && void props.onBlur()}
        data-testid={props.id}
      />
    </label>
  );
}

