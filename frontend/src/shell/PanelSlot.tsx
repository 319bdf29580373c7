// The place of a panel that another part of the hub fills. The shell hands the view's props down
// through a context, so a view places a slot by name without passing them along; a slot whose
// panel is not there yet draws nothing.
import { createContext, Suspense, useContext, type ComponentType } from "react";
import { CopilotSlot } from "../panels/copilot/panels";
import { CloudVoiceNudgeSlot } from "../panels/voice/CloudVoiceNudge";
import { ErrorBoundary } from "./ErrorBoundary";
import { loadOnOpen, type LoadedOnOpen } from "./loadOnOpen";
import { ownText } from "./ownText";
import type { ViewProps } from "./viewProps";

export const PanelPropsContext = createContext<ViewProps | null>(null);

// eslint-disable-next-line @typescript-eslint/no-explicit-any
const PANELS: Record<string, ComponentType<any>> = {
  "ai-service": loadOnOpen(() => import("../panels/brains/panels").then((m) => m.AiServiceSlot)),
  "clock-audio": loadOnOpen(() => import("../panels/voice/panels").then((m) => m.ClockAudioSlot)),
  "lan-realtime": loadOnOpen(() => import("../panels/brains/panels").then((m) => m.LanRealtimeSlot)),
  "local-roles": loadOnOpen(() => import("../panels/brains/panels").then((m) => m.LocalRolesSlot)),
  "clock-tools": loadOnOpen(() => import("../panels/clockTools/panels").then((m) => m.ClockToolsSlot)),
  copilot: CopilotSlot,
  "cloud-voice-nudge": CloudVoiceNudgeSlot,
  "speech-history": loadOnOpen(() => import("../panels/voice/panels").then((m) => m.SpeechHistorySlot)),
  "sound-studio": loadOnOpen(() => import("../views/characters/studio/SoundStudioSlot").then((m) => m.SoundStudioSlot)),
  "recorder-notes": loadOnOpen(() => import("../panels/recorder/RecorderNotesPanel").then((m) => m.RecorderNotesPanel)),
};

// Loads the code of the named panels, for a view that shows them to load with its own code: the
// view then appears whole rather than panel by panel.
export async function preloadPanels(...names: string[]): Promise<void> {
  await Promise.all(names.map((name) => (PANELS[name] as Partial<LoadedOnOpen<unknown>>).preload?.()));
}

export function PanelSlot({ name, ...extra }: { name: string; [key: string]: unknown }) {
  const props = useContext(PanelPropsContext);
  const Panel = PANELS[name];
  if (!props || !Panel) return null;
  return (
    <ErrorBoundary
      resetKey={name}
      title={ownText(props.lang, { en: "This panel could not be drawn", zh: "此面板无法显示" })}
      body={ownText(props.lang, { en: "The rest of the page keeps working.", zh: "页面的其他部分仍可正常使用。" })}
    >
      <Suspense fallback={null}>
        <Panel {...props} {...extra} />
      </Suspense>
    </ErrorBoundary>
  );
}
