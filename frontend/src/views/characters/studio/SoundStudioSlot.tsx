// Step ② of the characters view: the configuration editor in its audio scope.
import { ConfigEditor } from "../../configure/ConfigEditor";
import type { ViewProps } from "../../../shell/viewProps";
import type { StudioOwnerProps } from "./studioContext";

export function SoundStudioSlot(props: ViewProps & StudioOwnerProps) {
  return <ConfigEditor {...props} scope="persona-audio-only" />;
}
