import { describe, expect, it } from "vitest";
import { storageFigures, wholeSeconds } from "./recorderLogic";

describe("recorder panel rules", () => {
  it("derives the card's storage figures", () => {
    expect(storageFigures({ free_kb: 1048576, total_kb: 2097152 })).toEqual({ freeMb: 1024, totalMb: 2048, hoursLeft: "36.4" });
    expect(storageFigures({ sdcard_free_mb: 200, sdcard_total_mb: 256, free_kb: 1 })).toEqual({ freeMb: 200, totalMb: 256, hoursLeft: "7.1" });
    expect(storageFigures({ sdcard_free_mb: 10 })?.totalMb).toBe(0);
    expect(storageFigures({})).toBeNull();
    expect(storageFigures(null)).toBeNull();
  });

  it("rounds bookmarks down to whole seconds", () => {
    expect(wholeSeconds([3, 7.5, 12.99, -1])).toEqual([3, 7, 12, 0]);
  });
});
