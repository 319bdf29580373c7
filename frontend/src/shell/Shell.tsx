import { Suspense, useEffect, useMemo, useSyncExternalStore, type ComponentType } from "react";
import { AnimatedAvatar } from "../companion/AnimatedAvatar";
import { isWindowsPlatform, textTables } from "../texts";
import { OnboardingDialog } from "../views/onboarding/OnboardingDialog";
import {
  activeAvatarId,
  activeModel,
  applySwitcherChoice,
  climateLine,
  cloudUserLabel,
  companionName,
  connectionKey,
  creditsOf,
  groupDigits,
  guardView,
  hasBoundDevice,
  isSignedIn,
  switcherGroups,
  switcherValue,
} from "./derived";
import { ErrorBoundary } from "./ErrorBoundary";
import { ownText } from "./ownText";
import { PanelPropsContext } from "./PanelSlot";
import { VIEWS } from "./routes";
import type { ShellStore } from "./store";
import type { ViewId, ViewProps } from "./viewProps";

const NAV: { id: ViewId; icon: string; key: "navHome" | "navCharacters" | "navConfigure" | "navWorkshop" | "navCloud" | "navSettings" }[] = [
  { id: "home", icon: "✨", key: "navHome" },
  { id: "characters", icon: "🎭", key: "navCharacters" },
  { id: "configure", icon: "🎛️", key: "navConfigure" },
  { id: "workshop", icon: "🧰", key: "navWorkshop" },
  { id: "cloud", icon: "☁️", key: "navCloud" },
  { id: "settings", icon: "⚙️", key: "navSettings" },
];

function platformIsWindows(): boolean {
  const nav = globalThis.navigator as (Navigator & { userAgentData?: { platform?: string } }) | undefined;
  return isWindowsPlatform(nav?.userAgentData?.platform || nav?.platform, nav?.userAgent);
}

