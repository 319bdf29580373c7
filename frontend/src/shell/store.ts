// The shell's state outside React: start-up loads, events, saves and the toast. The React tree
// reads it through `useSyncExternalStore`.
import type { Backend } from "../backend";
import { browserUiLanguage, normalizeUiLanguage } from "../lang/language";
import { defaultCharacters, defaultDeviceConfig, defaultSettings, defaultSnapshot, mergeSettings } from "../state/defaults";
import type {
  CharacterStore,
  CloudAccountState,
  CloudProvidersCatalog,
  DesktopSettings,
  DetectedSystemLocale,
  DeviceConfigV1,
  GlintState,
  MirrorFrame,
  VoiceClipRecord,
} from "../state/records";
import type { Lang, TextTable } from "../texts";
import { languageChoice, themeFromStored, THEME_STORAGE_KEY, voiceFallbackNote } from "./derived";
import { serialQueue } from "./serialQueue";
import { failureText, type Theme, type ViewId } from "./viewProps";

export const TOAST_MS = 3600;

export interface ShellState {
  view: ViewId | "voice";
  theme: Theme;
  lang: Lang;
  detectedLocale: DetectedSystemLocale | null;
  settings: DesktopSettings;
  settingsLoaded: boolean;
  // True once a whole settings record came from the back end (answer or event): only then may
  // a save go out, so that defaults never overwrite the user's file.
  settingsReceived: boolean;
  characters: CharacterStore;
  deviceConfig: DeviceConfigV1;
  snapshot: GlintState;
  frame: MirrorFrame | null;
  voiceHistory: VoiceClipRecord[];
  cloudAccount: CloudAccountState | null;
  providersCatalog: CloudProvidersCatalog | null;
  fallbackNote: string | null;
  toast: string | null;
}

type Piece = "settings" | "characters" | "deviceConfig" | "snapshot" | "voiceHistory" | "cloudAccount" | "providers";

