import { describe, expect, it } from "vitest";
import { textTables } from "../../texts";
import type { DesktopSettings } from "../../state/records";
import {
  brainDetail,
  brainTestToast,
  copyUrl,
  localModelStatusText,
  modelOptions,
  parsePortField,
  pollStep,
  readLocalModelStatus,
  type LocalModelStatus,
  type RememberedTest,
} from "./brainsLogic";

const t = textTables.en;
const settings = (extra: Partial<DesktopSettings> = {}) =>
  ({
    lan_realtime_port: 0,
    ollama_base_url: "http://127.0.0.1:11434",
    ollama_model: "qwen2.5:7b",
    openclaw_base_url: "",
    openclaw_agent_id: "",
    terminal_target: "",
    local_brain_target: "",
    ...extra,
  }) as DesktopSettings;

describe("local model status text", () => {
  it.each([
    [{ status: "ready", model: "llama3" }, "Available · llama3"],
    [{ status: "ready" }, "Available"],
    [{ status: "not_configured" }, "No model selected or installed"],
    [{ status: "offline" }, "Connection failed"],
    [{ status: "invalid_endpoint" }, "Enter a localhost address"],
    [{ status: "test_failed" }, "Model did not reply"],
    [{ status: "warming" }, "Checking model…"],
    [null, "Checking model…"],
  ])("%j", (status, text) => expect(localModelStatusText(t, status)).toBe(text));

  it("reads unusable answers as offline", () => {
    expect(readLocalModelStatus(null)).toEqual({ status: "offline", models: [] });
    expect(readLocalModelStatus({ models: ["a"] })).toEqual({ status: "offline", models: [] });
    expect(readLocalModelStatus({ status: "ready", model: "m", models: ["m", 3] })).toEqual({ status: "ready", model: "m", models: ["m"] });
  });
});

describe("local model poll", () => {
  const ready = { status: "ready", model: "m", models: ["m"] };
  it.each([
    ["not ready: shown, test forgotten", { status: "offline", models: [] }, { model: "m", status: "ready", expiresAt: 0 }, 0, "show"],
    ["no test yet: tested", ready, null, 0, "test"],
    ["passed test is kept for good", ready, { model: "m", status: "ready", expiresAt: 1000 }, 99999, "show"],
    ["failed test is kept for 30 s", ready, { model: "m", status: "test_failed", expiresAt: 30000 }, 29999, "show"],
    ["failed test is repeated after 30 s", ready, { model: "m", status: "test_failed", expiresAt: 30000 }, 30000, "test"],
    ["another model is tested", ready, { model: "other", status: "ready", expiresAt: 99999 }, 0, "test"],
  ] as [string, LocalModelStatus, RememberedTest | null, number, string][])("%s", (_name, quick, memory, now, kind) => {
    expect(pollStep(quick, memory, now).kind).toBe(kind);
  });
  it("shows the remembered status and clears only for a new model", () => {
    expect(pollStep(ready, { model: "m", status: "test_failed", expiresAt: 10 }, 0)).toEqual({
      kind: "show",
      result: { ...ready, status: "test_failed" },
      forget: false,
    });
    expect(pollStep(ready, { model: "m", status: "test_failed", expiresAt: 10 }, 10)).toEqual({ kind: "test", clearFirst: false });
    expect(pollStep(ready, null, 0)).toEqual({ kind: "test", clearFirst: true });
  });
});

describe("LAN realtime panel rules", () => {
  it("copies the status address, else the port's local address", () => {
    expect(copyUrl({ ws_url: "ws://10.0.0.5:18791/api/v1/realtime/ws" }, settings())).toBe("ws://10.0.0.5:18791/api/v1/realtime/ws");
    expect(copyUrl(null, settings())).toBe("ws://127.0.0.1:18790/api/v1/realtime/ws");
    expect(copyUrl({}, settings({ lan_realtime_port: 18795 }))).toBe("ws://127.0.0.1:18795/api/v1/realtime/ws");
  });
  it.each([
    ["18791", 18791],
    [" 1024 ", 1024],
    ["80", null],
    ["65536", null],
    ["18790.5", null],
    ["", null],
    ["abc", null],
  ])("port field %j", (text, port) => expect(parsePortField(text)).toBe(port));

  it("names what each brain talks to", () => {
    const s = settings({ openclaw_base_url: "http://127.0.0.1:18789", ollama_model: "llama3", terminal_target: "" });
    expect(brainDetail("openclaw", s, { openclaw_endpoint: "http://127.0.0.1:18800" }, "coder")).toBe("http://127.0.0.1:18800 · agent=coder");
    expect(brainDetail("openclaw", s, null, undefined)).toBe("http://127.0.0.1:18789 · agent=main");
    expect(brainDetail("ollama", s, null, undefined)).toBe("http://127.0.0.1:11434 · llama3");
    expect(brainDetail("terminal", s, null, undefined)).toBe("terminal=auto");
  });
  it("reports a brain test", () => {
    expect(brainTestToast(t, { ok: true, brain_used: "ollama:m", latency_ms: 42 })).toBe("Brain replied: ollama:m (42 ms)");
    expect(brainTestToast(t, { ok: false, error: "down", reply: "help" })).toBe("Brain test failed: down");
    expect(brainTestToast(t, { ok: false, error: null, reply: "help" })).toBe("Brain test failed: help");
  });
  it("offers each model once, with an empty entry only while none is typed", () => {
    expect(modelOptions(["a", "b"], "")).toEqual(["", "a", "b"]);
    expect(modelOptions(["a", "b"], "b")).toEqual(["a", "b"]);
    expect(modelOptions(["a"], "c")).toEqual(["a", "c"]);
  });
});
