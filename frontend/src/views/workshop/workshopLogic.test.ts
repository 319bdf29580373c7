import { describe, expect, it } from "vitest";
import type { MacroSlot } from "../../texts/macros";
import { currentDeviceAddress, deviceUrlArg, formatDuration, formatSize, mergeMacros } from "./workshopLogic";

const template: MacroSlot[] = [0, 1, 2, 3, 4, 5].map((slot) => ({ slot, label: `T${slot}`, action: "hotkey", keys: "" }));

describe("workshop rules", () => {
  it("follows the clock's address in order", () => {
    const base = { connected: true, via: "usb+http", endpoint: "/dev/ttyACM0 · http://192.168.1.20", wifi_ip: "10.0.0.2", clock_url: "http://x" };
    expect(currentDeviceAddress(base)).toBe("http://192.168.1.20");
    expect(currentDeviceAddress({ ...base, via: "usb" })).toBe("http://10.0.0.2");
    expect(currentDeviceAddress({ ...base, connected: false, wifi_ip: "0.0.0.0" })).toBe("http://x");
    expect(currentDeviceAddress({ ...base, connected: false, wifi_ip: "", clock_url: "" })).toBe("http://rz40-clock.local");
  });

  it("merges returned macros into the six template slots", () => {
    const merged = mergeMacros(template, [
      { slot: 1, label: "A", action: "text", keys: "a" },
      { slot: 3, label: "B", action: "noop", keys: "" },
      { slot: 6, label: "ignored" },
      { slot: 1, label: "A2", action: "text", keys: "b" },
    ]);
    expect(merged.map((m) => m.label)).toEqual(["T0", "A2", "T2", "B", "T4", "T5"]);
    expect(mergeMacros(template, null)).toEqual(template);
    expect(mergeMacros(template, null)[0]).not.toBe(template[0]);
  });

  it("formats durations and sizes", () => {
    expect(formatDuration(59.6)).toBe("01:00");
    expect(formatDuration(6000)).toBe("100:00");
    expect(formatDuration(-3)).toBe("00:00");
    expect(formatSize(1000)).toBe("1000 B");
    expect(formatSize(1536)).toBe("1.5 KB");
    expect(formatSize(5242880)).toBe("5.00 MB");
    expect(deviceUrlArg("  ")).toBeNull();
    expect(deviceUrlArg(" http://a ")).toBe("http://a");
  });
});