export interface StorageLike {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export interface ShellEnv {
  backend: Backend;
  storage: () => StorageLike | null;
  tables: Record<Lang, TextTable>;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

function readTheme(env: ShellEnv): Theme {
  try {
    return themeFromStored(env.storage()?.getItem(THEME_STORAGE_KEY));
  } catch {
    return "light";
  }
}

export function createShellStore(env: ShellEnv) {
  let state: ShellState = {
    view: "home",
    theme: readTheme(env),
    lang: browserUiLanguage() as Lang,
    detectedLocale: null,
    settings: { ...defaultSettings },
    settingsLoaded: false,
    settingsReceived: false,
    characters: structuredClone(defaultCharacters) as CharacterStore,
    deviceConfig: structuredClone(defaultDeviceConfig) as DeviceConfigV1,
    snapshot: structuredClone(defaultSnapshot) as GlintState,
    frame: null,
    voiceHistory: [],
    cloudAccount: null,
    providersCatalog: null,
    fallbackNote: null,
    toast: null,
  };
  const listeners = new Set<() => void>();
  // Pieces already set by an event or a refresh: a start-up answer arriving later is older.
  const setLater = new Set<Piece>();
  const enqueueSave = serialQueue();
  let toastTimer: unknown = null;
  const unlisteners: (() => void)[] = [];
  const { backend } = env;

  const set = (patch: Partial<ShellState>) => {
    state = { ...state, ...patch };
    for (const l of [...listeners]) l();
  };
  const t = () => env.tables[state.lang];

  const toast = (text: string) => {
    if (state.toast === text && toastTimer !== null) return;
    if (toastTimer !== null) env.clearTimeout(toastTimer);
    toastTimer = env.setTimeout(() => {
      toastTimer = null;
      set({ toast: null });
    }, TOAST_MS);
    set({ toast: text });
  };

  const fromLater = (piece: Piece) => setLater.add(piece);
  const startupAnswer = (piece: Piece, apply: () => void) => {
    if (!setLater.has(piece)) apply();
  };

  const refreshProviders = async () => {
    try {
      const catalog = await backend.invoke<CloudProvidersCatalog>("fetch_cloud_providers");
      fromLater("providers");
      set({ providersCatalog: catalog });
    } catch {
      // the built-in catalogue stays; nothing to tell the user
    }
  };

  const updateSettings = (next: DesktopSettings): Promise<boolean> => {
    if (!state.settingsReceived) {
      toast(failureText(t().toastSaveSettingsFailed, t().toastSettingsNotLoaded));
      return Promise.resolve(false);
    }
    const baseChanged = next.cloud_base_url !== state.settings.cloud_base_url;
    const patch: Partial<ShellState> = { settings: next };
    if (next.tts_mode !== "kalvory_cloud" && next.asr_mode !== "kalvory_cloud") patch.fallbackNote = null;
    set(patch);
    return enqueueSave(() => backend.invoke("save_desktop_settings", { settings: next })).then(
      () => {
        if (baseChanged) void refreshProviders();
        return true;
      },
      (err) => {
        toast(failureText(t().toastSaveSettingsFailed, err));
        return false;
      },
    );
  };

  const fetchMirror = async (): Promise<void> => {
    const frame = await backend.invoke<MirrorFrame>("fetch_screen_mirror");
    set({ frame });
  };

  const api = {
    getState: () => state,
    subscribe(listener: () => void) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    toast,

    start() {
      backend.invoke<DetectedSystemLocale>("get_detected_system_locale").then(
        (detectedLocale) => set({ detectedLocale }),
        () => {},
      );
      backend.invoke<Partial<DesktopSettings>>("get_settings").then(
        (answer) => {
          if (setLater.has("settings")) {
            set({ settingsLoaded: true });
          } else {
            set({
              settings: mergeSettings(defaultSettings, answer),
              settingsLoaded: true,
              settingsReceived: true,
              lang: normalizeUiLanguage(answer?.language) as Lang,
            });
          }
          backend.invoke<CloudAccountState>("cloud_refresh_account").then(
            (account) => startupAnswer("cloudAccount", () => set({ cloudAccount: account })),
            () => {},
          );
        },
        () => set({ settingsLoaded: true }),
      );
      backend.invoke<CloudProvidersCatalog>("fetch_cloud_providers").then(
        (catalog) => startupAnswer("providers", () => set({ providersCatalog: catalog })),
        () => {},
      );
      backend.invoke<CharacterStore>("get_character_store").then(
        (characters) => startupAnswer("characters", () => set({ characters })),
        () => {},
      );
      backend.invoke<DeviceConfigV1>("device_config_get").then(
        (deviceConfig) => startupAnswer("deviceConfig", () => set({ deviceConfig })),
        () => {},
      );
      backend.invoke<GlintState>("get_device_state").then(
        (snapshot) => startupAnswer("snapshot", () => set({ snapshot })),
        () => {},
      );
      backend.invoke<VoiceClipRecord[]>("get_voice_history").then(
        (list) => startupAnswer("voiceHistory", () => set({ voiceHistory: Array.isArray(list) ? list : [] })),
        () => {},
      );

      const on = <T>(event: string, handler: (payload: T) => void) =>
        unlisteners.push(
          backend.listen<T>(event, (payload) => {
            if (payload === undefined || payload === null) return;
            handler(payload);
          }),
        );
      on<GlintState>("glint://state", (snapshot) => {
        fromLater("snapshot");
        set({ snapshot });
      });
      on<MirrorFrame>("glint://mirror", (frame) => set({ frame }));
      on<unknown>("glint://voice-history", (list) => {
        if (!Array.isArray(list)) return;
        fromLater("voiceHistory");
        set({ voiceHistory: list as VoiceClipRecord[] });
      });
      on<CharacterStore>("glint://characters", (characters) => {
        fromLater("characters");
        set({ characters });
      });
      on<Partial<DesktopSettings>>("glint://settings", (payload) => {
        if (typeof payload !== "object" || Array.isArray(payload)) return;
        fromLater("settings");
        const patch: Partial<ShellState> = { settings: mergeSettings(state.settings, payload), settingsReceived: true };
        if ("language" in payload) patch.lang = normalizeUiLanguage(payload.language) as Lang;
        set(patch);
      });
      on<CloudAccountState>("glint://cloud-account", (cloudAccount) => {
        fromLater("cloudAccount");
        set({ cloudAccount });
      });
      on<unknown>("glint://voice-fallback", (payload) => set({ fallbackNote: voiceFallbackNote(payload) }));
      on<DeviceConfigV1>("glint://device-config", (deviceConfig) => {
        fromLater("deviceConfig");
        set({ deviceConfig });
      });
    },

    stop() {
      while (unlisteners.length) unlisteners.pop()!();
      if (toastTimer !== null) env.clearTimeout(toastTimer);
      toastTimer = null;
    },

    navigate(view: ViewId | "voice") {
      set({ view: view === "voice" ? "characters" : view });
    },

    setTheme(theme: Theme) {
      try {
        env.storage()?.setItem(THEME_STORAGE_KEY, theme);
      } catch {
        // an unwritable storage only loses the choice at the next start
      }
      set({ theme });
    },

    updateSettings,

    selectLanguage(choice: string) {
      const { language, asr_locale } = languageChoice(choice, state.lang, state.settings.asr_locale);
      const next = { ...state.settings, language, asr_locale };
      set({ lang: language });
      void updateSettings(next);
      backend.invoke("sync_clock_language", { lang: language }).catch(() => {});
    },

    setDeviceConfig(deviceConfig: DeviceConfigV1) {
      fromLater("deviceConfig");
      set({ deviceConfig });
    },

    async refreshDeviceConfig(): Promise<DeviceConfigV1> {
      const deviceConfig = await backend.invoke<DeviceConfigV1>("device_config_get");
      fromLater("deviceConfig");
      set({ deviceConfig });
      return deviceConfig;
    },

    setCharacters(characters: CharacterStore) {
      fromLater("characters");
      set({ characters });
    },

    async refreshState(): Promise<void> {
      try {
        const snapshot = await backend.invoke<GlintState>("refresh_now");
        fromLater("snapshot");
        set({ snapshot });
        if (snapshot?.connected) await fetchMirror();
      } catch (err) {
        toast(failureText(t().toastRefreshFailed, err));
      }
    },

    async refreshMirror(): Promise<void> {
      try {
        await fetchMirror();
      } catch (err) {
        toast(failureText(t().toastMirrorSyncFailed, err));
      }
    },

    async refreshCloud(): Promise<void> {
      try {
        const account = await backend.invoke<CloudAccountState>("cloud_refresh_account");
        fromLater("cloudAccount");
        set({ cloudAccount: account });
        await refreshProviders();
      } catch (err) {
        toast(failureText(t().toastCloudSyncFailed, err));
      }
    },

    refreshProviders,

    setCloudAccount(cloudAccount: CloudAccountState | null) {
      fromLater("cloudAccount");
      set({ cloudAccount });
    },
  };
  return api;
}

export type ShellStore = ReturnType<typeof createShellStore>;
