import { describe, expect, it } from "vitest";
import { wrappedFocus } from "./focusTrap";

describe("Tab inside an open dialog", () => {
  it.each([
    ["past the last control comes back to the first", 2, 3, false, 0],
    ["before the first goes to the last", 0, 3, true, 2],
    ["between controls the browser moves on", 1, 3, false, null],
    ["backwards between controls too", 2, 3, true, null],
    ["from outside it enters at the first", -1, 3, false, 0],
    ["from outside backwards at the last", -1, 3, true, 2],
    ["a single control keeps the focus", 0, 1, false, 0],
    ["a dialog without controls leaves Tab alone", -1, 0, false, null],
  ])("%s", (_n, current, count, backwards, target) => {
    expect(wrappedFocus(current, count, backwards)).toBe(target);
  });
});
