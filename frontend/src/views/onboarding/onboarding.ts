// The settings the onboarding dialog saves.
import type { DesktopSettings } from "../../state/records";

export interface OnboardingSwitches {
  tts: boolean;
  asr: boolean;
  realtime: boolean;
  fallback: boolean;
}

export function recommendedCloudVoice(lang: string): string {
  if (lang === "zh-TW") return "zh-TW-HsiaoChenNeural";
  if (lang === "zh-CN") return "zh-CN-XiaoxiaoNeural";
  return "aura-asteria-en";
}

export function enableCloudSettings(settings: DesktopSettings, sw: OnboardingSwitches, lang: string): DesktopSettings {
  const recommended = recommendedCloudVoice(lang);
  const own = (settings.cloud_tts_voice ?? "").trim();
  const voice = sw.tts && (own === "" || own === "auto") ? recommended : own || recommended;
  return {
    ...settings,
    tts_mode: sw.tts ? "kalvory_cloud" : settings.tts_mode,
    asr_mode: sw.asr ? "kalvory_cloud" : settings.asr_mode,
    cloud_tts_voice: voice,
    realtime_voice_enabled: sw.realtime,
    cloud_fallback_to_local: sw.fallback,
    cloud_onboarding_prompted: true,
  };
}

export function promptedSettings(settings: DesktopSettings): DesktopSettings {
  return { ...settings, cloud_onboarding_prompted: true };
}
