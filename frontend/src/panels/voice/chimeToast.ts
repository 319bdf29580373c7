// What a chime button says when the clock did not play the chime. A clock the snapshot calls
// connected refused it: that is a failure with its cause, not an offline preview.
import type { GlintState } from "../../state/records";
import type { TextTable } from "../../texts";
import { failureText } from "../../shell/viewProps";

export function chimeFailureToast(t: TextTable, snapshot: Pick<GlintState, "connected"> | null, chime: string, error: unknown): string {
  if (snapshot?.connected) return failureText(t.toastPlayFailed, error);
  return `${t.toastPreviewingChimeOffline}: ${chime}`;
}
