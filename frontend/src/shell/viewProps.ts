// The one props record every view receives: the shell's state, read-only, and the functions that
// change it. Views keep only their own form state.
import type { DeviceModelProfile } from "../catalogues/deviceModels";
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

export type ViewId = "home" | "characters" | "configure" | "workshop" | "cloud" | "settings";
export type Theme = "light" | "dark";

export interface ViewProps {
  // State of the shell.
  settings: DesktopSettings;
  // False until `get_settings` has answered (or failed); saves are refused before that.
  settingsLoaded: boolean;
  snapshot: GlintState;
  deviceConfig: DeviceConfigV1;
  characters: CharacterStore;
  cloudAccount: CloudAccountState | null;
  providersCatalog: CloudProvidersCatalog | null;
  voiceHistory: VoiceClipRecord[];
  frame: MirrorFrame | null;
  fallbackActiveNote: string | null;
  detectedLocale: DetectedSystemLocale | null;
  lang: Lang;
  t: TextTable;
  theme: Theme;
  isWindows: boolean;

  // Derived from the state.
  deviceProfile: DeviceModelProfile;
  isLoggedIn: boolean;
  hasBoundCloudDevice: boolean;
  cloudBaseUrl: string;
  cloudAuthToken: string;
  cloudCreditsBalance: number;
  cloudUserLabel: string;
  activeAvatarId: string;
  companionName: string;
  connectionText: string;
  // Only the configure view reads it ("hardware-only" there).
  sectionScope: "hardware-only" | "persona-audio-only";

  // Functions. Every failure they report themselves is one toast; the promise says whether the
  // back end accepted the change.
  onUpdateSettings(next: DesktopSettings): Promise<boolean>;
  onDeviceConfigChange(config: DeviceConfigV1): void;
  onRefreshDeviceConfig(): Promise<DeviceConfigV1>;
  onCharactersChange(store: CharacterStore): void;
  onRefreshState(): Promise<void>;
  onRefreshMirror(): Promise<void>;
  onRefreshCloud(): Promise<void>;
  onRefreshProviders(): Promise<void>;
  onCloudAccountChange(account: CloudAccountState | null): void;
  onSelectLanguage(choice: string): void;
  onNavigate(view: ViewId | "voice"): void;
  onOpenCharacters(): void;
  onOpenConfigure(): void;
  onOpenCloud(): void;
  onToast(text: string): void;
}

// A failure toast: the table's text, ": " and the back end's error text.
export function failureText(text: string, error: unknown): string {
  return `${text}: ${errorText(error)}`;
}

// A device action's toast ends with the link used, in capitals, in brackets.
export function withVia(text: string, via: unknown): string {
  const link = typeof via === "string" ? via.trim() : "";
  return link ? `${text} (${link.toUpperCase()})` : text;
}

// A clock action's own answer: the link in capitals, ": " and its detail; without a link (or a
// detail) no stray separator is left.
export function viaDetail(answer: { via?: unknown; detail?: unknown } | null | undefined): string {
  const link = typeof answer?.via === "string" ? answer.via.trim().toUpperCase() : "";
  const detail = typeof answer?.detail === "string" ? answer.detail : "";
  return link && detail ? `${link}: ${detail}` : link || detail;
}

export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (typeof error === "object" && error !== null && typeof (error as { error?: unknown }).error === "string")
    return (error as { error: string }).error;
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}
