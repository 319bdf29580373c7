import { describe, expect, it } from "vitest";

// Node's file reader, without pulling Node's types into the page's build.
const fsModule = "node:fs";
const { readFileSync } = (await import(/* @vite-ignore */ fsModule)) as { readFileSync(path: URL, encoding: "utf8"): string };

// The window's system font on a Chinese desktop is a CJK family; Latin punctuation drawn from it
// is as wide as a Chinese character. The page's font lists must name a Latin family before the
// system font and before any CJK family.
const css = readFileSync(new URL("../styles.css", import.meta.url), "utf8");

function families(variable: string): string[] {
  const m = new RegExp(`${variable}:\\s*([^;]+);`).exec(css);
  if (!m) throw new Error(`${variable} is not set`);
  return m[1].split(",").map((f) => f.trim().replace(/^"|"$/g, ""));
}

describe("the page's fonts", () => {
  it.each([
    ["--font", "DejaVu Sans", "system-ui"],
    ["--font-mono", "DejaVu Sans Mono", "ui-monospace"],
  ])("%s names %s before the system font and the CJK families", (variable, latin, system) => {
    const list = families(variable);
    const cjk = list.findIndex((f) => /CJK|PingFang|var\(--font(-mono)?-cjk\)/.test(f));
    expect(list.indexOf(latin)).toBeGreaterThanOrEqual(0);
    expect(list.indexOf(latin)).toBeLessThan(list.indexOf(system));
    expect(list.indexOf(latin)).toBeLessThan(cjk);
  });

  it("gives Traditional Chinese its own CJK variant", () => {
    expect(css).toMatch(/:root:lang\(zh-TW\)\s*\{[^}]*--font-cjk:[^;]*Noto Sans CJK TC/);
  });
});
