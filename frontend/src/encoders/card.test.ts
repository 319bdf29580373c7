import { describe, expect, it } from "vitest";
import { CARD_HEIGHT, CARD_WIDTH, renderCard, type CardSurface } from "./card";
import { crc32, crcHex, packBits16, toRgb565 } from "./pixels";

type Call = { op: string; args: unknown[]; fill: unknown; font: string; baseline: string };

// A 2D context that records what is drawn; text is 6 wide per code point in every font.
function recordingSurface(pixels?: Uint8ClampedArray) {
  const calls: Call[] = [];
  const ctx = {
    font: "",
    fillStyle: "" as unknown,
    strokeStyle: "" as unknown,
    lineWidth: 1,
    textBaseline: "alphabetic",
    textAlign: "start",
    measureText: (s: string) => ({ width: Array.from(s).length * 6 }),
    getImageData: (_x: number, _y: number, w: number, h: number) => ({ data: pixels ?? new Uint8ClampedArray(w * h * 4) }),
  } as Record<string, unknown>;
  for (const op of ["fillRect", "strokeRect", "fillText"]) {
    ctx[op] = (...args: unknown[]) =>
      calls.push({ op, args, fill: op === "strokeRect" ? ctx.strokeStyle : ctx.fillStyle, font: ctx.font as string, baseline: ctx.textBaseline as string });
  }
  const surface: CardSurface = { width: 1, height: 1, getContext: () => ctx };
  return { surface, calls, ctx };
}

const texts = (calls: Call[]) => calls.filter((c) => c.op === "fillText").map((c) => [c.args[0], c.args[1], c.args[2], c.fill]);

describe("renderCard", () => {
  it("draws the layout in order with the level's accent", () => {
    const { surface, calls, ctx } = recordingSurface();
    renderCard(surface, { agent: "claude-code", repo: "kalvory", riskLevel: "medium", summary: "Run tests", timestamp: "09:05:01" });
    expect([surface.width, surface.height]).toEqual([CARD_WIDTH, CARD_HEIGHT]);
    expect(calls.filter((c) => c.op !== "fillText").map((c) => [c.op, ...c.args, c.fill])).toEqual([
      ["fillRect", 0, 0, 308, 148, "#090A0C"],
      ["fillRect", 2, 2, 304, 144, "#101216"],
      ["strokeRect", 1, 1, 306, 146, "#FF5500"],
      ["fillRect", 2, 2, 304, 26, "#161920"],
      ["fillRect", 2, 2, 5, 26, "#FF5500"],
      ["fillRect", 308 - 50 - 8, 6, 50, 18, "#FF5500"],
      ["fillRect", 2, 124, 304, 22, "#161920"],
    ]);
    expect(ctx.lineWidth).toBe(2);
    expect(texts(calls)).toEqual([
      ["claude-code", 14, 15, "#F4F5F7"],
      ["MEDIUM", 250 + 7, 15, "#090A0C"],
      ["Run tests", 12, 36, "#F4F5F7"],
      ["kalvory · 09:05:01", 10, 135, "#8B93A1"],
      ["HD 308×148", 236, 135, "#FF5500"],
    ]);
    const fonts = calls.filter((c) => c.op === "fillText").map((c) => c.font.split(" ").slice(0, 2).join(" "));
    expect(fonts).toEqual(["700 12px", "700 10px", "500 14px", "500 10.5px", "500 10.5px"]);
    for (const call of calls.filter((c) => c.op === "fillText")) expect(call.font).toMatch(/"Noto Color Emoji", (sans-serif|monospace)$/);
    expect(calls.filter((c) => c.op === "fillText").map((c) => c.baseline)).toEqual(["middle", "middle", "top", "middle", "middle"]);
  });

  it.each([
    ["critical", "CRITICAL", "#EF4444"],
    ["HIGH", "HIGH", "#FF5500"],
    ["info", "INFO", "#10B981"],
    ["", "LOW", "#10B981"],
    ["   ", "LOW", "#10B981"],
    [" high ", "HIGH", "#FF5500"],
  ])("level %j is drawn as %s in %s", (riskLevel, level, accent) => {
    const { surface, calls } = recordingSurface();
    renderCard(surface, { agent: "", repo: "", riskLevel, summary: "" }, new Date(2026, 0, 1, 7, 8, 9));
    expect(calls.find((c) => c.op === "strokeRect")!.fill).toBe(accent);
    const pill = calls.filter((c) => c.op === "fillRect")[4];
    const width = Math.max(44, level.length * 6 + 14);
    expect(pill.args).toEqual([308 - width - 8, 6, width, 18]);
    expect(texts(calls).map((t) => t[0])).toEqual(["TaskLamp", level, "Kalvory TaskLamp Ready", "workspace · 07:08:09", "HD 308×148"]);
  });

  it("cuts agent and repo by code points and wraps the summary into four lines at 21 px", () => {
    const { surface, calls } = recordingSurface();
    const agent = "🤖".repeat(25);
    const repo = "r".repeat(23) + "🦊🦊";
    renderCard(surface, { agent, repo, riskLevel: "low", summary: "x".repeat(47 * 5), timestamp: "t" });
    const drawn = texts(calls);
    expect(drawn[0][0]).toBe("🤖".repeat(20));
    expect(drawn[6][0]).toBe("r".repeat(23) + "🦊 · t");
    const summary = drawn.slice(2, 6);
    expect(summary.map((t) => t[2])).toEqual([36, 57, 78, 99]);
    expect(summary[3][0]).toBe("x".repeat(45) + "…");
  });

  it("packs the card's pixels and checks the packed bytes", () => {
    const pixels = new Uint8ClampedArray(CARD_WIDTH * CARD_HEIGHT * 4);
    for (let i = 0; i < pixels.length; i += 4) pixels[i] = i % 1000 < 400 ? 255 : 0;
    const { surface } = recordingSurface(pixels);
    const result = renderCard(surface, { agent: "a", repo: "b", riskLevel: "", summary: "c" });
    const packed = packBits16(toRgb565(pixels));
    expect(result.rawBytes).toBe(91168);
    expect(result.rleBytes.length).toBe(packed.length);
    expect(result.rleBytes.every((b, i) => b === packed[i])).toBe(true);
    expect(result.crc32Hex).toBe(crcHex(crc32(packed)));
  });

  it("fails without a 2D context", () => {
    expect(() => renderCard({ width: 0, height: 0, getContext: () => null }, { agent: "", repo: "", riskLevel: "", summary: "" })).toThrow(
      "2D context unavailable",
    );
  });
});
