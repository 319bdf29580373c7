// The AI service, local roles and LAN realtime panels as the shell's panel slots draw them.
import type { ViewProps } from "../../shell/viewProps";
import { AiServicePanel } from "./AiServicePanel";
import { LanRealtimePanel } from "./LanRealtimePanel";
import { LocalRolesPanel } from "./LocalRolesPanel";
import { useLocalModelPoll } from "./localModelPoll";
import "./brains.css";

export function AiServiceSlot(p: ViewProps) {
  return (
    <AiServicePanel
      snapshot={p.snapshot}
      settings={p.settings}
      strings={p.t}
      isLoggedIn={p.isLoggedIn}
      onOpenCloud={p.onOpenCloud}
      onUpdateSettings={p.onUpdateSettings}
      onToast={p.onToast}
    />
  );
}

export function LocalRolesSlot(p: ViewProps) {
  const probe = useLocalModelPoll(p.settings, p.settings.ai_service === "local");
  return (
    <LocalRolesPanel
      strings={p.t}
      settings={p.settings}
      characters={p.characters}
      probe={probe}
      onCharacters={p.onCharactersChange}
      onUpdateSettings={p.onUpdateSettings}
      onToast={p.onToast}
    />
  );
}

export function LanRealtimeSlot(p: ViewProps) {
  return (
    <LanRealtimePanel
      settings={p.settings}
      clockConnected={p.snapshot.connected}
      strings={p.t}
      onUpdateSettings={p.onUpdateSettings}
      onToast={p.onToast}
    />
  );
}
