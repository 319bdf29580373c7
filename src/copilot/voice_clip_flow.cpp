/*
 * Handles voice clips recorded on the clock. process_voice_clip pulls, decodes, saves and
 * transcribes a clip, delivers it at once on macro firmware, records it, and otherwise answers the
 * clock. deliver_send_decision delivers the clip the clock chose to send, while
 * retranscribe_voice_clip and resend_voice_to_terminal rework a stored clip on request. Every
 * history change goes through change_voice_history, which edits the shared history under its write
 * lock, caps it at kVoiceHistoryLimit, saves it and then emits it. Records are kept newest first,
 * one per seq.
 */
#include "copilot/voice_clip_flow.h"

#include <algorithm>

#include "state/app_state.h"
#include "state/shared_stores.h"
#include "audio/toolkit.h"
#include "copilot/partner_dialogue.h"
#include "copilot/terminal_bridge.h"
#include "chat/text_rules.h"
#include "copilot/voice_inbox.h"
#include "core/paths.h"
#include "core/text.h"
#include "device_config/clock_actions.h"
#include "device_ops/clock_audio_ops.h"
#include "link/transport.h"
#include "speech/recognition.h"
#include "core/json_record.h"

namespace kh {

namespace {

// The record the history holds for `seq`, if any.
VoiceClipRecord* find_clip(std::vector<VoiceClipRecord>& history, std::uint64_t seq) {
  // Returns the first match; since inserts drop older records with the same seq, there is at most
  // one.
  for (auto& record : history)
    if (record.seq == seq) return &record;
  return nullptr;
}

std::optional<VoiceClipRecord> copy_of_clip(AppState& state, std::uint64_t seq) {
  // Returns a copy, so callers can transcribe or paste without holding any pointer into the shared
  // history.
  auto history = state.voice_history.read();
  if (!history) return std::nullopt;
  for (const auto& record : *history)
    if (record.seq == seq) return record;
  return std::nullopt;
}

std::string clip_not_found(std::uint64_t seq) { return "Voice clip #" + std::to_string(seq) + " not found"; }

// Lowercased substring test: an error reading "status: Denied" counts as a missing permission.
bool mentions_missing_permission(const std::string& error) {
  const std::string lower = ascii_lower(error);
  for (const char* word : {"not_authorized", "not_determined", "denied", "missing_usage_description", "restricted"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

// A snapshot's matching record: the clip the clock shows, or the one it decided on.
VoiceClipRecord* decided_clip(std::vector<VoiceClipRecord>& history, const GlintState& snapshot) {
  // Matches either the shown clip's seq or the decided seq, taking the newest such record first.
  for (auto& record : history)
    if (record.seq == snapshot.voice_clip_seq || record.seq == snapshot.voice_decision_seq) return &record;
  return nullptr;
}

}  // namespace

std::string serialize_voice_history(const std::vector<VoiceClipRecord>& history) {
  return json_record::dump_compact(voice_history_json(history));
}

// At most kVoiceHistoryLimit records are written, pretty-printed, with a trailing newline and an
// atomic write. A serialisation exception becomes an error instead of escaping.
Status save_voice_history(const std::vector<VoiceClipRecord>& history) {
  if (auto made = create_dir_all(app_data_dir()); !made) return fail("Failed to create ~/.kalvory: " + made.error());
  const std::size_t kept = std::min(history.size(), kVoiceHistoryLimit);
  std::string text;
  try {
    text = json_record::dump_pretty(voice_history_json({history.begin(), history.begin() + static_cast<std::ptrdiff_t>(kept)}));
  } catch (const std::exception& e) {
    return fail(std::string("Failed to serialize voice history: ") + e.what());
  }
  text += '\n';
  if (auto written = write_file_atomic(voice_history_path(), text); !written)
    return fail("Failed to write voice_history.json: " + written.error());
  return {};
}

void drop_voice_clips_with_seq(std::vector<VoiceClipRecord>& history, std::uint64_t seq) {
  // Removes every record with this seq, so the following insert leaves exactly one.
  std::erase_if(history, [seq](const VoiceClipRecord& r) { return r.seq == seq; });
}

void insert_voice_clip_first(std::vector<VoiceClipRecord>& history, VoiceClipRecord record) {
  // Newest first; truncation therefore cuts the oldest records.
  history.insert(history.begin(), std::move(record));
}

void truncate_voice_history(std::vector<VoiceClipRecord>& history) {
  if (history.size() > kVoiceHistoryLimit) history.resize(kVoiceHistoryLimit);
}

Status emit_voice_history(AppState& state, const std::vector<VoiceClipRecord>& history) {
  return state.emit("glint://voice-history", voice_history_json(history));
}

// The change, the cap, the copy and the save all run inside the write lock, so saved files follow
// the same order as the changes in memory. The event is emitted afterwards from the copy, outside
// the lock. False means the lock was not obtained: nothing is changed, saved or emitted. A failed
// save still emits.
bool change_voice_history(AppState& state, const std::function<void(std::vector<VoiceClipRecord>&)>& change) {
  std::vector<VoiceClipRecord> copy;
  const bool changed = state.voice_history.write([&](std::vector<VoiceClipRecord>& history) {
    change(history);
    truncate_voice_history(history);
    copy = history;
    (void)save_voice_history(copy);
  });
  if (!changed) return false;
  (void)emit_voice_history(state, copy);
  return true;
}

Result<CommandResult> send_voice_transcript_to_clock(AppState& state, const DesktopSettings& settings,
                                                     const std::string& text) {
  const ClockTarget target{settings.clock_url, settings.transport_mode, settings.preferred_usb_port};
  const nlohmann::json action = {{"action", "voice_transcript"}, {"text", text}};
  return send_clock_action(state, target, action, "/api/v1/agent/voice/transcript", "已回传识别文本至闹钟预览", 900);
}

// Any language other than zh-TW and zh-CN gets English.
std::string empty_clip_warning(const std::string& language, bool not_authorised) {
  if (language == "zh-TW")
    return not_authorised ? "⚠ 語音識別未授權：請在 Mac 權限彈窗點【允許】或在桌面端點授權"
                          : "⚠ 未識別到清晰語音，請靠近鬧鐘麥克風重說";
  if (language == "zh-CN")
    return not_authorised ? "⚠ 语音识别未授权：请在 Mac 权限弹窗点【允许】或在客户端点授权"
                          : "⚠ 未识别到清晰语音，请靠近闹钟麦克风重说";
  return not_authorised ? "⚠ Speech recognition unauthorized: click Allow in macOS prompt or authorize in App"
                        : "⚠ No clear speech detected, please speak closer to the clock mic";
}

void process_voice_clip(AppState& state, const DesktopSettings& settings, std::uint64_t cloud_session,
                        const GlintState& snapshot, std::uint64_t seq) {
  // A clip that cannot be pulled, decoded or kept stays on the clock; nothing is recorded.
  auto clip = fetch_voice_clip(state, settings);
  if (!clip) return;
  auto decoded = decode_clock_audio_16k(clip->bytes);
  if (!decoded) return;
  if (!create_dir_all(recordings_dir())) return;
  // The file is named by seq, so processing the same seq again overwrites the earlier clip.
  const std::filesystem::path wav_path = recordings_dir() / ("clip_" + std::to_string(seq) + ".wav");
  if (!write_file_atomic(wav_path, decoded->wav)) return;

  std::string transcript;
  std::string engine;
  std::optional<std::string> recognition_error;
  auto recognised = transcribe_audio_file(wav_path, settings);
  if (recognised) {
    store_cloud_credits_balance(state, recognised->credits_remaining, cloud_session);
    // A starts-with test: any engine beginning with "macos-fallback" tells the UI that a fallback
    // recogniser answered.
    if (recognised->engine.rfind("macos-fallback", 0) == 0)
      (void)state.emit("glint://voice-fallback", nlohmann::ordered_json{{"kind", "asr"}, {"engine", recognised->engine}});
    transcript = normalize_multiline_text(recognised->text);
    engine = recognised->engine;
  } else {
    // On failure the record shows the configured ASR mode as its engine, with an empty transcript.
    engine = settings.asr_mode;
    recognition_error = recognised.error();
  }

  // Lowercased but not trimmed, unlike the edition check in deliver_voice_text.
  const bool macro = ascii_lower(snapshot.fw_variant) == "quillon-macro";
  bool delivered = false;
  std::optional<std::string> delivery_error;
  // Macro firmware delivers immediately without waiting for the clock's decision, writing to the
  // inbox first. A delivery that settings turned off leaves delivered false.
  if (macro && !transcript.empty()) {
    (void)append_voice_inbox(seq, transcript, wav_path.string());
    auto sent = deliver_voice_text(snapshot.fw_variant, transcript, settings);
    if (!sent)
      delivery_error = sent.error();
    else
      delivered = sent->has_value();
  }

  VoiceClipRecord record;
  record.seq = seq;
  record.timestamp_iso = local_timestamp();
  record.wav_path = wav_path.string();
  record.sample_count = decoded->sample_count;
  // Integer milliseconds at 16 kHz: 24000 samples give 1500 ms, and 16001 samples give 1000.
  record.duration_ms = decoded->sample_count * 1000 / 16000;
  record.transcript = transcript;
  record.asr_engine = engine;
  record.decision = macro && !transcript.empty() ? "send" : "pending";
  record.delivered = delivered;
  // The recognition error takes precedence; a delivery error can only occur when recognition
  // succeeded.
  record.error = recognition_error ? recognition_error : delivery_error;
  // Without its history lock the record cannot be kept; the clip is then left as it is.
  const bool stored = change_voice_history(state, [&](std::vector<VoiceClipRecord>& history) {
    drop_voice_clips_with_seq(history, seq);
    insert_voice_clip_first(history, record);
  });
  // Macro clips stop here, with nothing sent back to the clock, and so does any clip whose record
  // could not be stored.
  if (!stored || macro) return;

  if (!transcript.empty()) {
    (void)send_voice_transcript_to_clock(state, settings, transcript);
    return;
  }
  (void)clear_clock_voice(state, settings);
  const bool not_authorised = mentions_missing_permission(recognition_error.value_or(""));
  if (not_authorised) state.shell.show_main_window();
  const std::string warning = empty_clip_warning(reply_language(settings), not_authorised);
  (void)dispatch_mcp_command(state.link, nlohmann::json{{"action", "notify"}, {"message", warning}}, settings.clock_url,
                             settings.transport_mode, settings.preferred_usb_port);
  auto shared = state.glint_state.read();
  // Only a state that reads as muted suppresses the chime; a failed read still chimes.
  if (shared && shared->muted) return;
  (void)send_clock_chime(state, settings, "confirm");
}

void start_partner_turn(AppState& state, std::uint64_t seq) {
  // The task holds only a weak pointer, so it does not keep AppState alive and does nothing once
  // the state is gone.
  std::weak_ptr<AppState> weak = state.weak_from_this();
  spawn_task(state, [weak, seq] {
    if (auto held = weak.lock()) run_partner_dialogue_turn(*held, seq);
  });
}

void deliver_send_decision(AppState& state, const DesktopSettings& settings, const GlintState& snapshot) {
  // The clock's transcript comes first. The matching record, or failing that the newest one,
  // supplies the audio path and any missing text.
  std::string text = trim(snapshot.voice_transcript);
  std::string audio_path;
  if (auto history = state.voice_history.read()) {
    VoiceClipRecord* record = decided_clip(*history, snapshot);
    if (!record && !history->empty()) record = &history->front();
    if (record) {
      audio_path = record->wav_path;
      if (text.empty()) text = record->transcript;
    }
  }

  bool delivered = false;
  std::optional<std::string> delivery_error;
  if (!text.empty()) {
    (void)append_voice_inbox(snapshot.voice_decision_seq, text, audio_path);
    auto sent = deliver_voice_text(snapshot.fw_variant, text, settings);
    if (sent)
      delivered = true;
    else
      delivery_error = sent.error();
  }

  (void)change_voice_history(state, [&](std::vector<VoiceClipRecord>& history) {
    // Only a record matching the snapshot is marked; the newest-record fallback above is not. A
    // successful delivery keeps any earlier error.
    if (VoiceClipRecord* record = decided_clip(history, snapshot)) {
      record->decision = "send";
      record->delivered = delivered;
      if (delivery_error) record->error = delivery_error;
    }
  });
  (void)clear_clock_voice(state, settings);
}

Result<VoiceClipRecord> retranscribe_voice_clip(AppState& state, std::uint64_t seq) {
  const std::uint64_t cloud_session = cloud_session_count(state);  // before the token is read
  const DesktopSettings settings = settings_snapshot(state);
  auto found = copy_of_clip(state, seq);
  if (!found) return fail(clip_not_found(seq));
  // Transcribes from the copied record's file, outside the history lock.
  auto recognised = transcribe_audio_file(found->wav_path, settings);
  if (!recognised) return fail(recognised.error());
  store_cloud_credits_balance(state, recognised->credits_remaining, cloud_session);
  const std::string text = normalize_multiline_text(recognised->text);
  std::optional<VoiceClipRecord> updated;
  (void)change_voice_history(state, [&](std::vector<VoiceClipRecord>& history) {
    if (VoiceClipRecord* record = find_clip(history, seq)) {
      record->transcript = text;
      record->asr_engine = recognised->engine;
      // A successful retranscription clears the previous error.
      record->error = std::nullopt;
      updated = *record;
    }
  });
  (void)send_voice_transcript_to_clock(state, settings, text);
  if (!updated) return fail("Voice clip record disappeared");
  return *updated;
}

Result<std::string> resend_voice_to_terminal(AppState& state, std::uint64_t seq,
                                             const std::optional<std::string>& text_override) {
  const DesktopSettings settings = settings_snapshot(state);
  auto found = copy_of_clip(state, seq);
  if (!found) return fail(clip_not_found(seq));
  // A blank override falls back to the stored transcript, which is then checked after trimming.
  std::string text = text_override ? trim(*text_override) : "";
  if (text.empty()) text = found->transcript;
  const std::string language = reply_language(settings);
  if (trim(text).empty()) {
    if (language == "zh-TW") return fail("識別內容為空，無法傳送");
    if (language == "zh-CN") return fail("识别内容为空，无法发送");
    return fail("Transcript is empty, nothing to send");
  }
  // The inbox write comes first; if it fails nothing is pasted and the history is left unchanged.
  if (auto appended = append_voice_inbox(seq, text, found->wav_path); !appended) return fail(appended.error());
  // Without auto-inject the reported target is just the inbox file name.
  std::string target = "voice_inbox.json";
  if (settings.auto_inject_terminal) {
    auto pasted = paste_into_terminal(text, settings.terminal_target);
    if (!pasted) return fail(pasted.error());
    target = *pasted;
  }
  (void)change_voice_history(state, [&](std::vector<VoiceClipRecord>& history) {
    if (VoiceClipRecord* record = find_clip(history, seq)) {
      record->transcript = text;
      // "manual" marks a resend made on request, as opposed to "send" from the clock or macro
      // path.
      record->decision = "manual";
      record->delivered = true;
    }
  });
  if (language == "zh-TW") return fill_placeholders("已投遞至 {} 並寫入 ~/.kalvory/voice_inbox.json", {target});
  if (language == "zh-CN") return fill_placeholders("已投递至 {} 并写入 ~/.kalvory/voice_inbox.json", {target});
  return fill_placeholders("Delivered to {} and saved to ~/.kalvory/voice_inbox.json", {target});
}

}  // namespace kh
