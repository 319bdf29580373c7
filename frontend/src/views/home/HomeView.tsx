import { useEffect, useRef, useState } from "react";
import { invoke } from "../../backend";
import { modelTexts } from "../../catalogues/deviceModels";
import { persona } from "../../catalogues/personas";
import { clockTalkLinkText } from "../../catalogues/clockTalk";
import { aiServiceLabel } from "../../catalogues/voices";
import { AnimatedAvatar } from "../../companion/AnimatedAvatar";
import { snapshotMood, type Mood } from "../../companion/mood";
import { ScreenMirror } from "../../companion/ScreenMirror";
import { PanelSlot } from "../../shell/PanelSlot";
import { usbAccessDeniedPort } from "../../shell/usbAccess";
import { UsbAccessNotice } from "../../shell/UsbAccessNotice";
import { errorText, failureText, withVia, type ViewProps } from "../../shell/viewProps";
import type { CommandResult } from "../../state/records";
import {
  bindMatches,
  bindRefusal,
  bindRow,
  canConfigureWifi,
  clampVolume,
  muteToggle,
  pomodoroClock,
  shownMuted,
  shownVolume,
  targetJoined,
  voiceLine,
  wifiInputFits,
  type PendingBind,
  type WifiTarget,
} from "./homeLogic";

const WAIT_MS = 30000;

const MOOD_BADGE: Record<Mood, { key: "moodCoding" | "moodListening" | "moodHappy" | "moodAlert" | "moodIdle"; tone: string }> = {
  coding: { key: "moodCoding", tone: "signal" },
  listening: { key: "moodListening", tone: "green" },
  happy: { key: "moodHappy", tone: "signal" },
  alert: { key: "moodAlert", tone: "amber" },
  idle: { key: "moodIdle", tone: "green" },
};

