// The copilot panel as the home view's slot draws it, with the rich-card editor nested for models
// that show rich cards.
import type { ViewProps } from "../../shell/viewProps";
import { CopilotPanel } from "./CopilotPanel";
import { RichCardEditor } from "./RichCardEditor";

interface CopilotSlotProps extends ViewProps {
  personaName?: string;
  partnerDialogueState?: string;
  hasRichCards?: boolean;
  onSendToScreen?: (text: string) => Promise<boolean>;
}

export function CopilotSlot(p: CopilotSlotProps) {
  const t = p.t;
  const hasRichCards = Boolean(p.hasRichCards);
  return (
    <CopilotPanel
      settings={p.settings}
      characters={p.characters}
      personaName={p.personaName ?? p.companionName}
      isLoggedIn={p.isLoggedIn}
      partnerDialogueState={p.partnerDialogueState}
      strings={t}
      hasRichCards={hasRichCards}
      onSendScreenBubble={p.onSendToScreen}
      richCardNode={
        hasRichCards ? (
          <RichCardEditor
            settings={p.settings}
            strings={t}
            onUpdateSettings={p.onUpdateSettings}
            onToast={p.onToast}
            title={t.richCardTitle}
            modeLabel={t.richCardMode}
            testBtnLabel={t.richCardPushTest}
            pushBtnLabel={t.richCardPushCustom}
          />
        ) : undefined
      }
      onUpdateSettings={p.onUpdateSettings}
      onOpenCloud={p.onOpenCloud}
      onToast={p.onToast}
    />
  );
}
