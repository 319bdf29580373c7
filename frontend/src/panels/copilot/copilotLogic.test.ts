import { describe, expect, it } from "vitest";
import { storedTextTables } from "../../texts";
import type { CharacterStore } from "../../state/records";
import {
  cardStatusText,
  cardTitleFallback,
  dialogueStatus,
  duplexChoice,
  duplexMode,
  duplexSwitchLabel,
  followUpArg,
  isWaiting,
  itemHeader,
  micErrorText,
  pttButtonText,
  readSnapshot,
  realtimeDeviceId,
  replyVoice,
  shownFeed,
  sourceLabel,
  triggerCard,
  turnOutcome,
  type FeedItem,
} from "./copilotLogic";

const en = storedTextTables.en;
const zh = storedTextTables["zh-CN"];

describe("feed", () => {
  it("shows the newest 12 of 20, newest on top", () => {
    const items: FeedItem[] = Array.from({ length: 20 }, (_, i) => ({ id: `i${i + 1}` }));
    const shown = shownFeed(items);
    expect(shown.map((i) => i.id)).toEqual(["i20", "i19", "i18", "i17", "i16", "i15", "i14", "i13", "i12", "i11", "i10", "i9"]);
    expect(items[0].id).toBe("i1");
  });

  it("reads a snapshot defensively", () => {
    expect(readSnapshot(null)).toBeNull();
    expect(readSnapshot({ pending_confirm_count: 2 })).toBeNull();
    expect(readSnapshot({ items: [{ id: "a" }, null, { text: "no id" }], pending_confirm_count: 2 })).toEqual({
      items: [{ id: "a" }],
      pending_confirm_count: 2,
    });
    expect(readSnapshot({ items: [], pending_confirm_count: "x" })?.pending_confirm_count).toBe(0);
  });

  it.each([
    [{ id: "a", needs_confirmation: "Run it?", resolved: false }, true],
    [{ id: "a", needs_confirmation: "Run it?", resolved: true }, false],
    [{ id: "a", needs_confirmation: "", resolved: false }, false],
    [{ id: "a", needs_confirmation: null, resolved: false }, false],
    [{ id: "a" }, false],
  ])("waiting %#", (item, waiting) => {
    expect(isWaiting(item)).toBe(waiting);
  });

  it("names the user's items You, others by persona or companion", () => {
    expect(itemHeader({ id: "a", role: "user", persona_name: "Deva" }, "Momo")).toBe("You");
    expect(itemHeader({ id: "a", role: "assistant", persona_name: "Deva" }, "Momo")).toBe("Deva");
    expect(itemHeader({ id: "a", role: "agent" }, "Momo")).toBe("Momo");
  });

  it.each([
    ["openai", en.aiOpenAi],
    ["cloud", en.copilotSourceCloud],
    ["openclaw", en.copilotSourceOpenClaw],
    ["ollama", en.copilotSourceOllama],
    ["offline-template", en.copilotSourceOffline],
    ["command", en.copilotSourceCommand],
    ["user", null],
    [undefined, null],
  ])("source %s", (source, label) => {
    expect(sourceLabel(source, en)).toBe(label);
  });

  it.each([
    ["LISTENING", en.partnerListening],
    ["WAITING", en.partnerThinking],
    ["REPLYING", en.partnerSpeaking],
    ["IDLE", null],
    [undefined, null],
  ])("dialogue status %s", (state, text) => {
    expect(dialogueStatus(state, en)).toBe(text);
  });
});

