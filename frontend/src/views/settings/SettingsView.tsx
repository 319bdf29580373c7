import { useEffect, useRef, useState, type ReactNode } from "react";
import { invoke } from "../../backend";
import { createFirmwareOfferWatcher, offerLine, otaInProgress, updateButtonEnabled, type FirmwareOffer } from "../../settings/firmwareOffer";
import { ownText } from "../../shell/ownText";
import { PanelSlot } from "../../shell/PanelSlot";
import { failureText, viaDetail, withVia, type ViewProps } from "../../shell/viewProps";
import { DEFAULT_CLOUD_BASE_URL, OPENAI_BASE_URL } from "../../state/defaults";
import type { CommandResult, DesktopSettings } from "../../state/records";
import {
  AI_TOOLS,
  EDITIONS,
  bindLockShown,
  configureTargets,
  currentMode,
  diagnosticsLines,
  editionText,
  fallbackPill,
  isRecorderEdition,
  panelBadge,
  providerLabel,
  providerRows,
  seedForm,
  shownTerminalTarget,
  systemLanguage,
  usbPortOptions,
  wifiOnline,
  type AiTool,
} from "./settingsLogic";
import { FoldHint } from "../../shell/FoldHint";
import { usbAccessDeniedPort } from "../../shell/usbAccess";
import { UsbAccessNotice } from "../../shell/UsbAccessNotice";

interface AiToolStatus {
  id: string;
  name: string;
  details: string;
  hooks_ok: boolean;
  mcp_ok: boolean;
}
type AiToolsReport = Partial<Record<AiTool, AiToolStatus>>;

const TERMINAL_TARGETS: [string, string | null][] = [
  ["auto", null],
  ["Antigravity", "Antigravity"],
  ["Code", "VS Code (Code)"],
  ["Cursor", "Cursor"],
  ["Warp", "Warp"],
  ["Ghostty", "Ghostty"],
  ["iTerm2", "iTerm2"],
  ["Terminal", "macOS Terminal"],
  ["Claude", "Claude"],
];

const TEST_HOST_EXAMPLE = "https://firmware-test.kalvory.com";

// Delayed refreshes are plain one-shot timers: they still fire after the view was left.
const later = (ms: number, fn: () => void) => window.setTimeout(fn, ms);

