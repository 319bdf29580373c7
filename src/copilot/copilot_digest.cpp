/*
 * Turns the clock's state into a short written and spoken digest of what a coding agent is doing.
 * digest_job_for picks a session and decides whether a digest is due, remember_digest_key lets
 * each moment through once, and trigger_copilot_digest starts run_copilot_digest in the
 * background. That task asks the chat model for JSON, falls back to a fixed template, pushes the
 * result to the assistant feed and, for a confirmation, speaks the question on the clock or the
 * computer.
 */
#include "copilot/copilot_digest.h"

#include "state/app_state.h"
#include "state/shared_stores.h"
#include "audio/toolkit.h"
#include "clock_voice/scene_helpers.h"
#include "clock_voice/speech_push.h"
#include "copilot/assistant_feed.h"
#include "copilot/copilot_turn.h"
#include "chat/text_rules.h"
#include "core/json_limits.h"
#include "core/language.h"
#include "core/text.h"
#include "device_config/device_config_store.h"
#include "device_config/normalizer.h"
#include "speech/host_playback.h"
#include "speech/speakable_text.h"
#include "speech/synthesis.h"

namespace kh {

namespace {

bool confirm_event(const std::string& event) { return event == "PermissionRequest" || event == "ConfirmRequest"; }

// Cuts to the first n code points rather than bytes, so a multibyte character is never split; a
// byte that does not decode counts as one. "héllo" with n = 2 gives "hé", three bytes.
std::string first_chars(const std::string& text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < text.size(); ++k) {
    char32_t cp = 0;
    std::size_t len = decode_valid_utf8_char(text, i, cp);
    i += len == 0 ? 1 : len;
  }
  return text.substr(0, i);
}

}  // namespace

std::optional<DigestJob> digest_job_for(const GlintState& snapshot, const DesktopSettings& settings,
                                        const DeviceConfigV1& config, const CharacterStore& store) {
  // No digest on parley-clock firmware, in broadcast partner mode, or while the partner dialogue
  // is waiting, replying or listening.
  if (snapshot.fw_variant == "parley-clock" || config.audio.partner_mode == "broadcast") return std::nullopt;
  const std::string& partner = snapshot.partner_dialogue_state;
  if (partner == "WAITING" || partner == "REPLYING" || partner == "LISTENING") return std::nullopt;

  const GlintSession* row = nullptr;
  // The first session asking for permission or confirmation is described; otherwise the active
  // one, or the first when the index is out of range. With no sessions row stays null and the
  // defaults below apply.
  for (const auto& s : snapshot.sessions)
    if (s.awaiting_permission || confirm_event(s.event)) {
      row = &s;
      break;
    }
  if (row == nullptr && !snapshot.sessions.empty())
    row = snapshot.active_index < snapshot.sessions.size() ? &snapshot.sessions[snapshot.active_index]
                                                           : &snapshot.sessions.front();

  DigestJob job;
  job.agent = row ? trim(row->agent) : "";
  if (job.agent.empty()) job.agent = "Coding AI";
  const CharacterProfile speaker = character_for_agent(store, job.agent);
  // Only a character with the ai_summary_confirm skill digests, so an agent mapped to a character
  // without it gets none.
  if (!string_list_contains(speaker.skills, "ai_summary_confirm")) return std::nullopt;

  const std::string risk = row ? ascii_upper(row->risk_level) : "";
  // A pending confirmation on the clock, a permission or confirm event, or HIGH or CRITICAL risk
  // in any case each make this a confirmation.
  job.needs_confirmation = snapshot.confirm_pending ||
                           (row && (row->awaiting_permission || confirm_event(row->event) || risk == "HIGH" ||
                                    risk == "CRITICAL"));
  job.summary = row && !row->summary.empty() ? trim(row->summary) : trim(snapshot.notification_msg);
  job.detail = row && !row->detail.empty() ? trim(row->detail) : trim(snapshot.detail);
  job.is_stop = row && ascii_lower(row->event) == "stop";

  bool long_enough = false;
  // Lengths count code points and matter only with preliminary summaries on: a 120-character
  // detail is long enough, a 70-character summary with short detail and message is not.
  if (settings.auto_summarize_preliminary)
    long_enough = count_utf8_chars(job.detail) >= 110 || count_utf8_chars(job.summary) >= 80 ||
                  count_utf8_chars(trim(snapshot.notification_msg)) >= 60;
  bool due = job.needs_confirmation;
  // A confirmation is always due; a stop is due with any summary or detail; any other event only
  // when long enough.
  if (!due) due = job.is_stop ? (!job.summary.empty() || !job.detail.empty() || long_enough) : long_enough;
  if (!due) return std::nullopt;

  job.session_id = row ? row->session_id : "default";
  job.event = row && !row->event.empty() ? row->event : job.needs_confirmation ? "ConfirmRequest" : "Output";
  job.repo = row && !trim(row->repo).empty() ? trim(row->repo) : "workspace";
  job.tool = row ? trim(row->tool) : "";
  job.command = row ? trim(row->command) : "";
  job.risk_level = row && !trim(row->risk_level).empty() ? trim(row->risk_level) : "LOW";
  job.content_seq = row ? row->content_seq : 0;
  job.updated_at_s = row ? row->updated_at_s : 0;
  job.quiet = snapshot.muted || snapshot.dark_quiet_mode;
  // A change of event, confirmation state, update time, content sequence, notification sequence or
  // the first 64 characters of the text makes a new key, such as "s1:Stop:false:120:3:7:tests
  // pass||".
  const std::string fingerprint = first_chars(job.summary + "|" + job.detail + "|" + job.command, 64);
  job.key = job.session_id + ":" + job.event + ":" + (job.needs_confirmation ? "true" : "false") + ":" +
            std::to_string(job.updated_at_s) + ":" + std::to_string(job.content_seq) + ":" +
            std::to_string(snapshot.notification_seq) + ":" + fingerprint;

  if (config.audio.partner_mode == "interactive" && config.audio.partner_important_only && !job.needs_confirmation)
    return std::nullopt;
  return job;
}

