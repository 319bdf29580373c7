import { describe, expect, it } from "vitest";
import {
  createFirmwareOfferWatcher,
  type FirmwareOffer,
  type FirmwareWatchFields,
  offerLine,
  otaInProgress,
  updateButtonEnabled,
} from "./firmwareOffer";

const clock: FirmwareWatchFields = {
  connected: true,
  device_mac: "aa:bb:cc:dd:ee:01",
  fw_variant: "task-lamp",
  fw_version: "2.4.1",
  ota_base_url: "",
};
const offer = (version: string): FirmwareOffer => ({ variant: "task-lamp", current_version: "2.4.1", version });

// Checks whose answers the test releases in any order.
function pendingChecks() {
  const answers: Array<{ resolve: (o: FirmwareOffer | null) => void; reject: (e: Error) => void }> = [];
  const check = () => new Promise<FirmwareOffer | null>((resolve, reject) => answers.push({ resolve, reject }));
  return { check, answers };
}
const settle = () => new Promise((r) => setTimeout(r, 0));

describe("firmware offer watcher", () => {
  it("asks once per change of the watched fields and keeps only the newest answer", async () => {
    const { check, answers } = pendingChecks();
    const seen: Array<FirmwareOffer | null> = [];
    const watcher = createFirmwareOfferWatcher(check, (o) => seen.push(o));
    watcher.update(clock);
    watcher.update({ ...clock, ota_slots: { pull_state: "idle" } }); // not a watched field
    expect(answers.length).toBe(1);
    watcher.update({ ...clock, device_mac: "aa:bb:cc:dd:ee:02" });
    expect(answers.length).toBe(2);
    answers[1].resolve(offer("2.5.0"));
    answers[0].resolve(offer("2.4.9")); // late: a newer check has started
    await settle();
    expect(seen).toEqual([null, null, offer("2.5.0")]);
  });

  it("does not ask for a clock it cannot judge and stays quiet on failures and after closing", async () => {
    const { check, answers } = pendingChecks();
    const seen: Array<FirmwareOffer | null> = [];
    const watcher = createFirmwareOfferWatcher(check, (o) => seen.push(o));
    for (const s of [{ ...clock, connected: false }, { ...clock, fw_version: "" }, { ...clock, fw_variant: "" }])
      watcher.update(s);
    expect(answers.length).toBe(0);
    watcher.update(clock);
    answers[0].reject(new Error("offline"));
    watcher.update({ ...clock, fw_version: "2.5.0" });
    watcher.close();
    answers[1].resolve(offer("2.6.0"));
    await settle();
    expect(seen.every((o) => o === null)).toBe(true);
  });
});

describe("update state", () => {
  it("counts downloading, verifying and rebooting as under way", () => {
    const cases: Array<[string | undefined, boolean]> = [
      ["downloading", true], ["verifying", true], ["rebooting", true], ["idle", false], ["error", false], [undefined, false],
    ];
    for (const [state, expected] of cases)
      expect(otaInProgress({ ota_slots: state === undefined ? null : { pull_state: state } })).toBe(expected);
    expect(updateButtonEnabled(false, { ...clock, ota_slots: { pull_state: "verifying" } })).toBe(false);
    expect(updateButtonEnabled(false, { ...clock, connected: false })).toBe(false);
    expect(updateButtonEnabled(true, clock)).toBe(false);
    expect(updateButtonEnabled(false, clock)).toBe(true);
    expect(offerLine(offer("2.5.0"))).toBe("task-lamp · 2.4.1 → 2.5.0");
  });
});
