import { describe, expect, it } from "vitest";
import { wrapGreeting } from "./simScreen";

// Every character 10 px wide: a line holds 16 characters within 164 px.
const tenPx = (s: string) => Array.from(s).length * 10;

describe("wrapGreeting", () => {
  it("keeps three lines of a long greeting and drops the rest without an ellipsis", () => {
    const lines = wrapGreeting("x".repeat(200), tenPx);
    expect(lines).toEqual(["x".repeat(16), "x".repeat(16), "x".repeat(16)]);
  });

  it.each([
    ["short", ["short"]],
    ["", []],
    ["a".repeat(17), ["a".repeat(16), "a"]],
  ])("%j wraps to %j", (text, lines) => {
    expect(wrapGreeting(text, tenPx)).toEqual(lines);
  });

  it("never splits an emoji between lines", () => {
    const lines = wrapGreeting("y".repeat(15) + "🦆🦆", tenPx);
    expect(lines).toEqual(["y".repeat(15) + "🦆", "🦆"]);
  });
});
