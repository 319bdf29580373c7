// The place of a panel that another part of the hub fills. The shell hands the view's props down
// through a context, so a view places a slot by name without passing them along; a slot whose
// panel is not there yet draws nothing.
import { createContext, useContext, type ComponentType } from "react";
import { ClockToolsSlot } from "../panels/clockTools/panels";
import { CopilotSlot } from "../panels/copilot/panels";
import { CloudStudioPanel } from "../panels/studio/CloudStudioPanel";
import { RecorderNotesPanel } from "../panels/recorder/RecorderNotesPanel";
import { ClockAudioSlot, CloudVoiceNudgeSlot, SpeechHistorySlot } from "../panels/voice/panels";
import { ErrorBoundary } from "./ErrorBoundary";
import { ownText } from "./ownText";
import type { ViewProps } from "./viewProps";

export const PanelPropsContext = createContext<ViewProps | null>(null);

// eslint-disable-next-line @typescript-eslint/no-explicit-any
const PANELS: Record<string, ComponentType<any>> = {
  "clock-audio": ClockAudioSlot,
  "clock-tools": ClockToolsSlot,
  copilot: CopilotSlot,
  "cloud-voice-nudge": CloudVoiceNudgeSlot,
  "speech-history": SpeechHistorySlot,
  "sound-studio": CloudStudioPanel,
  "recorder-notes": RecorderNotesPanel,
};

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
      <Panel {...props} {...extra} />
    </ErrorBoundary>
  );
}
