// The clock tools panel as the shell's panel slot draws it; the view passes `embedded` and may
// pass its own snapshot, language and toast.
import type { ViewProps } from "../../shell/viewProps";
import { ClockToolsPanel } from "./ClockToolsPanel";

export function ClockToolsSlot(p: ViewProps & { embedded?: boolean }) {
  return <ClockToolsPanel snapshot={p.snapshot} lang={p.lang} onToast={p.onToast} embedded={Boolean(p.embedded)} />;
}
