import { describe, expect, it } from "vitest";
import { cutText, layoutMindMap, readOutline } from "./mindmap";

describe("mind map", () => {
  it("reads a two-level tree from an outline", () => {
    expect(readOutline("```\n# Plan\n## A\n- a1\n### a2\n## B\n* b1", "f.wav")).toEqual({
      root: "Plan",
      branches: [
        { title: "A", leaves: ["a1", "a2"] },
        { title: "B", leaves: ["b1"] },
      ],
    });
    expect(readOutline("- only\n- leaves", "rec.klvy")).toEqual({ root: "rec.klvy", branches: [{ title: "Key Points", leaves: ["only", "leaves"] }] });
    expect(readOutline("plain text", "r")).toEqual({ root: "r", branches: [{ title: "Summary", leaves: ["No structured branches yet"] }] });
    expect(readOutline("# \n## x", "fallback").root).toBe("fallback");
  });

  it("lays branches out by their leaves", () => {
    const layout = layoutMindMap({
      root: "r",
      branches: [
        { title: "a", leaves: ["1", "2"] },
        { title: "b", leaves: [] },
        { title: "c", leaves: ["1", "2", "3", "4", "5"] },
      ],
    });
    expect(layout.branches.map((b) => b.y)).toEqual([56, 122, 236]);
    expect(layout.height).toBe(346);
    expect(layout.rootY).toBe(173);
    expect(layout.branches[0].leafYs).toEqual([40, 72]);
    expect(layoutMindMap({ root: "r", branches: [{ title: "a", leaves: [] }] }).height).toBe(180);
  });

  it("cuts texts by code points", () => {
    expect(cutText("x".repeat(30), 26)).toBe("x".repeat(25) + "…");
    expect(cutText("y".repeat(26), 26)).toBe("y".repeat(26));
    expect(cutText("😀".repeat(15), 14)).toBe("😀".repeat(13) + "…");
  });
});
