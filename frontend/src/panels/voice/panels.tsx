// The voice panels as the shell's panel slots draw them, from the view's props.
import type { ViewProps } from "../../shell/viewProps";
import { ClockAudioPanel } from "./ClockAudioPanel";
import { SpeechPanel } from "./SpeechPanel";

export function ClockAudioSlot(p: ViewProps) {
  return (
    <ClockAudioPanel
      snapshot={p.snapshot}
      deviceConfig={p.deviceConfig}
      strings={p.t}
      onDeviceConfigChange={p.onDeviceConfigChange}
      onToast={p.onToast}
    />
  );
}

export function SpeechHistorySlot(p: ViewProps & { onOpenStep2?: () => void }) {
  return (
    <SpeechPanel
      snapshot={p.snapshot}
      settings={p.settings}
      deviceConfig={p.deviceConfig}
      voiceHistory={p.voiceHistory}
      isLoggedIn={p.isLoggedIn}
      cloudAccount={p.cloudAccount}
      providersCatalog={p.providersCatalog}
      fallbackActiveNote={p.fallbackActiveNote}
      isWindows={p.isWindows}
      lang={p.lang}
      strings={p.t}
      onUpdateSettings={p.onUpdateSettings}
      onRefreshProviders={p.onRefreshProviders}
      onOpenCloud={p.onOpenCloud}
      onOpenStep2={p.onOpenStep2}
      onToast={p.onToast}
    />
  );
}