export function Shell({ store }: { store: ShellStore }) {
  const s = useSyncExternalStore(store.subscribe, store.getState);

  useEffect(() => {
    store.start();
    return () => store.stop();
  }, [store]);

  const t = textTables[s.lang];
  const model = activeModel(s.settings);
  const view = guardView(s.view, model);

  useEffect(() => {
    if (view !== s.view) store.navigate(view);
  }, [view, s.view, store]);
  useEffect(() => {
    document.documentElement.lang = s.lang;
  }, [s.lang]);
  useEffect(() => {
    document.documentElement.setAttribute("data-klv-mode", s.theme);
  }, [s.theme]);

  const props: ViewProps = useMemo(() => {
    const signedIn = isSignedIn(s.cloudAccount, s.settings);
    return {
      settings: s.settings,
      settingsLoaded: s.settingsLoaded,
      snapshot: s.snapshot,
      deviceConfig: s.deviceConfig,
      characters: s.characters,
      cloudAccount: s.cloudAccount,
      providersCatalog: s.providersCatalog,
      voiceHistory: s.voiceHistory,
      frame: s.frame,
      fallbackActiveNote: s.fallbackNote,
      detectedLocale: s.detectedLocale,
      lang: s.lang,
      t,
      theme: s.theme,
      isWindows: platformIsWindows(),
      deviceProfile: model,
      isLoggedIn: signedIn,
      hasBoundCloudDevice: hasBoundDevice(s.cloudAccount),
      cloudBaseUrl: s.settings.cloud_base_url,
      cloudAuthToken: s.settings.cloud_api_token,
      cloudCreditsBalance: creditsOf(s.cloudAccount, s.settings),
      cloudUserLabel: cloudUserLabel(s.cloudAccount, s.settings, t),
      activeAvatarId: activeAvatarId(s.snapshot, s.characters),
      companionName: companionName(s.snapshot, s.characters, s.lang),
      connectionText: t[connectionKey(s.snapshot)],
      sectionScope: "hardware-only",
      onUpdateSettings: store.updateSettings,
      onDeviceConfigChange: store.setDeviceConfig,
      onRefreshDeviceConfig: store.refreshDeviceConfig,
      onCharactersChange: store.setCharacters,
      onRefreshState: store.refreshState,
      onRefreshMirror: store.refreshMirror,
      onRefreshCloud: store.refreshCloud,
      onRefreshProviders: store.refreshProviders,
      onCloudAccountChange: store.setCloudAccount,
      onSelectLanguage: store.selectLanguage,
      onNavigate: store.navigate,
      onOpenCharacters: () => store.navigate("characters"),
      onOpenConfigure: () => store.navigate("configure"),
      onOpenCloud: () => store.navigate("cloud"),
      onToast: store.toast,
    };
  }, [s, t, model, store]);

  const onboardingOpen =
    s.settingsLoaded && props.isLoggedIn && !s.settings.cloud_onboarding_prompted && model.sku !== "rz-40";
  const View: ComponentType<ViewProps> = VIEWS[view];
  const navLabel = t[NAV.find((n) => n.id === view)!.key];

  return (
    <div className="shell">
      <Sidebar props={props} view={view} />
      <div className="main-column">
        <TopBar props={props} title={navLabel} onToggleTheme={() => store.setTheme(s.theme === "light" ? "dark" : "light")} />
        <main className="scroll-area" data-testid="view" data-view={view}>
          <ErrorBoundary
            resetKey={view}
            title={ownText(s.lang, { en: "This page could not be drawn", zh: "此页面无法显示" })}
            body={ownText(s.lang, {
              en: "The rest of the hub keeps working; pick another page or refresh.",
              zh: "其他功能仍可正常使用，请切换页面或刷新。",
            })}
          >
            <PanelPropsContext.Provider value={props}>
              <Suspense fallback={null}>
                <View {...props} />
              </Suspense>
            </PanelPropsContext.Provider>
          </ErrorBoundary>
        </main>
      </div>
      {s.toast && (
        <div className="toast" role="status" data-testid="toast">
          {s.toast}
        </div>
      )}
      <OnboardingDialog
        open={onboardingOpen}
        lang={s.lang}
        settings={s.settings}
        cloudAccount={s.cloudAccount}
        t={t}
        onUpdateSettings={store.updateSettings}
        onOpenCloud={props.onOpenCloud}
        onToast={store.toast}
      />
    </div>
  );
}

function Sidebar({ props, view }: { props: ViewProps; view: ViewId }) {
  const { t, snapshot, deviceProfile } = props;
  const connected = snapshot.connected === true;
  const custom = props.characters.profiles?.find((p) => p?.id === "custom");
  return (
    <aside className="sidebar">
      <div className="brand">
        <div className="brand-badge" data-dark-lock="true" aria-hidden="true">
          <span>HI</span>
          <i className={`dot ${connected ? "green" : "amber"}`} />
        </div>
        <div className="brand-text">
          <strong className="long-text">{t.appTitle}</strong>
          <small className="muted brand-line" data-testid="brand-line">
            {t.appSubtitle} · {t.appVersion}
          </small>
        </div>
      </div>
      <nav className="nav" data-testid="nav">
        {NAV.filter((n) => n.id !== "workshop" || deviceProfile.capabilities.hasWorkshop).map((n) => (
          <button
            key={n.id}
            type="button"
            className={`nav-item ${n.id === view ? "active" : ""}`}
            aria-current={n.id === view ? "page" : undefined}
            data-testid={`nav-${n.id}`}
            onClick={() => props.onNavigate(n.id)}
          >
            <span className="nav-icon" aria-hidden="true">
              {n.icon}
            </span>
            <span className="nav-label">{t[n.key]}</span>
          </button>
        ))}
      </nav>
      <div className="device-card" data-testid="device-card">
        <AnimatedAvatar
          avatarId={props.activeAvatarId}
          mood={(snapshot.session_count ?? 0) > 0 ? "coding" : "idle"}
          size={42}
          customPngB64={typeof custom?.custom_png_b64 === "string" ? custom.custom_png_b64 : null}
        />
        <div className="device-card-text">
          <strong className="long-text" data-testid="companion-name">
            {props.companionName}
          </strong>
          <small className="muted long-text">{climateLine(snapshot, deviceProfile)}</small>
          <span className={`badge ${connected ? "green" : "amber"}`} data-testid="connection">
            {props.connectionText}
          </span>
          {snapshot.clock_hhmm && <small className="mono muted">{snapshot.clock_hhmm}</small>}
        </div>
      </div>
    </aside>
  );
}