export function HomeView(props: ViewProps) {
  const { snapshot, settings, characters, deviceConfig, deviceProfile: model, t, lang } = props;
  const caps = model.capabilities;
  const avatarId = props.activeAvatarId;
  const profile = characters.profiles?.find((p) => p?.id === avatarId) ?? characters.profiles?.[0];
  const custom = characters.profiles?.find((p) => p?.id === "custom");
  const customPng = typeof custom?.custom_png_b64 === "string" ? custom.custom_png_b64 : null;
  const p = persona(avatarId, lang);
  const name = props.companionName;
  const greeting = snapshot.avatar_greeting || profile?.greeting || p.defaultGreeting;
  const mood = snapshotMood(snapshot);
  const [petBusy, setPetBusy] = useState(false);
  const later = (ms: number, fn: () => void) => window.setTimeout(fn, ms);

  const sim = async (action: string) => {
    try {
      await invoke("send_hil_sim_action", { action });
      later(160, () => void props.onRefreshMirror());
    } catch (err) {
      props.onToast(failureText(t.toastActionFailed, err));
    }
  };

  const pet = async () => {
    setPetBusy(true);
    try {
      const r = await invoke<CommandResult>("trigger_pet_interact");
      props.onToast(withVia(`${name} ${t.toastPetHappy}`, r?.via));
      later(160, () => void props.onRefreshMirror());
    } catch (err) {
      props.onToast(failureText(t.toastPetFailed, err));
    } finally {
      setPetBusy(false);
    }
  };

  const greet = async () => {
    try {
      await invoke("play_clock_chime", { chime: "done" });
      props.onToast(`${t.toastGreetingPlayed} ${name}`);
    } catch (err) {
      props.onToast(failureText(t.toastGreetingFailed, err));
    }
  };

  // Handed to the copilot panel as its send-to-screen action; the promise says whether it went.
  const sendScreenMessage = async (text: string): Promise<boolean> => {
    const message = text.trim();
    if (message === "") return false;
    try {
      const r = await invoke<CommandResult>("send_mcp_command", { payload: { action: "notify", message } });
      props.onToast(withVia(`${t.toastMsgSent} ${name}`, r?.via));
      later(180, () => void props.onRefreshMirror());
      return true;
    } catch (err) {
      props.onToast(failureText(t.toastMsgFailed, err));
      return false;
    }
  };

  const envText = snapshot.env_valid
    ? ` · ${Number(snapshot.temp_c).toFixed(1)}°C ${Math.round(Number(snapshot.rh_pct))}%`
    : "";
  const pomo = snapshot.pomo_active ? ` · 🍅 ${pomodoroClock(snapshot.pomo_remaining_s)}` : "";
  const badge = MOOD_BADGE[mood];
  const texts = modelTexts(model, lang);
  const deniedPort = usbAccessDeniedPort(snapshot);

  return (
    <section className="view grid-2" data-testid="home-view">
      {deniedPort && <UsbAccessNotice t={t} port={deniedPort} className="span-all" />}
      <div className="column">
        {caps.hasScreenMirror ? (
          <div className="virtual-clock">
            <button type="button" className="knob" title={t.knobTooltip} aria-label={t.knobTooltip} onClick={() => void sim("SIM_APPROVE")} />
            <div className="chassis">
              <button type="button" className="side-btn left" title={t.leftBtnTooltip} aria-label={t.leftBtnTooltip} onClick={() => void sim("SIM_REJECT")} />
              <div className="bezel" data-dark-lock="true">
                <ScreenMirror
                  snapshot={snapshot}
                  frame={props.frame}
                  lang={lang}
                  t={t}
                  activeAvatarId={avatarId}
                  activeNickname={name}
                  activeGreeting={greeting}
                  customPngB64={customPng}
                  hint={t.mirrorHint}
                  onRefreshMirror={() => void props.onRefreshMirror()}
                  onPetInteract={() => void pet()}
                  onToast={props.onToast}
                />
                <div className="speaker-bar">
                  <span className="dots" aria-hidden="true">••••</span>
                  <span className="long-text" data-testid="clock-bar">
                    Kalvory · {snapshot.clock_hhmm || t.realtimeSync}
                    {envText}
                    {pomo}
                  </span>
                  <span className="dots" aria-hidden="true">••</span>
                </div>
              </div>
              <button
                type="button"
                className="side-btn right"
                title={t.rightBtnTooltip}
                aria-label={t.rightBtnTooltip}
                onClick={() => void sim(snapshot.ui_state === "SETTINGS_MENU" ? "SIM_CLOSE_SETTINGS" : "SIM_OPEN_SETTINGS")}
              />
            </div>
            <p className="muted small center" data-testid="talk-link">
              {clockTalkLinkText(snapshot, t)} · {t.aiDesktopNeeded}
            </p>
            <VolumeCard {...props} />
            <div className="pill-row">
              <button type="button" className="btn pill" disabled={petBusy} onClick={() => void pet()} data-testid="pet">
                {t.btnPet}
              </button>
              <button type="button" className="btn pill" onClick={() => void greet()}>
                {t.btnPlayGreeting}
              </button>
            </div>
          </div>
        ) : (
          <div className="card device-panel">
            <div className="badge-row">
              <span className="badge">{model.shortCode}</span>
              {snapshot.pomo_active && <span className="badge">🍅 {pomodoroClock(snapshot.pomo_remaining_s)}</span>}
              <span className="badge muted-badge long-text">{model.chipset}</span>
            </div>
            <AnimatedAvatar avatarId={avatarId} mood={mood} size={68} customPngB64={customPng} />
            <h3>{texts.name}</h3>
            <p className="muted">{texts.subtitle}</p>
            <div className="note">
              <strong>{t.headlessDeskCardTitle}</strong>
              <small className="muted">{t.headlessDeskCardSub}</small>
            </div>
            <p className="label">{t.deviceCapabilitiesBanner}</p>
            <div className="badge-row wrap">
              {texts.badges.map((b) => (
                <span key={b} className="badge">
                  {b}
                </span>
              ))}
            </div>
            {caps.hasDeviceAudioPush && <VolumeCard {...props} />}
            <div className={`pill-row ${caps.hasDeviceAudioPush ? "" : "one-column"}`}>
              {caps.hasDeviceAudioPush && (
                <button type="button" className="btn pill" onClick={() => void greet()}>
                  {t.btnPlayGreeting}
                </button>
              )}
              <button type="button" className="btn pill" onClick={props.onOpenCharacters}>
                {t.goCharacters}
              </button>
            </div>
          </div>
        )}
        {model.sku === "rz-40" && <BindingRow {...props} />}
      </div>

      <div className="column">
        {model.sku === "rz-40" && <WifiPanel {...props} />}
        <div className="card companion-card" data-testid="companion-card">
          <AnimatedAvatar avatarId={avatarId} mood={mood} size={46} customPngB64={customPng} />
          <div className="grow">
            <div className="row-between">
              <h3 className="companion-title" data-testid="companion-title">
                {name} · {aiServiceLabel(settings.ai_service, t)}
              </h3>
              <span className={`badge ${badge.tone}`}>{t[badge.key]}</span>
            </div>
            <p className="muted long-text">
              {avatarId === "custom" ? t.customPartnerSub : p.subtitle} · {voiceLine(deviceConfig, settings, profile, t)}
            </p>
          </div>
          <button type="button" className="btn ghost" onClick={props.onOpenCharacters}>
            {t.goCharacters}
          </button>
        </div>
        {caps.hasAiSlots && <SlotsCard {...props} onSim={sim} />}
        {model.sku !== "rz-40" && <PanelSlot name="cloud-voice-nudge" />}
        <PanelSlot
          name="copilot"
          personaName={name}
          partnerDialogueState={snapshot.partner_dialogue_state}
          hasRichCards={caps.hasRichCards}
          onSendToScreen={sendScreenMessage}
        />
      </div>
    </section>
  );
}

