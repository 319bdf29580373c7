import { useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { invoke } from "../../backend";
import { AnimatedAvatar } from "../../companion/AnimatedAvatar";
import {
  accountEmail,
  accountName,
  applyProfileAnswer,
  cloudBalance,
  cloudProductionUrl,
  cloudStagingUrl,
  cloudVoiceOptions,
  editDeviceField,
  isAlreadyBoundError,
  isSignedIn,
  productionPresetActive,
  profileCommandArgs,
  seedDeviceEdits,
  signInMethods,
  speechLocaleOf,
  stagingPresetActive,
  usbClockPresent,
  voiceChoices,
  type CloudDevice,
  type DeviceEdit,
  type DeviceEdits,
} from "../../cloud/cloudModel";
import { errorText, failureText, type ViewProps } from "../../shell/viewProps";
import type { CloudAccountState } from "../../state/records";
import {
  bindSeed,
  boundHere,
  companionName,
  connectedHere,
  companionOptions,
  deviceCompanionId,
  firmwareBadge,
  formatCount,
  macToast,
  voiceSummary,
  withStoredChoice,
} from "./cloudViewLogic";
import "./cloud.css";
import { FoldHint } from "../../shell/FoldHint";

interface MacAnswer {
  mac?: string | null;
  source?: string | null;
}

interface ProfileAnswer {
  nickname?: string;
  avatar_id?: string;
  system_prompt?: string;
  tts_voice?: string;
  language?: string;
}

const EMAIL_EXAMPLE = "you@example.com";
const hostOf = (url: string) => new URL(url).host;

const onEnter = (run: () => void) => (e: KeyboardEvent<HTMLInputElement>) => {
  if (e.key === "Enter" && !e.nativeEvent.isComposing) run();
};

export function CloudView(props: ViewProps) {
  const { t, lang, settings, snapshot, characters, cloudAccount: account } = props;
  const signedIn = isSignedIn(account, settings);
  const methods = signInMethods(account);
  const devices = useMemo<CloudDevice[]>(() => account?.devices ?? [], [account]);
  const needsBinding = signedIn && devices.length === 0;
  const usbPresent = usbClockPresent(snapshot);
  const balance = cloudBalance(account, settings);
  const email = accountEmail(account, settings);
  const name = accountName(account, settings, t.cloudConnectedFallback);
  const voiceOptions = useMemo(() => cloudVoiceOptions(props.providersCatalog, t), [props.providersCatalog, t]);
  const companions = useMemo(() => companionOptions(lang, t), [lang, t]);
  const speechLocale = speechLocaleOf(lang);
  const customProfile = characters.profiles?.find((p) => p?.id === "custom");
  const customPng = typeof customProfile?.custom_png_b64 === "string" ? customProfile.custom_png_b64 : null;

  const [tab, setTab] = useState<"password" | "otp">("password");
  const [registerMode, setRegisterMode] = useState(false);
  const [formEmail, setFormEmail] = useState(settings.cloud_user_email || "");
  const [password, setPassword] = useState("");
  const [displayName, setDisplayName] = useState("");
  const [otp, setOtp] = useState("");
  const [voucher, setVoucher] = useState("");
  const [mac, setMac] = useState<MacAnswer | null>(null);
  const [bindNickname, setBindNickname] = useState("");
  const [bindAvatar, setBindAvatar] = useState(snapshot.avatar_id || characters.active_avatar_id || "deva");
  const [boundNote, setBoundNote] = useState<string | null>(null);
  const [edits, setEdits] = useState<DeviceEdits>({});
  const [submitting, setSubmitting] = useState(false);
  const [browserWaiting, setBrowserWaiting] = useState(false);
  const [demoBusy, setDemoBusy] = useState(false);
  const [binding, setBinding] = useState(false);
  const [redeeming, setRedeeming] = useState(false);
  const [savingId, setSavingId] = useState<string | null>(null);
  const bindCard = useRef<HTMLDivElement>(null);
  const macReady = usbPresent && Boolean(mac?.mac);

  // Answers of an older detection are dropped once the clock changed under them.
  const detection = useRef(0);
  const detectMac = async (loud: boolean) => {
    const ticket = ++detection.current;
    try {
      const answer = await invoke<MacAnswer>("cloud_detect_connected_mac");
      if (ticket !== detection.current) return;
      setMac(answer ?? null);
      if (loud) props.onToast(macToast(answer, t));
    } catch (err) {
      if (ticket === detection.current && loud) props.onToast(failureText(t.toastMacDetectFailed, err));
    }
  };
  useEffect(() => {
    detection.current++;
    setMac(null);
    if (usbPresent) void detectMac(false);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [usbPresent, snapshot.usb_port, snapshot.device_mac]);

  // The bind form follows the clock's companion until the user names the clock.
  useEffect(() => {
    if (bindNickname !== "") return;
    const seed = bindSeed(snapshot, characters, lang);
    setBindAvatar(seed.avatar);
    setBindNickname(seed.nickname);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [snapshot.avatar_id, snapshot.avatar_name, characters.active_avatar_id, lang]);

  useEffect(() => {
    setEdits((current) => seedDeviceEdits(current, devices, t.deskClockLabel, speechLocale));
  }, [devices, speechLocale, t.deskClockLabel]);

  const accountChanged = (next: CloudAccountState | null) => props.onCloudAccountChange(next ?? null);

  const demoLogin = async () => {
    setDemoBusy(true);
    try {
      accountChanged(await invoke<CloudAccountState>("cloud_login_demo"));
      props.onToast(t.toastDemoLoginOk);
    } catch (err) {
      props.onToast(failureText(t.toastDemoLoginFailed, err));
    } finally {
      setDemoBusy(false);
    }
  };

  const browserLogin = async () => {
    setBrowserWaiting(true);
    try {
      accountChanged(await invoke<CloudAccountState>("cloud_start_browser_login"));
      props.onToast(t.toastBrowserLoginOk);
    } catch (err) {
      props.onToast(failureText(t.toastBrowserLoginFailed, err));
    } finally {
      setBrowserWaiting(false);
    }
  };

  const submitEmail = async () => {
    if (submitting || !methods.email_password) return;
    const address = formEmail.trim();
    if (!address || !password) {
      props.onToast(t.toastEnterEmailPassword);
      return;
    }
    setSubmitting(true);
    try {
      const next = registerMode
        ? await invoke<CloudAccountState>("cloud_register_email", {
            email: address,
            password,
            displayName: displayName.trim() || null,
          })
        : await invoke<CloudAccountState>("cloud_login_email", { email: address, password });
      setPassword("");
      accountChanged(next);
      props.onToast(registerMode ? t.toastRegisterOk : t.toastLoginOk);
    } catch (err) {
      setPassword("");
      props.onToast(failureText(t.toastActionFailed, err));
    } finally {
      setSubmitting(false);
    }
  };

  const sendCode = async () => {
    const address = formEmail.trim();
    if (!address) {
      props.onToast(t.toastEnterEmailFirst);
      return;
    }
    setSubmitting(true);
    try {
      const answer = await invoke<unknown>("cloud_send_email_code", { email: address });
      props.onToast(typeof answer === "string" ? answer : String(answer ?? ""));
    } catch (err) {
      props.onToast(failureText(t.toastSendOtpFailed, err));
    } finally {
      setSubmitting(false);
    }
  };

  const verifyCode = async () => {
    const address = formEmail.trim();
    const code = otp.trim();
    if (!address || !code) {
      props.onToast(t.toastEnterEmailOtp);
      return;
    }
    setSubmitting(true);
    try {
      const next = await invoke<CloudAccountState>("cloud_verify_email_code", { email: address, code });
      setOtp("");
      accountChanged(next);
      props.onToast(t.toastOtpLoginOk);
    } catch (err) {
      setOtp("");
      props.onToast(failureText(t.toastOtpVerifyFailed, err));
    } finally {
      setSubmitting(false);
    }
  };

  const logout = async () => {
    try {
      accountChanged(await invoke<CloudAccountState>("cloud_logout"));
      setEdits({});
      setBoundNote(null);
      props.onToast(t.toastLoggedOut);
    } catch (err) {
      props.onToast(failureText(t.toastLogoutFailed, err));
    }
  };

  const bind = async () => {
    setBoundNote(null);
    setBinding(true);
    try {
      const answer = await invoke<{ message?: string }>("cloud_bind_connected_clock", {
        nickname: bindNickname.trim() || null,
        avatarId: bindAvatar || null,
      });
      props.onToast(answer?.message ?? "");
      await props.onRefreshCloud();
    } catch (err) {
      if (isAlreadyBoundError(errorText(err))) {
        setBoundNote(`${t.deviceAlreadyBoundTitle} — ${t.deviceAlreadyBoundDetail}`);
        props.onToast(t.deviceAlreadyBoundTitle);
      } else {
        props.onToast(failureText(t.toastDirectBindFailed, err));
      }
    } finally {
      setBinding(false);
    }
  };

  const redeem = async () => {
    if (redeeming) return;
    const code = voucher.trim();
    if (!code) {
      props.onToast(t.toastEnterRedeemCode);
      return;
    }
    setRedeeming(true);
    try {
      const answer = await invoke<{ message?: string }>("cloud_redeem_code", { code });
      setVoucher("");
      props.onToast(answer?.message ?? "");
      await props.onRefreshCloud();
    } catch (err) {
      setVoucher("");
      props.onToast(failureText(t.toastRedeemFailed, err));
    } finally {
      setRedeeming(false);
    }
  };

  const saveProfile = async (device: CloudDevice) => {
    const edit = edits[device.id];
    if (!edit) return;
    setSavingId(device.id);
    try {
      const answer = (await invoke<ProfileAnswer>("cloud_update_device_profile", profileCommandArgs(device, edit))) ?? {};
      setEdits((current) => ({ ...current, [device.id]: applyProfileAnswer(current[device.id] ?? edit, answer) }));
      props.onToast(`${t.toastDeviceProfileSaved} “${answer.nickname || edit.nickname}”`);
      await props.onRefreshCloud();
    } catch (err) {
      props.onToast(failureText(t.toastDeviceProfileSaveFailed, err));
    } finally {
      setSavingId((id) => (id === device.id ? null : id));
    }
  };

  const editField = (deviceId: string, field: keyof DeviceEdit, value: string) =>
    setEdits((current) => editDeviceField(current, deviceId, field, value, speechLocale));

  const setBaseUrl = (url: string) => void props.onUpdateSettings({ ...settings, cloud_base_url: url });
  const jumpToBind = () => bindCard.current?.scrollIntoView({ behavior: "smooth", block: "start" });

  const bindGuide = needsBinding && (
    <div className="card stack bind-guide" data-testid="bind-guide">
      <div className="row-wrap">
        <span className="badge signal">{t.bindFlowBadge}</span>
        <span className={`badge ${macReady ? "green" : "amber"}`}>
          {macReady ? t.bindFlowProgressReady : t.bindFlowProgressConnect}
        </span>
      </div>
      <div className="row-between wrap">
        <div className="stack tight grow">
          <h2 className="wrap-text">{t.bindFlowTitle}</h2>
          <p className="muted">{t.bindFlowSub}</p>
        </div>
        <button className="btn primary" onClick={jumpToBind}>{t.bindStep2Btn}</button>
      </div>
      <div className="progress" role="progressbar" aria-valuenow={macReady ? 66 : 33} aria-valuemin={0} aria-valuemax={100}>
        <div style={{ width: macReady ? "66%" : "33%" }} />
      </div>
      <div className="grid-3">
        <Step
          label={t.bindStep1Label}
          badge={macReady ? "✓" : "1"}
          done={macReady}
          title={t.bindStep1Title}
          desc={macReady ? `${t.bindStep1DescReady} (${mac?.mac})` : t.bindStep1DescPending}
        />
        <Step label={t.bindStep2Label} badge="2" active={macReady} title={t.bindStep2Title} desc={t.bindStep2Desc} />
        <Step label={t.bindStep3Label} badge="🔒 +500" title={t.bindStep3Title} desc={t.bindStep3Desc} />
      </div>
    </div>
  );

  const header = (
    <div className="card cloud-header" data-testid="cloud-header">
      <div className="stack tight grow">
        <h2 className="wrap-text">{t.cloudCenterTitle}</h2>
        <p className="muted">{t.cloudCenterSub}</p>
      </div>
      <div className="row-wrap cloud-header-actions">
        <span className={`badge ${signedIn ? "green" : "amber"} badge-limit`} data-testid="account-badge" title={signedIn ? name : undefined}>
          <span className="long-text">{signedIn ? `${t.badgeLoggedIn} · ${name}` : t.badgeNotLoggedIn}</span>
        </span>
        <button className="btn" data-testid="refresh-sync" onClick={() => void props.onRefreshCloud()}>{t.btnRefreshSync}</button>
        {signedIn && (
          <button className="btn danger" data-testid="logout" onClick={() => void logout()}>{t.btnLogout}</button>
        )}
      </div>
    </div>
  );

  const emailBusy = submitting;
  const signIn = !signedIn && (
    <div className="stack" data-testid="sign-in">
      {methods.demo_login && (
        <div className="card row-between wrap demo-card" data-testid="demo-card">
          <div className="stack tight grow">
            <div className="row-wrap">
              <h3>{t.demoLoginTitle}</h3>
              <span className="badge signal">Staging Demo</span>
            </div>
            <p className="muted small">{methods.demo_email ? `${t.demoLoginSub} (${methods.demo_email})` : t.demoLoginSub}</p>
          </div>
          <button
            className="btn primary"
            data-testid="demo-login"
            disabled={demoBusy || browserWaiting || submitting}
            onClick={() => void demoLogin()}
          >
            {demoBusy ? t.btnDemoLoggingIn : t.btnDemoLogin}
          </button>
        </div>
      )}
      <div className="grid-2">
        <div className="card stack" data-testid="browser-card">
          <div className="row-between wrap">
            <h3>{t.browserLoginTitle}</h3>
            {methods.google_oauth && <span className="badge">Google OAuth</span>}
          </div>
          <p className="muted small">{t.browserLoginSub}</p>
          <div className="note">
            <strong className="small">{t.whyCloudTitle}</strong>
            <span className="small">{t.whyCloud1}</span>
            <span className="small">{t.whyCloud2}</span>
            <span className="small">{t.whyCloud3}</span>
          </div>
          <button className="btn primary" data-testid="browser-login" disabled={browserWaiting} onClick={() => void browserLogin()}>
            {browserWaiting ? t.btnBrowserWaiting : t.btnBrowserLogin}
          </button>
        </div>
        <div className="card stack" data-testid="email-card">
          <h3>{t.emailLoginTitle}</h3>
          <div className="segmented self-start" role="tablist">
            {(
              [
                ["password", t.tabEmailPassword],
                ["otp", t.tabEmailOtp],
              ] as const
            ).map(([id, label]) => (
              <button
                key={id}
                role="tab"
                data-testid={`tab-${id}`}
                aria-selected={tab === id}
                className={tab === id ? "active" : ""}
                onClick={() => setTab(id)}
              >
                {label}
              </button>
            ))}
          </div>
          <label className="field">
            <span className="label">{t.fieldEmail}</span>
            <input
              type="email"
              data-testid="cloud-email"
              autoComplete="email"
              value={formEmail}
              placeholder={EMAIL_EXAMPLE}
              onChange={(e) => setFormEmail(e.target.value)}
            />
          </label>
          {tab === "password" ? (
            <>
              {registerMode && (
                <label className="field">
                  <span className="label">{t.fieldNicknameOpt}</span>
                  <input
                    data-testid="cloud-display-name"
                    value={displayName}
                    placeholder={t.placeholderNicknameOpt}
                    onChange={(e) => setDisplayName(e.target.value)}
                  />
                </label>
              )}
              <label className="field">
                <span className="label">{t.fieldPassword}</span>
                <input
                  type="password"
                  data-testid="cloud-password"
                  autoComplete={registerMode ? "new-password" : "current-password"}
                  value={password}
                  placeholder={t.placeholderPassword}
                  onChange={(e) => setPassword(e.target.value)}
                  onKeyDown={onEnter(() => void submitEmail())}
                />
              </label>
              <div className="row-between wrap">
                <button className="btn ghost link-btn" data-testid="switch-mode" onClick={() => setRegisterMode(!registerMode)}>
                  {registerMode ? t.btnSwitchToLogin : t.btnSwitchToRegister}
                </button>
                <button
                  className="btn primary"
                  data-testid="email-submit"
                  disabled={emailBusy || !methods.email_password}
                  onClick={() => void submitEmail()}
                >
                  {emailBusy ? t.btnSubmitting : registerMode ? t.btnRegisterLogin : t.btnLoginCloud}
                </button>
              </div>
            </>
          ) : (
            <>
              <label className="field">
                <span className="label">{t.fieldOtp6}</span>
                <span className="row-wrap nowrap-row">
                  <input
                    className="grow"
                    data-testid="cloud-otp"
                    inputMode="numeric"
                    autoComplete="one-time-code"
                    value={otp}
                    placeholder={t.placeholderOtp}
                    onChange={(e) => setOtp(e.target.value)}
                  />
                  <button
                    className="btn"
                    data-testid="send-otp"
                    disabled={emailBusy || !methods.email_otp}
                    onClick={(e) => {
                      e.preventDefault();
                      void sendCode();
                    }}
                  >
                    {t.btnSendOtp}
                  </button>
                </span>
              </label>
              <p className="muted small">{t.otpHint}</p>
              <button
                className="btn primary self-start"
                data-testid="verify-otp"
                disabled={emailBusy || !methods.email_otp}
                onClick={() => void verifyCode()}
              >
                {emailBusy ? t.btnVerifying : t.btnOtpLogin}
              </button>
            </>
          )}
        </div>
      </div>
    </div>
  );

  const bindSection = (
    <div className="stack" ref={bindCard} data-testid="bind-section">
      {boundNote && (
        <div className="card error-card stack tight" role="alert" data-testid="already-bound">
          <strong className="red-text">{`⚠️ ${t.deviceAlreadyBoundTitle}`}</strong>
          <p className="small">{t.deviceAlreadyBoundDetail}</p>
        </div>
      )}
      <div className="card stack" data-testid="bind-card">
        <div className="row-between wrap">
          <div className="stack tight grow">
            <h3>{t.directBindTitle}</h3>
            <p className="muted small">{t.directBindSub}</p>
          </div>
          <button className="btn" data-testid="redetect-mac" disabled={!usbPresent} onClick={() => void detectMac(true)}>
            {t.btnRedetectMac}
          </button>
        </div>
        <div className="note mac-box" data-testid="detected-mac">
          <div className="stack tight">
            <span className="label">{t.detectedMacLabel}</span>
            <span className={macReady ? "mono" : "muted"}>{macReady ? mac?.mac : t.macNotFound}</span>
          </div>
          <span className="badge-row">
            {macReady && boundHere(devices, mac?.mac) && (
              <span className="badge green" data-testid="bind-card-bound">{`✓ ${t.bindCardBoundMark}`}</span>
            )}
            <span className={`badge ${macReady ? "green" : "amber"}`}>{macReady ? mac?.source : t.badgeConnectUsbc}</span>
          </span>
        </div>
        <div className="grid-2 tight">
          <label className="field">
            <span className="label">{t.fieldClockNickname}</span>
            <input
              data-testid="bind-nickname"
              value={bindNickname}
              placeholder={t.placeholderClockNickname}
              onChange={(e) => setBindNickname(e.target.value)}
            />
          </label>
          <label className="field">
            <span className="label">{t.fieldInitAvatar}</span>
            <select data-testid="bind-avatar" value={bindAvatar} onChange={(e) => setBindAvatar(e.target.value)}>
              {withStoredChoice(companions, bindAvatar).map(([id, label]) => (
                <option key={id} value={id}>{label}</option>
              ))}
            </select>
          </label>
        </div>
        <div>
          <button className="btn primary" data-testid="bind-clock" disabled={binding || !signedIn || !macReady} onClick={() => void bind()}>
            {binding ? t.btnBinding : t.btnDirectBind}
          </button>
        </div>
      </div>
    </div>
  );

  const credits = account?.credits ?? null;
  const wallet = signedIn && (
    <div className="card stack" data-testid="wallet">
      <div className="row-between wrap">
        <div className="stack tight grow">
          <h3>{t.walletTitle}</h3>
          <p className="muted small wrap-text">{`${t.currentAccountPrefix}: ${name}${email ? ` (${email})` : ""}`}</p>
        </div>
        <div className="row-wrap">
          <span className="badge signal">{`⚡ ${formatCount(balance, lang)} ${t.creditsUnit}`}</span>
          <button className="btn ghost" onClick={props.onOpenCharacters}>{t.btnGoCharactersVoice}</button>
        </div>
      </div>
      <div className="wallet-body">
        <div className="stack tight">
          <span className="label muted">{t.availableCreditsLabel}</span>
          <span className="wallet-balance" data-testid="wallet-balance">{`⚡ ${formatCount(balance, lang)}`}</span>
        </div>
        <div className="stack tight wallet-totals small">
          {credits?.total_earned != null && <span>{`${t.totalEarnedLabel}: ${formatCount(credits.total_earned, lang)}`}</span>}
          {credits?.total_spent != null && <span>{`${t.totalSpentLabel}: ${formatCount(credits.total_spent, lang)}`}</span>}
          <span className="muted">{t.creditsRefreshHint}</span>
        </div>
      </div>
      <div className="note rates-row">
        <span className="small wrap-text">
          <strong>{`${t.walletRateSummaryLabel}:`}</strong>{" "}
          {`${t.cloudAsrCardLabel} (${credits?.asr_rate_desc || t.cloudAsrDefaultDesc}) · ${t.cloudTtsCardLabel} (${
            credits?.tts_rate_desc || t.cloudTtsDefaultDesc
          }) · ${t.walletCloneRateDesc}`}
        </span>
        {needsBinding && (
          <button className="btn ghost" onClick={jumpToBind}>{t.btnJumpToBindSection}</button>
        )}
      </div>
      <div className="redeem-row">
        <label className="label" htmlFor="cloud-voucher">{t.redeemLabel}</label>
        <input
          id="cloud-voucher"
          data-testid="redeem-code"
          value={voucher}
          placeholder={t.redeemPlaceholder}
          autoComplete="off"
          onChange={(e) => setVoucher(e.target.value)}
          onKeyDown={onEnter(() => void redeem())}
        />
        <button className="btn primary" data-testid="redeem" disabled={redeeming} onClick={() => void redeem()}>
          {redeeming ? t.btnRedeeming : t.btnRedeem}
        </button>
      </div>
    </div>
  );

  const deviceList = (
    <div className="card stack" data-testid="devices">
      <div className="row-between wrap">
        <div className="stack tight grow">
          <h3>{`${t.boundDevicesTitle} (${devices.length})`}</h3>
          <p className="muted small">{t.boundDevicesSub}</p>
        </div>
        {signedIn && (
          <button className="btn" data-testid="refresh-devices" onClick={() => void props.onRefreshCloud()}>
            {t.btnRefreshDevices}
          </button>
        )}
      </div>
      {!signedIn ? (
        <p className="empty-state muted" data-testid="devices-need-login">{t.devicesNeedLogin}</p>
      ) : devices.length === 0 ? (
        <div className="note stack tight lock-card" data-testid="devices-empty">
          <span>{t.cloudPersonaLockHint}</span>
          <span className="muted small">{t.devicesEmpty}</span>
          <button className="btn self-start" onClick={jumpToBind}>{t.btnJumpToBindSection}</button>
        </div>
      ) : (
        devices.map((device) => (
          <DeviceCard
            key={device.id}
            {...props}
            device={device}
            edit={edits[device.id]}
            companions={companions}
            voiceOptions={voiceOptions}
            speechLocale={speechLocale}
            customPng={customPng}
            saving={savingId === device.id}
            onEdit={(field, value) => editField(device.id, field, value)}
            onSave={() => void saveProfile(device)}
          />
        ))
      )}
    </div>
  );

  const baseUrl = settings.cloud_base_url ?? "";
  const developer = (
    <details className="card disclosure" data-testid="cloud-developer">
      <summary>
        <strong>{t.tier3CloudServerSummary}</strong>
        <span className="badge mono long-text badge-limit">{baseUrl}</span>
        <FoldHint t={t} />
      </summary>
      <div className="stack">
        <label className="field">
          <span className="label">{t.cloudBaseUrlLabel}</span>
          <input
            className="mono"
            data-testid="cloud-base-url"
            value={baseUrl}
            spellCheck={false}
            autoComplete="off"
            onChange={(e) => setBaseUrl(e.target.value)}
          />
        </label>
        <div className="row-wrap">
          <button
            className={`btn ${stagingPresetActive(baseUrl) ? "highlight" : ""}`}
            aria-pressed={stagingPresetActive(baseUrl)}
            data-testid="preset-staging"
            onClick={() => setBaseUrl(cloudStagingUrl)}
          >
            {hostOf(cloudStagingUrl)}
          </button>
          <button
            className={`btn ${productionPresetActive(baseUrl) ? "highlight" : ""}`}
            aria-pressed={productionPresetActive(baseUrl)}
            data-testid="preset-production"
            onClick={() => setBaseUrl(cloudProductionUrl)}
          >
            {hostOf(cloudProductionUrl)}
          </button>
        </div>
      </div>
    </details>
  );

  return (
    <section className="view cloud-view" data-testid="cloud-view">
      {bindGuide}
      {header}
      {signIn}
      {needsBinding ? (
        <>
          {bindSection}
          {wallet}
        </>
      ) : (
        <>
          {wallet}
          {bindSection}
        </>
      )}
      {deviceList}
      {developer}
    </section>
  );
}

function Step(props: { label: string; badge: string; title: string; desc: string; done?: boolean; active?: boolean }) {
  return (
    <div className={`step ${props.active ? "active" : props.done ? "done" : ""}`}>
      <div className="row-between">
        <span className="label muted">{props.label}</span>
        <span className={`badge ${props.done ? "green" : props.active ? "signal" : ""}`}>{props.badge}</span>
      </div>
      <strong className="wrap-text">{props.title}</strong>
      <span className="muted small wrap-text">{props.desc}</span>
    </div>
  );
}

interface DeviceCardProps extends ViewProps {
  device: CloudDevice;
  edit: DeviceEdit | undefined;
  companions: [string, string][];
  voiceOptions: ReturnType<typeof cloudVoiceOptions>;
  speechLocale: string;
  customPng: string | null;
  saving: boolean;
  onEdit(field: keyof DeviceEdit, value: string): void;
  onSave(): void;
}

const DIALOG_LANGUAGES = [
  ["en-US", "localeOptEnUs"],
  ["zh-TW", "localeOptZhTw"],
  ["zh-CN", "localeOptZhCn"],
  ["ja-JP", "localeOptJaJp"],
] as const;

function DeviceCard(props: DeviceCardProps) {
  const { device, edit, t, lang } = props;
  const companion = deviceCompanionId(device, edit?.avatar_id);
  const fw = firmwareBadge(device);
  const online = Boolean(device.online);
  const shown = edit ?? { nickname: "", avatar_id: "deva", system_prompt: "", tts_voice: "auto", language: props.speechLocale };
  const voices = voiceChoices(props.voiceOptions, shown.tts_voice);
  const languages = withStoredChoice(
    DIALOG_LANGUAGES.map(([code, key]): [string, string] => [code, t[key]]),
    shown.language,
  );
  return (
    <div className="device-entry stack" data-testid={`device-${device.id}`}>
      <div className="row-between wrap">
        <div className="row-wrap grow min0">
          <strong className="long-text device-name">{device.nickname || "Kalvory RZ-40"}</strong>
          <span className="badge mono">{device.device_mac || device.id}</span>
          {fw && <span className="badge">{fw}</span>}
          <span className={`badge ${online ? "green" : ""}`}>{online ? t.statusCloudOnline : t.statusCloudOffline}</span>
          {connectedHere(device, props.snapshot) && (
            <span className="badge signal" data-testid="device-usb-here">{`🔌 ${t.deviceUsbHereMark}`}</span>
          )}
        </div>
        {device.last_seen_at && <span className="muted small">{device.last_seen_at}</span>}
      </div>
      <div className="row-between wrap device-summary">
        <div className="row-wrap grow min0">
          <AnimatedAvatar
            avatarId={companion}
            size={38}
            animate={false}
            mood={online ? "coding" : "idle"}
            customPngB64={props.customPng}
          />
          <div className="stack tight min0">
            <span className="small long-text">{`${t.deviceActiveCompanionLabel}: ${companionName(companion, lang, t)}`}</span>
            <span className="small muted long-text" data-testid="device-voice">{voiceSummary(device, props.speechLocale, t)}</span>
          </div>
        </div>
        <div className="row-wrap">
          <button className="btn ghost" onClick={props.onOpenCharacters}>{t.btnDeviceQuickPersona}</button>
          <button className="btn ghost" onClick={props.onOpenConfigure}>{t.btnDeviceQuickConfigure}</button>
        </div>
      </div>
      <details className="device-edit">
        <summary>
          <strong className="small">{t.tier2DeviceOverrideSummary}</strong>{" "}
          <FoldHint t={t} />
        </summary>
        <div className="stack">
          <div className="grid-2 tight">
            <label className="field">
              <span className="label">{t.fieldDeviceNickname}</span>
              <input data-testid="profile-nickname" value={shown.nickname} onChange={(e) => props.onEdit("nickname", e.target.value)} />
            </label>
            <label className="field">
              <span className="label">{t.fieldCloudTtsVoice}</span>
              <select data-testid="profile-voice" value={shown.tts_voice} onChange={(e) => props.onEdit("tts_voice", e.target.value)}>
                {voices.map((v) => (
                  <option key={v.id} value={v.id}>{v.label}</option>
                ))}
              </select>
            </label>
            <label className="field">
              <span className="label">{t.fieldDialogLanguage}</span>
              <select data-testid="profile-language" value={shown.language} onChange={(e) => props.onEdit("language", e.target.value)}>
                {languages.map(([code, label]) => (
                  <option key={code} value={code}>{label}</option>
                ))}
              </select>
            </label>
          </div>
          <label className="field">
            <span className="label">{t.fieldRevavazPrompt}</span>
            <textarea
              rows={2}
              data-testid="profile-prompt"
              value={shown.system_prompt}
              placeholder={t.placeholderRevavazPrompt}
              onChange={(e) => props.onEdit("system_prompt", e.target.value)}
            />
          </label>
          <label className="field">
            <span className="label">{t.fieldBoundAvatar}</span>
            <select data-testid="profile-avatar" value={shown.avatar_id} onChange={(e) => props.onEdit("avatar_id", e.target.value)}>
              {withStoredChoice(props.companions, shown.avatar_id).map(([id, label]) => (
                <option key={id} value={id}>{label}</option>
              ))}
            </select>
          </label>
          <div className="row-between wrap">
            <span className="muted small mono">{`SKU: ${device.sku || "rz-40-smart-clock"}`}</span>
            <button className="btn primary" data-testid="profile-save" disabled={props.saving} onClick={props.onSave}>
              {props.saving ? t.btnSaving : t.btnSaveDeviceProfile}
            </button>
          </div>
        </div>
      </details>
    </div>
  );
}
