import { describe, expect, it } from "vitest";
import { defaultSnapshot } from "../state/defaults";
import type { GlintState } from "../state/records";
import { usbAccessDeniedPort } from "./usbAccess";

describe("a USB port the hub may not open", () => {
  // Only the back end's field counts: the reason's text in `last_error` is for reading, not matching.
  it.each<[string, Partial<GlintState>, string | null]>([
    ["the named port", { usb_access_denied_port: "/dev/ttyACM0" }, "/dev/ttyACM0"],
    ["none named", { usb_access_denied_port: null }, null],
    ["a blank name", { usb_access_denied_port: "  " }, null],
    ["a snapshot from before the field", { usb_access_denied_port: undefined }, null],
    [
      "the access text alone",
      {
        usb_access_denied_port: null,
        last_error: "Permission denied opening /dev/ttyACM0: the clock's USB port needs access (see the README's \"USB access\")",
      },
      null,
    ],
  ])("%s", (_, over, expected) => {
    expect(usbAccessDeniedPort({ ...defaultSnapshot, ...over })).toBe(expected);
  });
});
