// The sound studio's props and what its cards share, apart from the studio itself so that the
// cards and the studio do not import each other.
import type { ReactNode } from "react";
import type { StudioCatalog } from "../../../cloud/studio";
import type { usePreviewPlayer } from "../../../panels/studio/studioHooks";
import type { ViewProps } from "../../../shell/viewProps";
import type { Audio, LocalModelStatus, StudioConfig, voiceLanguage } from "./soundStudioLogic";

export interface StudioOwnerProps {
  localModel?: LocalModelStatus | null;
  aiService?: string;
  cloudModelReady?: boolean;
  onConfigureLocalModel?: () => void;
}

export interface SoundStudioProps extends ViewProps, StudioOwnerProps {
  working: StudioConfig;
  dirty: boolean;
  pendingRetry: boolean;
  syncBadge: ReactNode;
  editAudio(patch: Partial<Audio>, extra?: Partial<StudioConfig>): void;
  catalog: StudioCatalog | null;
  catalogLoading: boolean;
  reloadCatalog(quiet: boolean): Promise<void>;
}

// What the studio's cards share.
export interface StudioContext extends SoundStudioProps {
  audio: Audio;
  volume: number;
  voiceLang: ReturnType<typeof voiceLanguage>;
  setDetail(line: string): void;
  player: ReturnType<typeof usePreviewPlayer>;
  auditioning: string | null;
  setAuditioning(key: string | null): void;
  systemVoices: SystemVoiceEntry[];
}

export interface SystemVoiceEntry {
  name: string;
  locale: string;
}
