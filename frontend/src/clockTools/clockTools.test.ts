import { describe, expect, it } from "vitest";

import {
  canTryTool,
  clockToolsTexts,
  readinessBadge,
  recentCallLines,
  recordingButtons,
  recordingLine,
  recordingsTexts,
  sdcardBadge,
  transcriptText,
  transcriptionHeading,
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

describe("clock recordings", () => {
  it.each([
    [{ sdcard_mounted: true, sdcard_free_mb: 201, sdcard_total_mb: 243 }, "en", "201 MB / 243 MB free", "green"],
    [{ sdcard_mounted: true }, "zh-TW", "0 MB / 0 MB 可用", "green"],
    [{ sdcard_mounted: false, sdcard_free_mb: 9, sdcard_total_mb: 9 }, "en", "No TF Card", "amber"],
    [{}, "zh-CN", "未检测到 TF 卡", "amber"],
  ])("badges the card of %o in %s", (listing, lang, text, tone) => {
    expect(sdcardBadge(listing, lang)).toEqual({ text, tone });
  });

  it.each([
    [{ name: "rec_001.klvy", duration_s: 12, size_bytes: 98_816 }, "rec_001.klvy · 12s (97 KB)"],
    [{ name: "tiny.klvy", duration_s: 0, size_bytes: 100 }, "tiny.klvy · 0s (1 KB)"],
    [{ name: "half.klvy", duration_s: 3, size_bytes: 1536 }, "half.klvy · 3s (2 KB)"],
    [{ name: "bare.klvy" }, "bare.klvy · 0s (1 KB)"],
  ])("lists %o", (file, line) => {
    expect(recordingLine(file)).toBe(line);
  });

  it("shows an empty transcript as no speech", () => {
    const empty = { name: "a.klvy", engine: "local_whisper", transcript: "  " };
    expect(transcriptionHeading(empty)).toBe("a.klvy · local_whisper");
    expect(transcriptText(empty, "en")).toBe("(No speech recognized)");
    expect(transcriptText(empty, "zh-TW")).toBe("（未识别到人声）");
    expect(transcriptText({ ...empty, transcript: "hello" }, "en")).toBe("hello");
  });

  it("holds every row while one recording is busy", () => {
    expect(recordingButtons(null, "a", "en")).toEqual({ disabled: false, transcribeCaption: "Transcribe" });
    expect(recordingButtons("a", "a", "zh-CN")).toEqual({ disabled: true, transcribeCaption: "..." });
    expect(recordingButtons("a", "b", "zh-CN")).toEqual({ disabled: true, transcribeCaption: "同步转写" });
  });

  it("words the recording toasts in both languages", () => {
    expect(recordingsTexts.transcribed("en", "a.klvy")).toBe("📝 Transcribed a.klvy");
    expect(recordingsTexts.transcribed("zh-TW", "a.klvy")).toBe("📝 转写完成：a.klvy");
    expect(recordingsTexts.deleted("zh-CN", "a.klvy")).toBe("🗑️ 已删除 a.klvy");
  });
});
