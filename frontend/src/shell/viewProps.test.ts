import { describe, expect, it } from "vitest";
import { viaDetail, withVia } from "./viewProps";

describe("the link in a device action's toast", () => {
  it.each([
    ["usb", "Volume synced 40% (USB)"],
    [" http ", "Volume synced 40% (HTTP)"],
    ["", "Volume synced 40%"],
    [null, "Volume synced 40%"],
    [undefined, "Volume synced 40%"],
  ])("via %j", (via, text) => {
    expect(withVia("Volume synced 40%", via)).toBe(text);
  });

  it.each([
    [{ via: "usb", detail: "SIM_APPROVE sent" }, "USB: SIM_APPROVE sent"],
    [{ via: null, detail: "SIM_APPROVE sent" }, "SIM_APPROVE sent"],
    [{ via: "http", detail: "" }, "HTTP"],
    [{}, ""],
    [null, ""],
  ])("an action's own answer %j reads %j", (answer, text) => {
    expect(viaDetail(answer)).toBe(text);
  });
});
