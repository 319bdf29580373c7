/*
 * Turns the front end's copilot commands into calls on the turn, voice and clock-tool code, and
 * plugs the copilot's steps into the background tick. Typed messages, confirm decisions and
 * push-to-talk clips all end in run_copilot_turn, whose result turn_reply sends back as JSON.
 * Clock tools are posted to the clock over HTTP, then logged and announced.
 * register_copilot_commands binds command names to handlers with their argument keys, and
 * install_copilot_hooks fills five tick slots.
 */
#include "copilot/copilot_commands.h"

#include <cerrno>
#include <cstring>

#include "state/app_state.h"
#include "state/commands.h"
#include "state/hooks.h"
#include "state/shared_stores.h"
#include "copilot/announcements.h"
#include "copilot/clock_task_list.h"
#include "copilot/clock_tools.h"
#include "copilot/copilot_digest.h"
#include "copilot/copilot_turn.h"
#include "copilot/partner_dialogue.h"
#include "chat/text_rules.h"
#include "copilot/voice_clip_flow.h"
#include "core/paths.h"
#include "core/text.h"
#include "link/clock_http.h"
#include "speech/recognition.h"
#include "core/json_record.h"

namespace kh {

namespace {

namespace fs = std::filesystem;

// A failed turn becomes a failed command; a turn that finished is sent as its JSON result.
CommandReply turn_reply(Result<AssistantTurnResult> result) {
  if (!result) return fail(result.error());
  return assistant_turn_result_json(*result);
}

CommandReply get_assistant_feed_cmd(AppState& state) {
  return assistant_snapshot_json(
      build_assistant_snapshot(state, settings_snapshot(state), character_store_snapshot(state)));
}

CommandReply assistant_send_message_cmd(AppState& state, std::string message, std::optional<bool> speak_reply,
                                        std::optional<bool> dispatch_terminal) {
  CopilotTurnInput input;
  input.text = std::move(message);
  input.speak_reply = speak_reply.value_or(false);
  input.dispatch_terminal = dispatch_terminal.value_or(false);
  return turn_reply(run_copilot_turn(state, input));
}

CommandReply assistant_resolve_confirm_cmd(AppState& state, std::optional<std::string> item_id, std::string decision,
                                           std::optional<std::string> follow_up, std::optional<bool> speak_reply) {
  const std::string language = reply_language(settings_snapshot(state));
  // Decisions are compared trimmed and lower-cased: " Yes " approves, "Cancel" rejects, and
  // "maybe" fails the command without running a turn.
  const std::string word = ascii_lower(trim(decision));
  bool reject = false;
  if (word == "no" || word == "deny" || word == "pause" || word == "reject" || word == "cancel")
    reject = true;
  else if (word != "approve" && word != "yes" && word != "ok")
    // Anything unexpected must not approve an agent's step by default.
    return fail("Unknown decision \"" + decision + "\"");
  const std::string follow = follow_up ? trim(*follow_up) : "";
  std::string text;
  // The decision becomes a short utterance in the reply language, so the turn treats it like typed
  // text; only zh-TW and zh-CN get Chinese words, every other language gets English ones.
  if (language == "zh-TW")
    text = reject ? "暫緩" : "批准";
  else if (language == "zh-CN")
    text = reject ? "停一下" : "批准";
  else
    text = reject ? "stop" : "approve";
  // Only "en" joins with an ASCII comma: in English, approve with follow-up "skip tests" gives
  // "approve, skip tests"; every other language uses a full-width comma.
  if (!follow.empty()) text += (language == "en" ? ", " : "，") + follow;
  CopilotTurnInput input;
  input.text = text;
  input.item_id = std::move(item_id);
  input.speak_reply = speak_reply.value_or(false);
  return turn_reply(run_copilot_turn(state, input));
}

CommandReply assistant_voice_ptt_turn_cmd(AppState& state, std::vector<std::uint8_t> wav_bytes,
                                          std::optional<bool> speak_reply, std::optional<bool> dispatch_terminal) {
  // Anything shorter than 44 bytes cannot hold even a canonical WAV header, so it is rejected
  // before any recognition.
  if (wav_bytes.size() < 44) return fail("Recorded WAV audio is too short");
  const std::uint64_t cloud_session = cloud_session_count(state);  // before the token is read
  const DesktopSettings settings = settings_snapshot(state);
  auto speech = settings_for_ai_service(settings);
  if (!speech) return fail(speech.error());
  std::string transcript;
  std::string engine;
  // A local AI service ends the command here with an error; only the other services write and
  // transcribe the clip.
  if (speech->ai_service == "local") {
    return fail("On-device clock recognition requires macOS");
  } else {
    if (auto made = create_dir_all(recordings_dir()); !made) return fail("Failed creating recordings dir: " + made.error());
    // The process counter keeps two clips recorded in the same millisecond from sharing a file
    // name.
    const std::uint64_t counter = next_process_counter();
    const fs::path file =
        recordings_dir() / ("ptt_" + std::to_string(unix_time_ms()) + "_" + std::to_string(counter) + ".wav");
    const std::string_view wav(reinterpret_cast<const char*>(wav_bytes.data()), wav_bytes.size());
    if (auto written = write_whole_file(file, wav); !written) return fail("Failed writing PTT WAV: " + written.error());
    auto recognised = transcribe_audio_file(file, *speech);
    if (!recognised) return fail(recognised.error());
    store_cloud_credits_balance(state, recognised->credits_remaining, cloud_session);
    transcript = recognised->text;
    engine = recognised->engine;
  }
  // A clip with no recognised words is not a failed command: the reply is a turn result with ok
  // false, an error text and a fresh snapshot.
  if (normalize_multiline_text(transcript).empty()) {
    AssistantTurnResult empty;
    empty.ok = false;
    empty.source = engine;
    empty.snapshot = build_assistant_snapshot(state, *speech, character_store_snapshot(state));
    empty.error = "No clear speech recognized in push-to-talk clip";
    return assistant_turn_result_json(empty);
  }
  CopilotTurnInput input;
  input.text = transcript;
  // Voice turns speak their reply unless told not to, whereas typed messages stay silent by
  // default.
  input.speak_reply = speak_reply.value_or(true);
  input.dispatch_terminal = dispatch_terminal.value_or(false);
  return turn_reply(run_copilot_turn(state, input));
}

// Runs one tool on the clock over the LAN; every call is logged and announced, failed ones too.
CommandReply exec_clock_tool(AppState& state, std::string tool, nlohmann::json args) {
  const DesktopSettings settings = settings_snapshot(state);
  nlohmann::json body = {{"args", args}, {"tool", tool}};
  auto reply = clock_http_post_json(state.link, settings.clock_url, "/api/v1/tools/exec", body, 5000);
  ClockToolCall call;
  call.timestamp = local_timestamp();
  call.tool = tool;
  call.args = args;
  if (reply) {
    const nlohmann::json& answer = *reply;
    // A reply counts as failed only when it is an object whose "ok" is the boolean false:
    // {"ok":false} gives false, while {"ok":"no"} or an array gives true.
    call.ok = answer.is_object() && answer.contains("ok") && answer["ok"].is_boolean() ? answer["ok"].get<bool>() : true;
    call.summary = json_record::dump_compact(answer);
  } else {
    call.ok = false;
    call.summary = reply.message();
  }
  record_clock_tool_call(call);
  (void)state.emit("glint://tool-call", serialize_clock_tool_call(call));
  if (!reply) return fail(reply.message());
  return nlohmann::ordered_json(*reply);
}

CommandReply retranscribe_voice_clip_cmd(AppState& state, std::uint64_t seq) {
  auto record = retranscribe_voice_clip(state, seq);
  if (!record) return fail(record.error());
  return json_record::to_json(*record);
}

CommandReply resend_voice_to_terminal_cmd(AppState& state, std::uint64_t seq, std::optional<std::string> text_override) {
  auto confirmation = resend_voice_to_terminal(state, seq, text_override);
  if (!confirmation) return fail(confirmation.error());
  return nlohmann::ordered_json(*confirmation);
}

}  // namespace

void register_copilot_commands(CommandTable& table) {
  using K = CommandKind;
  // The names given to Required and Optional are the front end's argument keys, listed in the
  // order of the handler's parameters after AppState.
  add_command(table, "get_assistant_feed_cmd", K::async, with_args(get_assistant_feed_cmd));
  add_command(table, "assistant_send_message_cmd", K::usb,
              with_args(assistant_send_message_cmd, Required<std::string>{"message"}, Optional<bool>{"speakReply"},
                        Optional<bool>{"dispatchTerminal"}));
  add_command(table, "assistant_resolve_confirm_cmd", K::usb,
              with_args(assistant_resolve_confirm_cmd, Optional<std::string>{"itemId"},
                        Required<std::string>{"decision"}, Optional<std::string>{"followUp"},
                        Optional<bool>{"speakReply"}));
  add_command(table, "assistant_voice_ptt_turn_cmd", K::usb,
              with_args(assistant_voice_ptt_turn_cmd, Required<std::vector<std::uint8_t>>{"wavBytes"},
                        Optional<bool>{"speakReply"}, Optional<bool>{"dispatchTerminal"}));
  add_command(table, "exec_clock_tool", K::async,
              with_args(exec_clock_tool, Required<std::string>{"tool"}, Required<nlohmann::json>{"args"}));
  add_command(table, "retranscribe_voice_clip", K::async,
              with_args(retranscribe_voice_clip_cmd, Required<std::uint64_t>{"seq"}));
  add_command(table, "resend_voice_to_terminal", K::async,
              with_args(resend_voice_to_terminal_cmd, Required<std::uint64_t>{"seq"},
                        Optional<std::string>{"textOverride"}));
}

void install_copilot_hooks(SubsystemHooks& hooks) {
  hooks.tick.merge_hook_events = [](AppState& state, TickContext& tick) { merge_hook_events(state, tick); };
  hooks.tick.sync_clock_task_list = [](AppState& state, TickContext& tick) { push_clock_task_list(state, tick); };
  // The digest (step 18) and the announcements (step 19) run back to back in one hook: the digest
  // tells the announcements whether it speaks the confirmation's summary itself.
  hooks.tick.announcements = [](AppState& state, TickContext& tick) {
    // Confirmations already settled in this snapshot are closed before a new digest is considered.
    close_settled_confirmations(state, tick.snapshot);
    const bool digest_speaks = trigger_copilot_digest(state, tick.settings, tick.cloud_session,
                                                      character_store_snapshot(state), tick.snapshot);
    // When the tick's hook_events holds no vector of HookTaskEvent, the announcements get an empty
    // list instead.
    const auto* drained = std::any_cast<std::vector<HookTaskEvent>>(&tick.hook_events);
    announce_clock_events(state, tick.settings, tick.marks, drained ? *drained : std::vector<HookTaskEvent>{},
                          digest_speaks);
  };
  hooks.tick.voice_clips = [](AppState& state, TickContext& tick) {
    // A new voice clip and a partner clip are handled independently, so both can start in one
    // tick.
    if (tick.marks.new_voice_clip)
      process_voice_clip(state, tick.settings, tick.cloud_session, tick.snapshot, *tick.marks.new_voice_clip);
    if (tick.marks.partner_clip) start_partner_turn(state, *tick.marks.partner_clip);
  };
  hooks.tick.send_decision = [](AppState& state, TickContext& tick) {
    deliver_send_decision(state, tick.settings, tick.snapshot);
  };
}

}  // namespace kh