bool remember_digest_key(AppState& state, const std::string& key) {
  bool fresh = false;
  assistant_state(state).digests.write([&](DigestMemory& memory) {
    // A key already seen returns false and keeps its place; a new one first evicts the oldest, so
    // the set and the queue hold the same keys, at most kDigestMemoryLimit.
    if (memory.digest_key_set.contains(key)) return;
    while (memory.recent_digest_keys.size() >= kDigestMemoryLimit) {
      memory.digest_key_set.erase(memory.recent_digest_keys.front());
      memory.recent_digest_keys.pop_front();
    }
    memory.recent_digest_keys.push_back(key);
    memory.digest_key_set.insert(key);
    fresh = true;
  });
  return fresh;
}

bool confirm_summary_speakable(const DesktopSettings& settings, const DeviceConfigV1& config, bool quiet) {
  // Spoken only when the user wants it, the clock is neither quiet nor muted, its sound mode is
  // not mechanical and its confirm scene is content.
  return settings.auto_speak_confirm_summary && !quiet && !config.audio.muted &&
         normalize_sound_mode(config.audio.sound_mode) != "mechanical" &&
         normalize_scene_mode(config.audio.on_confirm_mode, "content") == "content";
}

bool trigger_copilot_digest(AppState& state, const DesktopSettings& settings, std::uint64_t cloud_session,
                            const CharacterStore& store, const GlintState& snapshot) {
  const DeviceConfigV1 config = device_config_snapshot(state);
  auto job = digest_job_for(snapshot, settings, config, store);
  // A job whose key is already remembered starts nothing and returns false, so each moment is
  // digested once.
  if (!job || !remember_digest_key(state, job->key)) return false;
  const bool speaks = job->needs_confirmation && confirm_summary_speakable(settings, config, job->quiet);
  // The task holds only a weak pointer and copies of its inputs, so it does nothing if the
  // application state is gone when it runs.
  std::weak_ptr<AppState> weak = state.weak_from_this();
  spawn_task(state, [weak, settings, cloud_session, store, snapshot, job = *job] {
    if (auto held = weak.lock()) run_copilot_digest(*held, settings, cloud_session, store, snapshot, job);
  });
  return speaks;
}

