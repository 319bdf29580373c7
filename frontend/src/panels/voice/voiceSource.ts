// Which voice the companion speaks with, as the configuration and the settings describe it.
import { voiceDisplayName } from "../../catalogues/voices";
import type { DesktopSettings, DeviceConfigV1, GlintState } from "../../state/records";
import type { TextTable } from "../../texts";

export interface VoiceSource {
  soundMode: string;
  engine: string;
  cloudLike: boolean;
  modeText: string;
  voice: string;
  voiceLabel: string;
  providerId: string;
}

export function voiceSource(config: DeviceConfigV1 | null, settings: DesktopSettings, t: TextTable): VoiceSource {
  const audio = config?.audio;
  const soundMode = audio?.sound_mode || "human";
  const engine =
    soundMode === "cloned" ? "cloud" : audio?.voice_engine || (settings.tts_mode === "kalvory_cloud" ? "cloud" : "system");
  const cloudLike = soundMode === "cloned" || engine === "cloud";
  const modeText =
    soundMode === "mechanical"
      ? t.ucSoundModeMech
      : soundMode === "cloned"
        ? t.ucSoundModeCloned
        : `${t.ucSoundModeHuman} · ${engine === "cloud" ? t.ucVoiceEngineCloud : t.ucVoiceEngineSystem}`;
  const voice = cloudLike
    ? audio?.tts_voice_id || settings.cloud_tts_voice || "auto"
    : audio?.system_voice_name || settings.tts_voice || "builtin:warm_female";
  return {
    soundMode,
    engine,
    cloudLike,
    modeText,
    voice,
    voiceLabel: cloudLike ? voice : voiceDisplayName(voice, t),
    providerId: audio?.tts_provider_id || settings.cloud_tts_provider || "",
  };
}

export function sceneModeText(mode: string | undefined, t: TextTable): string {
  switch (mode) {
    case "smart":
      return t.ucSceneModeSmart;
    case "content":
      return t.ucSceneModeContent;
    case "phrase":
      return t.ucSceneModePhrase;
    case "chime":
      return t.ucSceneModeChime;
    case "off":
      return t.ucSceneModeOff;
    case undefined:
    case "":
      return "—";
    default:
      return mode;
  }
}

// The clock's level for an audition: silent when muted, else the configured level.
export function auditionVolume(config: DeviceConfigV1 | null, snapshot: GlintState | null): number {
  const muted = config?.audio ? config.audio.muted : snapshot?.muted;
  if (muted) return 0;
  return Number(config?.audio?.volume_pct ?? snapshot?.volume ?? 80);
}

export interface AuditionResult {
  voice_used?: string;
  provider_used?: string;
  latency_ms?: number;
  text_preview?: string;
}

export const auditionSummary = (r: AuditionResult) =>
  `${r.voice_used ?? ""} (${r.provider_used ?? ""} · ${r.latency_ms ?? 0} ms)`;
