import { describe, expect, it } from "vitest";
import { cutChars, wrapLines } from "./text";

// Every code point is 10 wide, so a width of 45 holds four characters.
const measure = { measureText: (s: string) => ({ width: Array.from(s).length * 10 }) };

describe("wrapLines", () => {
  it.each([
    ["fits on one line", "abc", 45, 4, ["abc"]],
    ["breaks where the next character would overflow", "abcdefghij", 45, 4, ["abcd", "efgh", "ij"]],
    ["keeps empty paragraphs as empty lines", "ab\r\n\r\ncd", 45, 4, ["ab", "", "cd"]],
    ["shows only the first lines of many", "a\nb\nc\nd\ne\nf", 45, 4, ["a", "b", "c", "d"]],
    ["ends a full last line that is too wide in …", "ab\ncd\nef\nghij\nkl", 45, 4, ["ab", "cd", "ef", "gh…"]],
    ["ends a cut paragraph in …", "abcdefghijklmnop", 45, 2, ["abcd", "ef…"]],
    ["keeps at least one character before …", "ab\ncd", 5, 2, ["a", "b…"]],
    ["never splits an emoji", "😀😀😀😀😀😀", 45, 1, ["😀😀…"]],
  ])("%s", (_name, text, width, max, lines) => {
    expect(wrapLines(measure, text, width, max)).toEqual(lines);
  });
});

describe("cutChars", () => {
  it("counts code points", () => {
    expect(cutChars("🦊🦊🦊", 2)).toBe("🦊🦊");
    expect(cutChars("abc", 20)).toBe("abc");
  });
});