DigestResult offline_digest_template(const std::string& language, const std::string& nickname, const DigestJob& job) {
  const std::string name = trim(nickname).empty() ? "Kalvory" : trim(nickname);
  std::string what;
  // The headline is the first non-empty of summary, detail, command and event, cut to 96
  // characters; the question's step prefers the command (72), then the tool, then the headline
  // (48).
  for (const std::string* t : {&job.summary, &job.detail, &job.command, &job.event})
    if (!t->empty()) {
      what = *t;
      break;
    }
  what = truncate_with_ellipsis(what, 96);
  const std::string step = !job.command.empty() ? truncate_with_ellipsis(job.command, 72)
                           : !job.tool.empty()  ? job.tool
                                                : truncate_with_ellipsis(what, 48);
  const char* confirm;
  const char* finished;
  const char* output;
  const char* question;
  if (language == "zh-TW") {
    confirm = "{} 幫你盯着看：{} 在 {} 跑到了關鍵步驟（{}）。";
    finished = "{} 向你彙報：{} 剛完成這輪在 {} 的工作——{}。";
    output = "{} 先幫你划重點：{} 在 {} 有新進展——{}。";
    question = "需要你確認是否放行「{}」，你可以直接說「批准」或告訴我怎麼改。";
  } else if (language == "zh-CN") {
    confirm = "{} 帮你盯着看：{} 在 {} 推进到了关键步骤（{}）。";
    finished = "{} 来汇报啦：{} 刚完成这一步在 {} 的工作——{}。";
    output = "{} 先帮你划重点：{} 在 {} 有新输出——{}。";
    question = "需要你确认是否放行「{}」，可以直接点批准或口头告诉我怎么改。";
  } else {
    confirm = "{} checking in: {} paused at an important step in {} ({}).";
    finished = "{} update: {} just wrapped up in {} \u2014 {}.";
    output = "{} quick digest: {} shared new progress in {} \u2014 {}.";
    question = "Needs your OK to run \"{}\" \u2014 tap Approve or tell me how to adjust.";
  }
  DigestResult result;
  // Confirmation wins over stop. Placeholders take name, agent, repo and headline in that order.
  const char* row = job.needs_confirmation ? confirm : job.is_stop ? finished : output;
  result.what_happened = fill_placeholders(row, {name, job.agent, job.repo, what});
  if (job.needs_confirmation) result.question = fill_placeholders(question, {step});
  result.source = "offline-template";
  return result;
}

DigestResult digest_from_reply(const std::string& reply, const std::string& source, const std::string& language,
                               const std::string& nickname, const DigestJob& job) {
  const std::string trimmed = trim(reply);
  if (trimmed.empty()) return offline_digest_template(language, nickname, job);
  std::string json_text = trimmed;
  // A fenced reply loses "```json" (7 characters) and the closing "```" (3): "```json{"a":1}```"
  // has 17 characters and keeps substr(7, 7), the object.
  if (trimmed.size() >= 10 && trimmed.starts_with("```json") && trimmed.ends_with("```"))
    json_text = trim(std::string_view(trimmed).substr(7, trimmed.size() - 10));
  const std::optional<std::string> template_question =
      job.needs_confirmation ? offline_digest_template(language, nickname, job).question : std::nullopt;
  DigestResult result;
  result.source = source;
  auto doc = parse_outside_json(json_text, nullptr, false);
  if (doc.is_object() && doc.contains("what_happened") && doc["what_happened"].is_string() &&
      !trim(doc["what_happened"].get<std::string>()).empty()) {
    result.what_happened = trim(doc["what_happened"].get<std::string>());
    auto question = doc.find("needs_confirmation");
    if (question != doc.end() && question->is_string() && !trim(question->get<std::string>()).empty())
      result.question = trim(question->get<std::string>());
    else
      result.question = template_question;
  } else {
    // A reply that is not an object with a non-blank what_happened string is shown as plain text,
    // cut to 240 characters.
    result.what_happened = truncate_with_ellipsis(trimmed, 240);
    result.question = template_question;
  }
  return result;
}

