import { describe, expect, it } from "vitest";
import { defaultDeviceConfig } from "../../state/defaults";
import type { DeviceConfigV1 } from "../../state/records";
import { textTables } from "../../texts";
import {
  bindRefusal,
  bindRow,
  canConfigureWifi,
  muteToggle,
  onlineOnWifi,
  pomodoroClock,
  shownMuted,
  shownVolume,
  targetJoined,
  wifiEditionGate,
  wifiInputFits,
} from "./homeLogic";

const config = (volume_pct: number, muted: boolean): DeviceConfigV1 =>
  ({ ...defaultDeviceConfig, audio: { ...defaultDeviceConfig.audio, volume_pct, muted } }) as DeviceConfigV1;

describe("volume", () => {
  it.each([
    ["connected: the clock's value", { connected: true, volume: 30, muted: true }, config(70, false), 30, true],
    ["offline: the configuration's value", { connected: false, volume: 30, muted: true }, config(70, false), 70, false],
    ["nothing known", {}, null, 80, false],
  ])("%s", (_n, snapshot, cfg, volume, muted) => {
    expect(shownVolume(snapshot, cfg)).toBe(volume);
    expect(shownMuted(snapshot, cfg)).toBe(muted);
  });

  it.each([
    ["unmute at 0 restores the last volume", true, 0, 55, { volume: 55, muted: false }],
    ["unmute at 0 without a last volume gives 80", true, 0, 0, { volume: 80, muted: false }],
    ["unmute keeps a slider above 0", true, 20, 55, { volume: 20, muted: false }],
    ["mute keeps the slider", false, 40, 55, { volume: 40, muted: true }],
  ])("%s", (_n, muted, slider, last, expected) => {
    expect(muteToggle(muted, slider, last)).toEqual(expected);
  });

  it("shows the pomodoro clock", () => {
    expect(pomodoroClock(1500)).toBe("25:00");
    expect(pomodoroClock(61)).toBe("01:01");
    expect(pomodoroClock(undefined)).toBe("00:00");
  });
});

describe("Wi-Fi over USB", () => {
  const usbClock = { connected: true, via: "usb", usb_port: "/dev/ttyACM0", fw_variant: "parley-clock", wifi_ip: "" };
  it.each([
    ["1.0.1", false],
    ["1.0.2-beta", false],
    ["1.0.2", true],
    ["1.0.2+7", true],
    ["1.1.0", true],
    ["0.9.9", false],
    ["2.0.0", true],
    ["1.0", false],
  ])("the edition gate at %s is %s", (fw_version, open) => {
    expect(wifiEditionGate({ fw_variant: "parley-clock", fw_version })).toBe(open);
    expect(canConfigureWifi({ ...usbClock, fw_version })).toBe(open);
  });

  it.each([
    ["192.168.1.20", false, true],
    ["192.168.4.1", false, false],
    ["0.0.0.0", false, false],
    ["  ", false, false],
    ["192.168.1.20", true, false],
  ])("a clock at %j (access point %s) is online on Wi-Fi: %s", (wifi_ip, is_ap, online) => {
    expect(onlineOnWifi({ connected: true, wifi_ip, is_ap })).toBe(online);
  });

  it("other editions and a clock without USB get no panel", () => {
    expect(canConfigureWifi({ ...usbClock, fw_version: "1.0.2", fw_variant: "task-lamp" })).toBe(false);
    expect(canConfigureWifi({ ...usbClock, fw_version: "1.0.2", via: "http" })).toBe(false);
  });

  it.each([
    ["a".repeat(32), "", true],
    ["网".repeat(11), "", false],
    ["网".repeat(10), "p".repeat(64), true],
    ["net", "p".repeat(65), false],
  ])("the name %j and a password of its length fit: %s", (ssid, pass, fits) => {
    expect(wifiInputFits(ssid, pass)).toBe(fits);
  });

  it("the target joins by MAC, else by port, with a matching or empty network name", () => {
    const online = { connected: true, wifi_ip: "192.168.1.9", device_mac: "aa", usb_port: "/dev/a", wifi_ssid: "home" };
    expect(targetJoined({ usbPort: "/dev/b", mac: "aa", ssid: "home" }, online)).toBe(true);
    expect(targetJoined({ usbPort: "/dev/a", mac: "bb", ssid: "home" }, online)).toBe(false);
    expect(targetJoined({ usbPort: "/dev/a", mac: "", ssid: "home" }, online)).toBe(true);
    expect(targetJoined({ usbPort: "/dev/a", mac: "", ssid: "other" }, online)).toBe(false);
    expect(targetJoined({ usbPort: "/dev/a", mac: "", ssid: "other" }, { ...online, wifi_ssid: "" })).toBe(true);
  });
});

describe("the binding row", () => {
  const usb = { connected: true, via: "usb", usb_port: "/dev/ttyACM0", device_mac: "aa" };
  it.each([
    ["paired", { ...usb, device_paired: true }, null, "bound"],
    ["pairing not reported yet", usb, null, "checking"],
    ["pairing reported as null", { ...usb, device_paired: null }, null, "checking"],
    ["reported unpaired", { ...usb, device_paired: false }, null, "button"],
    ["no USB link", { connected: true, via: "http", device_paired: false }, null, "connect"],
    ["offline", {}, null, "connect"],
    ["request sent", { ...usb, device_paired: false }, { usbPort: "/dev/ttyACM0", mac: "aa", awaiting: false }, "binding"],
    ["awaiting the clock", { ...usb, device_paired: false }, { usbPort: "/dev/x", mac: "aa", awaiting: true }, "checking"],
    ["another clock plugged in", { ...usb, device_mac: "bb", device_paired: false }, { usbPort: "/dev/x", mac: "aa", awaiting: true }, "button"],
    ["offline while pending", {}, { usbPort: "/dev/x", mac: "aa", awaiting: true }, "checking"],
  ])("%s", (_n, snapshot, pending, row) => {
    expect(bindRow(snapshot, pending)).toBe(row);
  });
});

describe("a bind click that cannot act says why", () => {
  const t = textTables.en;
  const usb = { connected: true, via: "usb", usb_port: "/dev/ttyACM0", device_mac: "aa" };
  it.each([
    ["unpaired over USB: the bind goes ahead", { ...usb, device_paired: false }, null, null],
    ["pairing reported as null", { ...usb, device_paired: null }, null, t.homeClockAccountChecking],
    ["pairing not reported", usb, null, t.homeClockAccountChecking],
    ["already paired", { ...usb, device_paired: true }, null, t.homeClockAccountBound],
    ["over Wi-Fi only", { connected: true, via: "http", device_paired: false }, null, t.homeClockAccountConnect],
    ["a bind already pending", { ...usb, device_paired: false }, { usbPort: "/dev/ttyACM0", mac: "aa", awaiting: false }, t.btnBinding],
  ])("%s", (_n, snapshot, pending, reason) => {
    expect(bindRefusal(snapshot, pending, t)).toBe(reason);
  });
});