function VolumeCard(props: ViewProps) {
  const { snapshot, deviceConfig, t } = props;
  const volume = shownVolume(snapshot, deviceConfig);
  const muted = shownMuted(snapshot, deviceConfig);
  const [slider, setSlider] = useState(volume);
  const [localMute, setLocalMute] = useState(muted);
  const last = useRef(volume > 0 ? volume : 80);
  useEffect(() => {
    setSlider(volume);
    setLocalMute(muted);
  }, [volume, muted]);

  const apply = async (v: number, mute: boolean) => {
    const value = clampVolume(v);
    if (value > 0) last.current = value;
    setSlider(value);
    setLocalMute(mute);
    props.onDeviceConfigChange({ ...deviceConfig, audio: { ...deviceConfig.audio, volume_pct: value, muted: mute } });
    try {
      const r = await invoke<CommandResult>("set_clock_audio", { volume: value, muted: mute });
      props.onToast(withVia(`${t.toastVolumeSynced} ${value}%`, r?.via));
    } catch (err) {
      props.onToast(failureText(t.toastVolumeFailed, err));
    }
  };
  const release = () => void apply(slider, slider === 0 && localMute);

  return (
    <div className="card volume-card">
      <div className="row-between">
        <button
          type="button"
          className={`btn ghost ${localMute ? "highlight" : ""}`}
          onClick={() => {
            const next = muteToggle(localMute, slider, last.current);
            void apply(next.volume, next.muted);
          }}
        >
          {localMute ? `🔇 ${t.homeMutedBadge}` : `🔊 ${t.homeVolumeLabel}`}
        </button>
        <span className="mono" data-testid="volume-value">
          {localMute ? t.homeMutedShort : `${slider}%`}
        </span>
      </div>
      <input
        type="range"
        min={0}
        max={100}
        aria-label={t.homeVolumeLabel}
        value={localMute ? 0 : slider}
        onChange={(e) => {
          const v = clampVolume(Number(e.target.value));
          setSlider(v);
          if (v > 0) {
            last.current = v;
            setLocalMute(false);
          }
        }}
        onMouseUp={release}
        onTouchEnd={release}
        onKeyUp={(e) => {
          if (e.key !== "Tab" && e.key !== "Shift") release();
        }}
      />
    </div>
  );
}

