// The line that says over which link the clock can talk to the desktop.
import type { GlintState } from "../state/records";
import type { TextTable } from "../texts";

export function clockTalkLinkText(snapshot: Partial<GlintState>, t: TextTable): string {
  const transport = snapshot.local_talk_seq ? snapshot.local_talk_turn_transport : snapshot.local_talk_transport;
  if (snapshot.connected) {
    if (transport === "lan" && snapshot.local_talk_lan_ready === true) return t.clockTalkLanReady;
    if ((snapshot.via ?? "").includes("usb") && (snapshot.usb_port ?? "") !== "") return t.clockTalkUsbReady;
    if (snapshot.local_talk_lan_ready === true) return t.clockTalkLanReady;
  }
  return t.clockTalkLinkNeeded;
}