describe("turns", () => {
  it.each([
    ["", null],
    ["   ", null],
    ["  run the unit tests too  ", "run the unit tests too"],
    [undefined, null],
  ])("follow-up %j", (text, sent) => {
    expect(followUpArg(text)).toBe(sent);
  });

  it("a refused turn toasts only its error; a spoken reply plays when wanted", () => {
    expect(turnOutcome({ ok: false, error: "Kalvory couldn't deliver the decision to the clock (timeout)." }, true)).toEqual({
      toast: "Kalvory couldn't deliver the decision to the clock (timeout).",
    });
    expect(turnOutcome({ ok: false, error: "", tts_audio_b64: "UklG" }, true)).toEqual({ play: "UklG" });
    expect(turnOutcome({ ok: true, tts_audio_b64: "UklG" }, false)).toBeNull();
    expect(turnOutcome({ ok: true, tts_audio_b64: null }, true)).toBeNull();
    expect(turnOutcome(null, true)).toBeNull();
  });

  it("push-to-talk button texts", () => {
    expect(pttButtonText(en, true, true, 3, 0.5)).toBe(en.pttSendingBtn);
    expect(pttButtonText(en, false, true, 2.345, 0.456)).toBe(`${en.pttRecordingBtn} (2.3s · 46%)`);
    expect(pttButtonText(en, false, false, 0, 0)).toBe(en.pttHoldBtn);
    expect(micErrorText(en, "NotAllowedError")).toBe(`${en.pttMicDeniedHint} (NotAllowedError)`);
    expect(micErrorText(en, "")).toBe(en.pttMicDeniedHint);
  });

  it("reply voice: the active character's, else the first, else auto", () => {
    const store = (active: string, profiles: CharacterStore["profiles"]) => ({ active_avatar_id: active, profiles }) as CharacterStore;
    expect(replyVoice(store("fox", [{ id: "deva", tts_voice: "a" }, { id: "fox", tts_voice: "b" }]))).toBe("b");
    expect(replyVoice(store("gone", [{ id: "deva", tts_voice: "a" }]))).toBe("a");
    expect(replyVoice(store("deva", [{ id: "deva", tts_voice: "  " }]))).toBe("auto");
    expect(replyVoice(store("deva", []))).toBe("auto");
  });
});

describe("duplex", () => {
  it.each([
    ["kalvory", "full_duplex", "full_duplex"],
    ["kalvory", "half_duplex", "half_duplex"],
    ["kalvory", "", "half_duplex"],
    ["local", "full_duplex", "half_duplex"],
    ["openai", "full_duplex", "half_duplex"],
  ])("%s with %s is %s", (ai_service, voice_duplex_mode, mode) => {
    expect(duplexMode({ ai_service, voice_duplex_mode })).toBe(mode);
  });

  it("half duplex during a call ends the call; otherwise a change only saves", () => {
    expect(duplexChoice("full_duplex", "half_duplex", true)).toBe("end-call");
    expect(duplexChoice("full_duplex", "half_duplex", false)).toBe("save");
    expect(duplexChoice("half_duplex", "full_duplex", false)).toBe("save");
    expect(duplexChoice("half_duplex", "half_duplex", true)).toBe("nothing");
  });

  it("switch labels end before the first bracket, full-width first", () => {
    expect(duplexSwitchLabel(en.duplexHalfLabel)).toBe("Half-Duplex PTT");
    expect(duplexSwitchLabel(en.duplexFullLabel)).toBe("Full-Duplex Live Call");
    expect(duplexSwitchLabel("半双工（默认 (省)）")).toBe("半双工");
    expect(duplexSwitchLabel("A (b（c）)")).toBe("A");
    expect(duplexSwitchLabel("plain")).toBe("plain");
    for (const label of [zh.duplexHalfLabel, zh.duplexFullLabel]) {
      expect(duplexSwitchLabel(label)).not.toMatch(/（| \(/);
    }
  });

  it("the call's device is the trimmed cloud device, or null", () => {
    expect(realtimeDeviceId({ active_cloud_device_id: "  dev-1 " })).toBe("dev-1");
    expect(realtimeDeviceId({ active_cloud_device_id: "   " })).toBeNull();
  });
});

describe("rich card", () => {
  it("status text groups digits and gives the ratio with one decimal", () => {
    expect(cardStatusText(91168, 4321, "0A1B2C3D")).toBe("91,168 B → 4,321 B (4.7%) · CRC 0A1B2C3D");
    expect(cardStatusText(91168, 91168, "FFFFFFFF")).toBe("91,168 B → 91,168 B (100.0%) · CRC FFFFFFFF");
  });

  it("title fallback is agent and body cut to 120 characters, emoji kept whole", () => {
    expect(cardTitleFallback("Claude Code", "Done")).toBe("Claude Code: Done");
    const long = cardTitleFallback("A", "🎉".repeat(200));
    expect(Array.from(long)).toHaveLength(120);
    expect(long.startsWith("A: 🎉")).toBe(true);
    expect(long.endsWith("🎉")).toBe(true);
  });

  it("a trigger without fields falls back per field, the summary in the shown language", () => {
    expect(triggerCard({}, en)).toEqual({ agent: "TaskLamp", repo: "workspace", risk: "LOW", body: en.richCardCompletedFallback });
    expect(triggerCard(null, zh).body).toBe(zh.richCardCompletedFallback);
    expect(triggerCard({ agent: "Codex", repo: "hub", risk_level: "HIGH", summary: "Tests pass" }, en)).toEqual({
      agent: "Codex",
      repo: "hub",
      risk: "HIGH",
      body: "Tests pass",
    });
  });
});