function BindingRow(props: ViewProps) {
  const { snapshot, t } = props;
  const [pending, setPending] = useState<PendingBind | null>(null);

  useEffect(() => {
    if (!pending?.awaiting) return;
    if (bindMatches(pending, snapshot) && snapshot.connected && snapshot.device_paired === true) {
      setPending(null);
      return;
    }
    const timer = window.setTimeout(() => setPending(null), WAIT_MS);
    return () => window.clearTimeout(timer);
  }, [pending, snapshot]);

  const bind = async () => {
    const refusal = bindRefusal(snapshot, pending, t);
    if (refusal !== null) {
      props.onToast(refusal);
      return;
    }
    if (!props.isLoggedIn) {
      props.onOpenCloud();
      return;
    }
    const started: PendingBind = { usbPort: snapshot.usb_port ?? "", mac: snapshot.device_mac ?? "", awaiting: false };
    setPending(started);
    try {
      const answer = await invoke<{ ok?: boolean; message?: string }>("cloud_bind_connected_clock", {
        nickname: null,
        avatarId: null,
        expectedDeviceMac: snapshot.device_mac || null,
      });
      if (answer?.ok === false) throw answer.message ?? "";
      setPending({ ...started, awaiting: true });
    } catch (err) {
      setPending(null);
      props.onToast(failureText(t.toastDirectBindFailed, err));
    }
  };

  const row = bindRow(snapshot, pending);
  return (
    <div className="card bind-row" data-testid="bind-row">
      {row === "bound" && <span className="badge green">✓ {t.homeClockAccountBound}</span>}
      {row === "checking" && <span className="muted">{t.homeClockAccountChecking}</span>}
      {row === "binding" && <span className="muted">{t.btnBinding}</span>}
      {row === "button" && (
        <button type="button" className="btn primary" disabled={pending !== null} onClick={() => void bind()}>
          {t.homeClockAccountBind}
        </button>
      )}
      {row === "connect" && <span className="muted">{t.homeClockAccountConnect}</span>}
    </div>
  );
}

type WifiPhase = "idle" | "sending" | "connecting" | "connected" | "failed" | "timeout";