function TopBar({ props, title, onToggleTheme }: { props: ViewProps; title: string; onToggleTheme(): void }) {
  const { t, lang, settings, cloudAccount, snapshot } = props;
  const groups = switcherGroups(cloudAccount, snapshot, lang);
  const signedIn = props.isLoggedIn;
  const badgeText = signedIn
    ? `☁️ ${props.cloudUserLabel} · ⚡ ${groupDigits(props.cloudCreditsBalance)}`
    : props.deviceProfile.sku === "rz-40"
      ? t.navCloud
      : t.cloudTopbarCta;
  return (
    <header className="topbar">
      <div className="topbar-left">
        <h1 className="view-title" data-testid="view-title">
          {title}
        </h1>
        <label className="switcher">
          <span className="muted">{t.deviceSwitcherLabel}</span>
          <select
            data-testid="device-switcher"
            value={switcherValue(settings, cloudAccount)}
            onChange={(e) => void props.onUpdateSettings(applySwitcherChoice(settings, e.target.value))}
          >
            {groups.cloud && (
              <optgroup label={t.deviceSwitcherCloudBound}>
                {groups.cloud.map((o) => (
                  <option key={o.value} value={o.value}>
                    {o.label}
                  </option>
                ))}
              </optgroup>
            )}
            <optgroup label={t.deviceSwitcherLocalDetected}>
              {groups.local.map((o) => (
                <option key={o.value} value={o.value}>
                  {o.label}
                </option>
              ))}
            </optgroup>
          </select>
        </label>
      </div>
      <div className="topbar-right">
        <button
          type="button"
          className="cloud-badge"
          title={`${badgeText}\n${t.cloudTopbarTitle}`}
          onClick={props.onOpenCloud}
          data-testid="cloud-badge"
        >
          <i className={`dot ${signedIn ? "green" : "amber"}`} />
          <span className="cloud-badge-text">{badgeText}</span>
        </button>
        <button type="button" className="btn ghost" title={t.refresh} onClick={() => void props.onRefreshState()} data-testid="refresh">
          <span aria-hidden="true">↻</span>
          <span className="btn-label">{t.refresh}</span>
        </button>
        <label className="lang-select" title={t.uiLanguageCardTitle}>
          <span className="sr-only">{t.uiLanguageCardTitle}</span>
          <span className="compact-icon" aria-hidden="true">
            🌐
          </span>
          <select
            aria-label={t.uiLanguageCardTitle}
            data-testid="language-select"
            value={lang}
            onChange={(e) => props.onSelectLanguage(e.target.value)}
          >
            <option value="en">{t.langOptionEn}</option>
            <option value="zh-CN">{t.langOptionZhCn}</option>
            <option value="zh-TW">{t.langOptionZhTw}</option>
          </select>
        </label>
        <button
          type="button"
          className="btn ghost theme-toggle"
          data-testid="theme-toggle"
          title={props.theme === "light" ? t.themeDark : t.themeLight}
          onClick={onToggleTheme}
        >
          <span aria-hidden="true">{props.theme === "light" ? "☾" : "☀"}</span>
          <span className="btn-label">{props.theme === "light" ? t.themeDark : t.themeLight}</span>
        </button>
      </div>
    </header>
  );
}