void run_copilot_digest(AppState& state, const DesktopSettings& settings, std::uint64_t cloud_session,
                        const CharacterStore& store, const GlintState& snapshot, const DigestJob& job) {
  const CharacterProfile speaker = character_for_agent(store, job.agent);
  const std::string language = reply_language(settings);
  const std::string system_prompt =
      speaker.system_prompt + "\n" + persona_tone_instruction(speaker.id) +
      "\n\nRespond in 1-2 short conversational sentences (" + language +
      "). Return JSON with keys \"what_happened\" and \"needs_confirmation\" (string or null).";
  // Every text here comes from an agent's hook or the clock: each stays on its one line, so that
  // none can forge another line ("Needs confirmation: false").
  const std::string user_message =
      "Agent: " + one_line(job.agent) + "\nRepo: " + one_line(job.repo) + "\nEvent: " + one_line(job.event) +
      "\nTool: " + one_line(job.tool) + "\nCommand: " + one_line(job.command) +
      "\nNeeds confirmation: " + (job.needs_confirmation ? "true" : "false") +
      "\nSummary: " + one_line(truncate_with_ellipsis(job.summary, 240)) + "\nDetail:\n" +
      one_line(truncate_with_ellipsis(job.detail, 600));
  auto answer = copilot_chat_reply(settings, speaker, language, system_prompt, user_message);
  // A failed chat call falls back to the offline template, and only a successful one updates the
  // credit balance.
  DigestResult digest = answer ? digest_from_reply(answer->text, answer->source, language, speaker.nickname, job)
                               : offline_digest_template(language, speaker.nickname, job);
  if (answer) store_cloud_credits_balance(state, answer->credits_remaining, cloud_session);

  AssistantFeedItem item;
  item.id = next_feed_id("digest");
  item.role = "digest";
  // An item with a question is an open confirm prompt; one without is resolved at once as a
  // preliminary digest.
  item.kind = digest.question ? "confirm_prompt" : "preliminary_digest";
  item.avatar_id = speaker.id;
  item.persona_name = speaker.nickname;
  item.agent = job.agent;
  item.repo = job.repo;
  item.session_id = job.session_id;
  item.what_happened = digest.what_happened;
  item.needs_confirmation = digest.question;
  item.text = digest.question ? digest.what_happened + " " + *digest.question : digest.what_happened;
  item.source = digest.source;
  item.resolved = !digest.question;
  item.created_at = local_timestamp();
  item.timestamp_ms = unix_time_ms();
  push_feed_item(state, item);
  emit_assistant_digest(state, item, build_assistant_snapshot(state, settings, store));

  const DeviceConfigV1 config = device_config_snapshot(state);
  // The config is read again, so muting while the model answered still silences the question; only
  // the question is spoken.
  if (!digest.question || !confirm_summary_speakable(settings, config, job.quiet)) return;
  // Cleaned text is cut to 220, then 120 characters; if cleaning leaves nothing, the raw question
  // is used.
  std::string spoken = make_speakable_text(*digest.question, 220);
  if (spoken.empty()) spoken = *digest.question;
  spoken = truncate_with_ellipsis(spoken, 120);
  // The partner address leads, joined by a full-width comma for Chinese app languages.
  if (!store.partner_address.empty())
    spoken = store.partner_address + (normalize_app_language(settings.language).starts_with("zh") ? "，" : ", ") + spoken;
  const DesktopSettings voice = voice_request_for_agent(settings, store, job.agent, snapshot.avatar_id);
  auto audio = synthesize_tts(spoken, voice, config, std::nullopt);
  if (!audio) return;
  store_cloud_credits_balance(state, audio->credits, cloud_session);
  // The clock plays it when connected and ready for audio; a failed encoding, a failed push or a
  // reply without ok falls through to the computer.
  if (snapshot.connected && snapshot.audio_ready) {
    if (auto adpcm = encode_wav_to_adpcm(audio->wav)) {
      auto pushed = push_adpcm_to_clock(std::chrono::steady_clock::now(), state.link, settings.clock_url,
                                        settings.transport_mode, settings.preferred_usb_port, *adpcm);
      if (pushed && pushed->ok) return;
    }
  }
  // The clock cannot say it: the computer's speaker does.
  (void)play_wav_bytes_on_host(audio->wav, config.audio.muted ? 0 : std::min<std::uint8_t>(config.audio.volume_pct, 100));
}

}  // namespace kh
