import { describe, expect, it } from "vitest";

import {
  canTryTool,
  clockToolsTexts,
  readinessBadge,
  recentCallLines,
  rereadsRecordings,
  toolCountLine,
  tryFailureToast,
  type ClockTool,
  type ClockToolsState,
} from "./clockTools";

const tool = (id: string, enabled: boolean, category = "clock"): ClockTool => ({
  id,
  name: id,
  description: "",
  category,
  enabled,
  sample_args: {},
});

describe("clock tools panel", () => {
  it("badges each readiness tier in both languages", () => {
    const cases: [string, string, string, string][] = [
      ["optimal", "en", "Optimal", "green"],
      ["recommended", "zh-TW", "7B+ 起步推荐", "signal"],
      ["limited", "en", "<7B Limited", "amber"],
      ["unheard-of", "zh-CN", "<7B 建议精简", "amber"],
    ];
    for (const [tier, lang, text, tone] of cases) expect(readinessBadge(tier, lang)).toEqual({ text, tone });
  });

  it("counts enabled tools against the advice", () => {
    const state: ClockToolsState = {
      tools: [tool("set_alarm", true), tool("set_timer", false), tool("set_volume", true)],
      recent_calls: [],
      model_readiness: {
        tier: "recommended",
        model_label: "Ollama · qwen2.5:7b",
        params_b: 7,
        max_recommended_tools: 6,
        advice_zh: "",
        advice_en: "",
      },
    };
    expect(toolCountLine(state, "en")).toBe("2/6 rec. tools");
    expect(toolCountLine(state, "zh-CN")).toBe("2/6 建议工具数");
  });

  it("shows the five newest calls with compact arguments", () => {
    const calls = Array.from({ length: 7 }, (_, i) => ({
      timestamp: `t${i}`,
      tool: "set_timer",
      args: { minutes: i, label: "专注" },
      ok: i !== 1,
      summary: `s${i}`,
    }));
    const lines = recentCallLines(calls);
    expect(lines).toHaveLength(5);
    expect(lines[0]).toEqual({ mark: "✅", call: 'set_timer({"minutes":0,"label":"专注"})', summary: "s0" });
    expect(lines[1].mark).toBe("❌");
  });

  it("tries one tool at a time and only with the clock", () => {
    expect(canTryTool(true, null)).toBe(true);
    expect(canTryTool(false, null)).toBe(false);
    expect(canTryTool(true, "set_alarm")).toBe(false);
    expect(rereadsRecordings(tool("start_recording", true, "recorder"))).toBe(true);
    expect(rereadsRecordings(tool("set_volume", true, "device"))).toBe(false);
    expect(clockToolsTexts.executed("zh-TW", "set_volume")).toBe("✅ 已执行 set_volume");
    expect(tryFailureToast("set_volume", "http_err: refused")).toBe("set_volume: http_err: refused");
  });
});