export function SettingsView(props: ViewProps) {
  const { snapshot, settings, t, lang } = props;
  const [tools, setTools] = useState<AiToolsReport | null>(null);
  const [lastConfigure, setLastConfigure] = useState<{ message: string } | null>(null);
  const [selection, setSelection] = useState<Record<AiTool, boolean>>({ claude: true, codex: true, antigravity: true });
  const [wifiSsid, setWifiSsid] = useState(snapshot.wifi_ssid || "");
  const [wifiPass, setWifiPass] = useState("");
  const [otaBaseUrl, setOtaBaseUrl] = useState(snapshot.ota_base_url || DEFAULT_CLOUD_BASE_URL);
  const [customUrl, setCustomUrl] = useState("");
  const [configuring, setConfiguring] = useState(false);
  const [busy, setBusy] = useState(false);
  const [offer, setOffer] = useState<FirmwareOffer | null>(null);
  const recorder = isRecorderEdition(snapshot.fw_variant);
  const [toolsOpen, setToolsOpen] = useState(!recorder);
  const [recorderOpen, setRecorderOpen] = useState(recorder);

  // Both panel cards follow the clock's edition whenever it changes.
  const seenRecorder = useRef(recorder);
  useEffect(() => {
    if (seenRecorder.current === recorder) return;
    seenRecorder.current = recorder;
    setToolsOpen(!recorder);
    setRecorderOpen(recorder);
  }, [recorder]);

  // Form seeding from the clock.
  useEffect(() => {
    const next = seedForm({ wifiSsid, otaBaseUrl }, snapshot);
    if (next.wifiSsid !== wifiSsid) setWifiSsid(next.wifiSsid);
    if (next.otaBaseUrl !== otaBaseUrl) setOtaBaseUrl(next.otaBaseUrl);
    // Only a change on the clock's side seeds; the user's typing does not.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [snapshot.wifi_ssid, snapshot.ota_base_url]);

  // The firmware offer: re-checked when a watched field changes, late answers dropped.
  const watcher = useRef<ReturnType<typeof createFirmwareOfferWatcher> | null>(null);
  useEffect(() => {
    const w = createFirmwareOfferWatcher(
      () => invoke<FirmwareOffer | null>("check_firmware_update"),
      (o) => setOffer(o && o.version ? o : null),
    );
    watcher.current = w;
    return () => {
      w.close();
      watcher.current = null;
    };
  }, []);
  useEffect(() => {
    watcher.current?.update(snapshot);
  }, [snapshot.connected, snapshot.device_mac, snapshot.fw_variant, snapshot.fw_version, snapshot.ota_base_url]);

  const detect = async () => {
    try {
      const report = await invoke<AiToolsReport>("detect_ai_clis");
      if (report && typeof report === "object") setTools(report);
    } catch (err) {
      props.onToast(failureText(t.toastDetectFailed, err));
    }
  };
  // Detection once on opening, with the same failure toast as a re-detection.
  useEffect(() => {
    void detect();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const configure = async (only?: AiTool) => {
    const targets = configureTargets(selection, only);
    if (targets.length === 0) {
      props.onToast(t.toastSelectOneCli);
      return;
    }
    setConfiguring(true);
    try {
      const r = await invoke<{ report?: AiToolsReport; message?: string }>("configure_ai_clis", {
        targets,
        clockUrl: settings.clock_url,
        cliBinPath: settings.cli_bin_path,
        useNpx: settings.use_npx,
      });
      const message = typeof r?.message === "string" ? r.message : "";
      setLastConfigure({ message });
      if (r?.report) setTools(r.report);
      props.onToast(message);
    } catch (err) {
      props.onToast(failureText(t.toastConnectFailed, err));
    } finally {
      setConfiguring(false);
    }
  };

  // One clock action at a time; busy disables every clock-action button.
  const clockAction = async (run: () => Promise<void>, failure: string) => {
    setBusy(true);
    try {
      await run();
    } catch (err) {
      props.onToast(failureText(failure, err));
    } finally {
      setBusy(false);
    }
  };

  const installUpdate = () => {
    if (!offer) return;
    if (!window.confirm(t.confirmFirmwareUpdate.replace("{version}", offer.version))) return;
    const held = offer;
    void clockAction(async () => {
      const r = await invoke<CommandResult>("install_firmware_update", {
        variant: held.variant,
        currentVersion: held.current_version,
        version: held.version,
      });
      props.onToast(withVia(`${t.toastPullStarted} ${held.version}`, r?.via));
      later(600, () => void props.onRefreshState());
    }, t.toastPullFailed);
  };

  const saveWifi = (reboot: boolean) =>
    clockAction(async () => {
      const r = await invoke<CommandResult>("save_clock_wifi_config", { wifiSsid, wifiPass, otaBaseUrl, reboot });
      props.onToast(withVia(t.toastWifiSaved, r?.via));
      later(1200, () => void props.onRefreshState());
    }, t.toastWifiSaveFailed);

  const syncTime = () =>
    clockAction(async () => {
      const r = await invoke<CommandResult>("sync_clock_time");
      props.onToast(withVia(t.toastTimeSynced, r?.via));
      later(300, () => void props.onRefreshState());
    }, t.toastTimeSyncFailed);

  const swapSlot = () =>
    clockAction(async () => {
      const r = await invoke<CommandResult>("ota_swap_slot");
      props.onToast(withVia(t.toastSwapping, r?.via));
    }, t.toastSwapFailed);

  const pullEdition = (variant: string) =>
    clockAction(async () => {
      const r = await invoke<CommandResult>("ota_pull_firmware", { variant, optionalUrl: customUrl });
      props.onToast(withVia(`${t.toastPullStarted} ${variant}`, r?.via));
      later(600, () => void props.onRefreshState());
    }, t.toastPullFailed);

  const power = (action: "reboot" | "usb_download" | "poweroff") => {
    if (action === "poweroff" && !window.confirm(t.confirmPoweroff)) return;
    void clockAction(async () => {
      const r = await invoke<CommandResult>("device_power_control", { action });
      props.onToast(viaDetail(r));
    }, t.toastCommandFailed);
  };

  const update = <K extends keyof DesktopSettings>(key: K, value: DesktopSettings[K]) =>
    void props.onUpdateSettings({ ...settings, [key]: value });

  const inProgress = otaInProgress(snapshot);
  const slots = snapshot.ota_slots;
  const progress = Math.max(0, Math.min(100, Number(slots?.pull_progress ?? 0) || 0));
  const sysLang = systemLanguage(props.detectedLocale);
  const diag = diagnosticsLines(snapshot);
  const pill = fallbackPill(props.fallbackActiveNote, settings.cloud_fallback_to_local, t);
  const ttsRows = providerRows(props.providersCatalog, "tts");
  const asrRows = providerRows(props.providersCatalog, "asr");
  const ports = snapshot.available_usb_ports ?? [];
  const deniedPort = usbAccessDeniedPort(snapshot);
  const online = wifiOnline(snapshot);

  return (
    <section className="view settings-view" data-testid="settings-view">
      {offer && (
        <div className="card stack offer-card" data-testid="firmware-offer">
          <h3>{t.firmwareUpdateAvailable}</h3>
          <p className="mono long-text" data-testid="offer-line">{offerLine(offer)}</p>
          {inProgress && (
            <p className="small" data-testid="offer-progress">{`${t.otaUpdatingPrefix} · ${progress}%`}</p>
          )}
          <div>
            <button
              className="btn primary"
              data-testid="offer-install"
              disabled={!updateButtonEnabled(busy, snapshot)}
              onClick={installUpdate}
            >
              {t.btnUpdateFirmware}
            </button>
          </div>
        </div>
      )}

      <Collapsible
        testId="tools-panel"
        title={ownText(lang, { en: "🧰 AI Buddy Clock Tools & TF Recordings", zh: "🧰 AI 搭子 · 闹钟 Function 工具箱与录音" })}
        badge={panelBadge(!recorder, toolsOpen, lang)}
        open={toolsOpen}
        onToggle={() => setToolsOpen(!toolsOpen)}
      >
        <PanelSlot name="clock-tools" embedded snapshot={snapshot} lang={lang} onToast={props.onToast} />
      </Collapsible>
      <Collapsible
        testId="recorder-panel"
        title={ownText(lang, {
          en: "🎙️ Standalone Recorder · SD Card, Live ASR & Mindmap",
          zh: "🎙️ 独立录音笔 · SD 卡管理、动态回采与思维导图",
        })}
        badge={panelBadge(recorder, recorderOpen, lang)}
        open={recorderOpen}
        onToggle={() => setRecorderOpen(!recorderOpen)}
      >
        <PanelSlot name="recorder-notes" embedded lang={lang === "en" ? "en" : "zh"} />
      </Collapsible>

      <div className="card stack" data-testid="language-card">
        <div className="row-between wrap">
          <h3>{`🌐 ${t.uiLanguageCardTitle}`}</h3>
          {props.detectedLocale && (
            <span className="badge green" data-testid="system-locale">
              {`${t.systemDetectedBadge}: ${props.detectedLocale.ui_locale} (${props.detectedLocale.asr_locale})`}
            </span>
          )}
        </div>
        <p className="muted small">{t.uiLanguageCardSub}</p>
        <div className="row-wrap">
          <div className="segmented" role="group" aria-label={t.uiLanguageCardTitle}>
            {(
              [
                ["en", t.langOptionEn],
                ["zh-CN", t.langOptionZhCn],
                ["zh-TW", t.langOptionZhTw],
              ] as const
            ).map(([code, label]) => (
              <button
                key={code}
                className={lang === code ? "active" : ""}
                aria-pressed={lang === code}
                onClick={() => props.onSelectLanguage(code)}
              >
                {label}
              </button>
            ))}
          </div>
          {sysLang && sysLang !== lang && (
            <button className="btn ghost" onClick={() => props.onSelectLanguage(sysLang)}>
              {t.btnUseSystemLang}
            </button>
          )}
        </div>
      </div>

      <div className="card stack">
        <span className="badge signal self-start">{t.ucShortcutBadgeTitle}</span>
        <p className="muted small">{t.ucShortcutBadgeDesc}</p>
        <div className="row-wrap">
          <button className="btn" onClick={props.onOpenCharacters}>{t.ucOpenPersonaVoiceBtn}</button>
          <button className="btn" onClick={props.onOpenConfigure}>{t.ucOpenHardwareBtn}</button>
        </div>
      </div>

      <div className="card stack" data-testid="ai-tools">
        <div className="row-between wrap">
          <div className="stack tight">
            <h3>{`⚡ ${t.cliHeading}`}</h3>
            <p className="muted small">{t.cliSub}</p>
          </div>
          <div className="row-wrap">
            <button className="btn ghost" onClick={() => void detect()}>{t.btnRedetect}</button>
            <button className="btn primary" disabled={configuring} onClick={() => void configure()}>
              {configuring ? t.btnConfiguring : t.cliConfigureAll}
            </button>
          </div>
        </div>
        {tools === null ? (
          <p className="empty-state muted" data-testid="cli-scanning">{t.scanningCliTools}</p>
        ) : (
          <div className="grid-3">
            {AI_TOOLS.map((id) => {
              const tool = tools[id];
              const connected = !!tool?.hooks_ok && !!tool?.mcp_ok;
              return (
                <div className="note" key={id}>
                  <div className="row-between">
                    <strong className="long-text">{tool?.name || id}</strong>
                    <span className={`badge ${connected ? "green" : "amber"}`}>
                      {connected ? t.cliStatusConnected : t.cliStatusPending}
                    </span>
                  </div>
                  <p className="muted small long-text">{tool?.details ?? ""}</p>
                  <label className="check small">
                    <input
                      type="checkbox"
                      checked={selection[id]}
                      onChange={(e) => setSelection({ ...selection, [id]: e.target.checked })}
                    />
                    {t.includeInOneClick}
                  </label>
                  <button className="btn" disabled={configuring} onClick={() => void configure(id)}>
                    {connected ? t.btnRecheck : t.btnConnectNow}
                  </button>
                </div>
              );
            })}
          </div>
        )}
        {lastConfigure && <p className="small green-text">{`✓ ${lastConfigure.message}`}</p>}
        <Switch title={t.autoChime} sub={t.autoChimeSub} checked={settings.auto_chime_on_stop} onChange={(v) => update("auto_chime_on_stop", v)} />
        <Switch title={t.autoInject} sub={t.autoInjectSub} checked={settings.auto_inject_terminal} onChange={(v) => update("auto_inject_terminal", v)} />
      </div>

      <div className="card stack" data-testid="wifi-card">
        <div className="row-between wrap">
          <div className="stack tight">
            <h3>{`📶 ${t.wifiProvTitle}`}</h3>
            <p className="muted small">{t.wifiProvSub}</p>
          </div>
          <span className={`badge ${online ? "green" : ""}`}>
            {online ? `${t.wifiOnlinePrefix} ${snapshot.wifi_ip}` : t.wifiOfflineBadge}
          </span>
        </div>
        <div className="grid-2 tight">
          <label className="field">
            <span className="label">{t.fieldWifiSsid}</span>
            <input data-testid="settings-wifi-ssid" value={wifiSsid} placeholder={t.placeholderWifiSsid} onChange={(e) => setWifiSsid(e.target.value)} />
          </label>
          <label className="field">
            <span className="label">{t.fieldWifiPass}</span>
            <input type="password" value={wifiPass} placeholder={t.placeholderWifiPass} onChange={(e) => setWifiPass(e.target.value)} />
          </label>
        </div>
        <div className="row-wrap">
          <button className="btn" disabled={busy} onClick={() => void syncTime()}>{t.btnSyncTime}</button>
          <button className="btn" disabled={busy} onClick={() => void saveWifi(false)}>{t.btnSaveOnly}</button>
          <button className="btn primary" disabled={busy} onClick={() => void saveWifi(true)}>{t.btnSaveConnect}</button>
        </div>
      </div>

      <details className="card disclosure" data-testid="advanced">
        <summary>
          <strong>{t.tier2SettingsAdvancedSummary}</strong> <FoldHint t={t} />
        </summary>
        <div className="stack">
          <label className="field">
            <span className="label">{t.asrTargetLabel}</span>
            <span className="muted">{t.autoInjectSub}</span>
            <select value={shownTerminalTarget(settings.terminal_target)} onChange={(e) => update("terminal_target", e.target.value)}>
              {TERMINAL_TARGETS.map(([value, label]) => (
                <option key={value} value={value}>{label ?? t.asrTargetAuto}</option>
              ))}
            </select>
          </label>
          <Switch title={t.autoTts} sub={t.autoTtsSub} checked={settings.auto_tts_on_stop} onChange={(v) => update("auto_tts_on_stop", v)} />

          <div className="note">
            <strong>{t.tier2VoiceOverrideTitle}</strong>
            <p className="muted small">{t.tier2VoiceOverrideSub}</p>
            <div className="row-wrap">
              <button className="btn" onClick={props.onOpenCharacters}>{t.ucOpenPersonaVoiceBtn}</button>
              <button className="btn" onClick={props.onOpenCloud}>{t.btnCloudCreditsLink}</button>
            </div>
          </div>
          <div className="grid-2 tight">
            <Select label={t.defaultAsrEngineLabel} value={settings.asr_mode} onChange={(v) => update("asr_mode", v)}
              options={[["macos", t.asrEngineMacos], ["kalvory_cloud", t.asrEngineCloud], ["whisper", t.asrEngineWhisper]]} />
            <Select label={t.defaultTtsEngineLabel} value={settings.tts_mode} onChange={(v) => update("tts_mode", v)}
              options={[["macos", t.ttsEngineMacos], ["kalvory_cloud", t.ttsEngineCloud], ["openai", t.ttsEngineOpenai]]} />
            <Select label={t.cloudAsrProviderLabel} value={settings.cloud_asr_provider} onChange={(v) => update("cloud_asr_provider", v)}
              options={asrRows.map((r) => [r.id, providerLabel(r)])} />
            <Select label={t.cloudTtsProviderLabel} value={settings.cloud_tts_provider} onChange={(v) => update("cloud_tts_provider", v)}
              options={ttsRows.map((r) => [r.id, providerLabel(r)])} />
          </div>
          {settings.asr_mode === "whisper" && (
            <div className="grid-2 tight">
              <Input label={t.whisperBaseUrl} value={settings.whisper_base_url} placeholder={OPENAI_BASE_URL} onChange={(v) => update("whisper_base_url", v)} />
              <Input label={t.whisperApiKey} value={settings.whisper_api_key} placeholder="sk-..." password onChange={(v) => update("whisper_api_key", v)} />
              <Input label={t.whisperModel} value={settings.whisper_model} placeholder="whisper-1" onChange={(v) => update("whisper_model", v)} />
              <Switch title={t.whisperFallbackTitle} sub={t.whisperFallbackSub} checked={settings.whisper_fallback_on_unauth} onChange={(v) => update("whisper_fallback_on_unauth", v)} />
            </div>
          )}
          {settings.tts_mode === "openai" && (
            <div className="grid-2 tight">
              <Input label={t.openaiBaseUrlLabel} value={settings.openai_tts_base_url} placeholder={OPENAI_BASE_URL} onChange={(v) => update("openai_tts_base_url", v)} />
              <Input label={t.openaiApiKeyLabel} value={settings.openai_tts_api_key} placeholder="sk-..." password onChange={(v) => update("openai_tts_api_key", v)} />
              <Input label={t.openaiTtsModelLabel} value={settings.openai_tts_model} placeholder="tts-1" onChange={(v) => update("openai_tts_model", v)} />
              <Input label={t.openaiTtsVoiceLabel} value={settings.openai_tts_voice} placeholder="alloy" onChange={(v) => update("openai_tts_voice", v)} />
            </div>
          )}
          <Switch
            title={t.fallbackToggleTitle}
            sub={t.fallbackToggleSub}
            checked={settings.cloud_fallback_to_local}
            onChange={(v) => update("cloud_fallback_to_local", v)}
            badge={<span className={`badge ${pill.tone === "plain" ? "" : pill.tone}`}>{pill.text}</span>}
          />
          {bindLockShown(props.isLoggedIn, props.hasBoundCloudDevice, settings.asr_mode, settings.tts_mode) && (
            <div className="note warn">
              <p>{t.voiceCloudBindRequiredHint}</p>
              <div>
                <button className="btn primary" onClick={props.onOpenCloud}>{t.btnBindClockNow}</button>
              </div>
            </div>
          )}

          <div className="note" data-testid="slot-switcher">
            <div className="row-between wrap">
              <strong>{t.otaSwitchTitle}</strong>
              <button className="btn" data-testid="swap-slot" disabled={busy || !snapshot.other_valid} onClick={() => void swapSlot()}>
                {t.btnSwapSlot}
              </button>
            </div>
            <p className="mono small" data-testid="current-mode">{`${t.otaCurrentModePrefix}: ${currentMode(snapshot)}`}</p>
            {inProgress && (
              <div className="stack tight" data-testid="ota-progress">
                <span className="small">{`${t.otaUpdatingPrefix}: ${slots?.pull_target ?? ""} ${progress}%`}</span>
                <div className="progress" role="progressbar" aria-valuenow={progress} aria-valuemin={0} aria-valuemax={100}>
                  <div style={{ width: `${progress}%` }} />
                </div>
              </div>
            )}
            <div className="grid-2 tight">
              {EDITIONS.map((row) => (
                <div className="card edition" key={row.variant} data-testid={`edition-${row.variant}`}>
                  <div className="row-between">
                    <strong className="long-text">{editionText(row.title, lang, t)}</strong>
                    {snapshot.fw_variant === row.variant && <span className="badge green">{t.badgeInUse}</span>}
                  </div>
                  <p className="muted small long-text">{editionText(row.desc, lang, t)}</p>
                  <div>
                    <button className="btn" disabled={busy} onClick={() => void pullEdition(row.variant)}>
                      {t.btnSwitchInstall}
                    </button>
                  </div>
                </div>
              ))}
            </div>
          </div>
        </div>
      </details>

      <details className="card disclosure" data-testid="developer">
        <summary>
          <strong>{t.tier3SettingsDevSummary}</strong> <FoldHint t={t} />
          {deniedPort && <span className="badge amber summary-badge" data-testid="usb-access-badge">{t.usbAccessBadge}</span>}
        </summary>
        <div className="stack">
          <div className="grid-3">
            <DiagCard title={t.diagGuardTitle} lines={diag.guard} />
            <DiagCard title={t.diagAdcTitle} lines={diag.adc} />
            <DiagCard title={t.diagEndpointTitle} lines={diag.endpoint} />
          </div>
          <div className="grid-2 tight">
            <Select label={t.transportPolicyLabel} value={settings.transport_mode} onChange={(v) => update("transport_mode", v)}
              options={[["auto", t.transportAuto], ["http", t.transportHttpOnly], ["usb", t.transportUsbOnly]]} />
            <Select label={t.usbPortLabel} value={settings.preferred_usb_port} onChange={(v) => update("preferred_usb_port", v)}
              options={usbPortOptions(settings.preferred_usb_port, ports, deniedPort, { auto: t.usbPortAuto, noAccess: t.usbPortNoAccess })} />
            <Input label={t.clockHttpUrlLabel} value={settings.clock_url} placeholder="http://rz40-clock.local" onChange={(v) => update("clock_url", v)} />
            <Input label={t.otaBaseUrlLabel} value={otaBaseUrl} placeholder={TEST_HOST_EXAMPLE} onChange={setOtaBaseUrl} />
            <Input label={t.customBinUrlLabel} value={customUrl} placeholder={`${TEST_HOST_EXAMPLE}/firmware/custom.bin`} onChange={setCustomUrl} />
          </div>
          {deniedPort && <UsbAccessNotice t={t} port={deniedPort} />}
          <p className="note small">{t.usbSafetyNote}</p>
          <div className="row-wrap">
            <button className="btn" data-testid="power-reboot" disabled={busy} onClick={() => power("reboot")}>{t.btnReboot}</button>
            <button className="btn" data-testid="power-usb-download" disabled={busy} onClick={() => power("usb_download")}>{t.btnUsbDownload}</button>
            <button className="btn danger" data-testid="power-poweroff" disabled={busy} onClick={() => power("poweroff")}>{t.btnPoweroff}</button>
          </div>
        </div>
      </details>
    </section>
  );
}

function Collapsible(props: {
  testId: string;
  title: string;
  badge: { text: string; active: boolean };
  open: boolean;
  onToggle(): void;
  children: ReactNode;
}) {
  return (
    <div className="card collapsible" data-testid={props.testId}>
      <button className="collapsible-head" aria-expanded={props.open} onClick={props.onToggle}>
        <strong className="long-text">{props.title}</strong>
        <span className={`badge ${props.badge.active ? "green" : ""}`}>{props.badge.text}</span>
      </button>
      {props.open && <div className="collapsible-body">{props.children}</div>}
    </div>
  );
}

function Switch(props: { title: string; sub: string; checked: boolean; onChange(v: boolean): void; badge?: ReactNode }) {
  return (
    <label className="switch-row">
      <span className="switch-text">
        <strong>{props.title}</strong>
        <span className="muted small">{props.sub}</span>
        {props.badge}
      </span>
      <input type="checkbox" role="switch" checked={!!props.checked} onChange={(e) => props.onChange(e.target.checked)} />
    </label>
  );
}

function Select(props: { label: string; value: string; options: [string, string][]; onChange(v: string): void }) {
  return (
    <label className="field">
      <span className="label">{props.label}</span>
      <select value={props.value ?? ""} onChange={(e) => props.onChange(e.target.value)}>
        {props.options.map(([value, text]) => (
          <option key={value} value={value}>{text}</option>
        ))}
      </select>
    </label>
  );
}

function Input(props: { label: string; value: string; placeholder?: string; password?: boolean; onChange(v: string): void }) {
  return (
    <label className="field">
      <span className="label">{props.label}</span>
      <input
        type={props.password ? "password" : "text"}
        value={props.value ?? ""}
        placeholder={props.placeholder}
        autoComplete="off"
        onChange={(e) => props.onChange(e.target.value)}
      />
    </label>
  );
}

function DiagCard({ title, lines }: { title: string; lines: string[] }) {
  return (
    <div className="note">
      <strong className="small">{title}</strong>
      <p className="mono small diag">
        {lines[0]}
        <br />
        {lines[1]}
      </p>
    </div>
  );
}
