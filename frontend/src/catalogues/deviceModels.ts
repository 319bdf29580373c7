// The device models the hub knows, with the parts of the interface each one gets.
import type { Lang } from "../texts";

export type ModelId = "rz-40" | "rz-52" | "desk-sentry-bot" | "rz-63" | "qtm-20";

export interface ModelCapabilities {
  hasScreenMirror: boolean;
  hasRichCards: boolean;
  hasAiSlots: boolean;
  hasWorkshop: boolean;
  hasPomoAndAlarm: boolean;
  hasLocalRealtimeMic: boolean;
  hasDeviceAudioPush: boolean;
  hasIrRfSlots: boolean;
  hasRadarTracking: boolean;
  hasTunnelSkills: boolean;
}

export interface ModelTexts {
  name: string;
  subtitle: string;
  summary: string;
  badges: [string, string, string, string];
}

export interface DeviceModelProfile {
  sku: ModelId;
  shortCode: string;
  chipset: string;
  texts: Record<Lang, ModelTexts>;
  capabilities: ModelCapabilities;
}
