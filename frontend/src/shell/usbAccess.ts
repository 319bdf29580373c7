// A USB port the hub's account may not open: the back end names it in the snapshot while that is
// why the clock cannot be reached there, and the views show the way to access from that name.
import type { GlintState } from "../state/records";

// The refused port, or null while no port is refused.
export function usbAccessDeniedPort(s: Partial<GlintState>): string | null {
  const port = s.usb_access_denied_port;
  return typeof port === "string" && port.trim() !== "" ? port : null;
}