function WifiPanel(props: ViewProps) {
  const { snapshot, t } = props;
  const [phase, setPhase] = useState<WifiPhase>("idle");
  const [target, setTarget] = useState<WifiTarget | null>(null);
  const [opened, setOpened] = useState(false);
  const [ssid, setSsid] = useState("");
  const [pass, setPass] = useState("");
  const can = canConfigureWifi(snapshot);
  const joined = target !== null && targetJoined(target, snapshot);

  useEffect(() => {
    if (phase !== "connecting" || !target) return;
    if (joined) {
      setPhase("connected");
      return;
    }
    const timer = window.setTimeout(() => setPhase((p) => (p === "connecting" ? "timeout" : p)), WAIT_MS);
    return () => window.clearTimeout(timer);
  }, [phase, target, joined]);

  const save = async () => {
    if (!can || phase === "sending" || ssid.trim() === "") return;
    if (!wifiInputFits(ssid, pass)) {
      setPhase("failed");
      return;
    }
    const next: WifiTarget = { usbPort: snapshot.usb_port ?? "", mac: snapshot.device_mac ?? "", ssid };
    setTarget(next);
    setPhase("sending");
    try {
      const answer = await invoke<CommandResult>("provision_clock_wifi_usb", { wifiSsid: ssid, wifiPass: pass, usbPort: snapshot.usb_port });
      const data = answer?.data as { ok?: boolean } | null | undefined;
      if (answer?.ok === false || (data && typeof data === "object" && data.ok === false)) throw "Wi-Fi configuration rejected";
      setPass("");
      setPhase("connecting");
    } catch (err) {
      console.warn("Wi-Fi over USB failed:", errorText(err));
      setPhase("failed");
    }
  };

  const inFlight = phase === "sending" || phase === "connecting";
  if (!(can || inFlight || (phase === "connected" && joined))) return null;

  const status =
    phase === "connected" && joined
      ? `${t.wifiOnlinePrefix} ${snapshot.wifi_ip}`
      : phase === "sending"
        ? t.wifiUsbSending
        : phase === "connecting"
          ? t.wifiUsbConnecting
          : phase === "failed"
            ? t.wifiUsbFailed
            : phase === "timeout"
              ? t.wifiUsbTimeout
              : "";

  return (
    <div className="card wifi-panel" data-testid="wifi-panel">
      <h3>{t.wifiUsbTitle}</h3>
      {can && !inFlight && <p className="muted">{t.wifiUsbPrompt}</p>}
      {can && !inFlight && !opened && (
        <button type="button" className="btn primary" onClick={() => setOpened(true)} data-testid="wifi-open">
          {t.wifiUsbConfigure}
        </button>
      )}
      {opened && (
        <form
          className="stack"
          onSubmit={(e) => {
            e.preventDefault();
            void save();
          }}
        >
          <label className="field">
            <span>{t.fieldWifiSsid}</span>
            <input
              required
              maxLength={32}
              autoComplete="off"
              spellCheck={false}
              value={ssid}
              onChange={(e) => setSsid(e.target.value)}
              data-testid="wifi-ssid"
            />
          </label>
          <label className="field">
            <span>{t.fieldWifiPass}</span>
            <input
              type="password"
              maxLength={64}
              autoComplete="off"
              placeholder={t.wifiUsbPasswordHint}
              value={pass}
              onChange={(e) => setPass(e.target.value)}
            />
          </label>
          <button type="submit" className="btn primary" disabled={ssid.trim() === ""} data-testid="wifi-save">
            {t.btnSaveConnect}
          </button>
        </form>
      )}
      {status && (
        <p className="muted" data-testid="wifi-status">
          {status}
        </p>
      )}
    </div>
  );
}

function SlotsCard(props: ViewProps & { onSim(action: string): Promise<void> }) {
  const { snapshot, t } = props;
  const sessions = snapshot.sessions ?? [];
  if (sessions.length === 0) {
    return (
      <div className="card row-between" data-testid="slots">
        <span>
          <strong>{t.activeSlots}</strong> <span className="muted">{t.noActiveSlot}</span>
        </span>
        <span className="badge">{t.slotsIdle}</span>
      </div>
    );
  }
  return (
    <div className="card" data-testid="slots">
      <div className="row-between">
        <div>
          <h3>{t.activeSlots}</h3>
          <small className="muted">{t.activeSlotsSub}</small>
        </div>
        <span className="badge">{snapshot.session_count > 0 ? `${snapshot.session_count} ${t.slotsCountActive}` : t.slotsIdle}</span>
      </div>
      <ul className="slot-list">
        {sessions.map((s) => (
          <li key={`${s.slot}-${s.session_id}`} className="slot-row" data-testid="slot-row">
            <div className="row-between">
              <strong className="long-text">
                {s.agent || t.aiAssistantFallback}
                {s.repo ? ` · ${s.repo}` : ""}
              </strong>
              {s.awaiting_permission ? (
                <span className="badge amber">{t.slotConfirming}</span>
              ) : s.event === "Stop" ? (
                <span className="badge green">{t.slotCompleted}</span>
              ) : (
                <span className="badge signal">{t.slotWorking}</span>
              )}
            </div>
            <small className="muted long-text">{s.detail || s.summary || t.slotTaskFallback}</small>
            {s.awaiting_permission && (
              <div className="pill-row">
                <button type="button" className="btn primary" onClick={() => void props.onSim("SIM_APPROVE")} data-testid="slot-allow">
                  {t.btnAllowContinue}
                </button>
                <button type="button" className="btn ghost" onClick={() => void props.onSim("SIM_REJECT")}>
                  {t.btnRejectPause}
                </button>
              </div>
            )}
          </li>
        ))}
      </ul>
    </div>
  );
}
