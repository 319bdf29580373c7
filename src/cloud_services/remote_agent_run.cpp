// One remote-agent run: the checks, the long exchange with the cloud, and the delivery of the
// reply to the desktop speaker, the clock and the front end.
#include <fmt/core.h>

#include <algorithm>

#include "state/app_state.h"
#include "audio/toolkit.h"
#include "cloud/conventions.h"
#include "cloud_services/remote_agent.h"
#include "cloud_services/studio_proxy.h"
#include "core/json_limits.h"
#include "core/language.h"
#include "core/text.h"
#include "device_config/device_config_store.h"
#include "link/transport.h"
#include "speech/host_playback.h"
#include "core/json_record.h"

namespace kh {

namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// The four failure messages shown to the user, in one language. The pointers refer to string
// literals, so they stay valid after run_texts returns by value.
struct RunTexts {
  const char* not_signed_in;
  const char* missing_prompt;
  const char* expired;
  const char* no_credits;
};

// Picks the texts by the normalized app language. Only zh-CN and zh-TW have their own texts; any
// other value, including an empty or unknown one, gets the English texts.
RunTexts run_texts(const std::string& language) {
  std::string lang = normalize_app_language(language);
  if (lang == "zh-CN")
    return {"尚未登录 Kalvory 云端账号，请先登录后再启动远程 Agent", "请先输入任务指令或传话内容",
            "Kalvory 云端凭证已失效 (401)，请重新登录",
            "云端积分不足 (402)，请前往「☁️ 云端与积分」兑换或获取积分"};
  if (lang == "zh-TW")
    return {"尚未登入 Kalvory 雲端帳號，請先登入後再啟動遠端 Agent", "請先輸入任務指令或傳話內容",
            "Kalvory 雲端憑證已失效 (401)，請重新登入",
            "雲端積分不足 (402)，請前往「☁️ 雲端與積分」兌換或取得積分"};
  return {"Kalvory Cloud account is not signed in. Please sign in first.", "Please enter a prompt or message first.",
          "Kalvory Cloud session expired (401). Please sign in again.",
          "Insufficient Kalvory Cloud credits (402). Please redeem credits in Cloud & Credits."};
}

// An absent value, or one that is empty after trim, yields the fallback; anything else comes back
// trimmed. For example, std::nullopt gives the fallback and " zh-TW " gives "zh-TW".
std::string trimmed_or(const std::optional<std::string>& value, const char* fallback) {
  std::string text = value ? trim(*value) : std::string();
  return text.empty() ? fallback : text;
}

// The match is exact and case-sensitive, so "WAV", "mp3" or an empty format are all labelled
// audio/mpeg.
const char* media_type_of(const std::string& format) {
  if (format == "wav") return "audio/wav";
  if (format == "ogg") return "audio/ogg";
  return "audio/mpeg";
}

void push_first_clip(const RemoteAgentAudioClip& clip, const DesktopSettings& settings, const ClockClipPush& push_clip) {
  // One sample more than the largest WAV the clock takes tells a clip too long without decoding
  // all of it.
  constexpr std::size_t kJustTooLong = (kRemoteAgentClockWavLimit - 44) / 2 + 1;
  // A standard PCM WAV header is 44 bytes and each 16-bit sample is 2 bytes. If the limit were
  // 1044 bytes, 500 samples would fit and the cap would be 501. A decode that reaches the cap is
  // one sample over, so the size check below drops it.
  auto wav = decode_audio_to_wav16k(clip.bytes, media_type_of(clip.format), kJustTooLong);
  // A failed decode, an oversized clip or a failed encode each end the push silently; the run's
  // result does not change.
  if (!wav || wav->size() > kRemoteAgentClockWavLimit) return;
  auto adpcm = encode_wav_to_adpcm(*wav);
  if (!adpcm) return;
  if (push_clip) push_clip(settings, *adpcm);
}

}  // namespace

// Mode and prompt are sent trimmed, and the three optional fields fall back to fixed defaults. A
// voice is sent only when it is non-blank and not "auto" in any letter case: voice_a " Auto " is
// left out, while "en-US-GuyNeural" is included.
Json remote_agent_request_body(const RemoteAgentRequest& request) {
  Json body{{"mode", trim(request.mode)},
            {"prompt", trim(request.prompt)},
            {"target_device_id", trimmed_or(request.target_device_id, "desktop-companion")},
            {"target_lang", trimmed_or(request.target_lang, "en-US")},
            {"audio_output_mode", trimmed_or(request.audio_output_mode, "both")}};
  auto voice = [&](const char* key, const std::optional<std::string>& value) {
    std::string text = value ? trim(*value) : std::string();
    if (!text.empty() && ascii_lower(text) != "auto") body[key] = text;
  };
  voice("voice_a", request.voice_a);
  voice("voice_b", request.voice_b);
  return body;
}

Result<RemoteAgentRunResult> run_cloud_remote_agent(AppState& state, const RemoteAgentRequest& request,
                                                    const ClockClipPush& push_clip) {
  // The count is later passed to store_cloud_credits_balance together with the balance, tying that
  // balance to the session whose token this run uses.
  const std::uint64_t cloud_session = cloud_session_count(state);  // before the token is read
  // Settings and the glint state are local copies read once, so changes made during the long
  // request are not seen by this run.
  DesktopSettings settings = state.settings.read_or(default_desktop_settings());
  GlintState snapshot = state.glint_state.read_or(GlintState{});
  RunTexts texts = run_texts(settings.language);
  std::string token = trim(settings.cloud_api_token);
  // Sign-in is checked first, so a signed-out user with an empty prompt sees the sign-in text. The
  // missing-mode text is not translated.
  if (token.empty()) return fail(texts.not_signed_in);
  if (trim(request.mode).empty()) return fail("Missing remote agent mode");
  if (trim(request.prompt).empty()) return fail(texts.missing_prompt);

  Json body = remote_agent_request_body(request);
  HttpClientConfig client;
  client.connect_timeout = kRemoteAgentTimeout;
  client.total_timeout = kRemoteAgentTimeout;
  HttpRequest http;
  http.method = "POST";
  http.url = normalize_cloud_base_url(settings.cloud_base_url) + "/api/v1/remote-agent/run";
  http.headers = {{"Authorization", cloud_bearer(token)}, {"Content-Type", "application/json"}};
  http.body = json_record::dump_compact(body);
  // The reply can carry audio clips, so it is read under the larger audio reply limit.
  auto sent = cloud_send(client, http, kCloudAudioReplyLimit);
  HttpResponse response;
  // An error with status 0 means no HTTP status arrived. An error with a status keeps only that
  // status, so the header and body read below are empty.
  if (auto* error = std::get_if<HttpError>(&sent)) {
    if (error->kind == HttpFailure::body_too_large) return fail(error->message);
    if (error->status == 0) return fail(fmt::format("Remote agent request failed: {}", error->message));
    response.status = error->status;  // the body could not be read: it counts as empty
  } else {
    response = std::get<HttpResponse>(std::move(sent));
  }
  auto header_balance = credit_header_value(response.header("x-credits-remaining"));
  std::string text = cloud_body_text(response);
  auto status = static_cast<std::uint16_t>(response.status);
  // 402 and 401 are checked before success() so they get the localized texts; every other
  // non-success status gets cloud_error_text.
  if (status == 402) return fail(texts.no_credits);
  if (status == 401) return fail(texts.expired);
  if (!response.success()) return fail(cloud_error_text(status, text));
  Json reply;
  try {
    reply = parse_outside_json(text);
  } catch (const Json::exception& e) {
    return fail(fmt::format("Failed parsing remote-agent response JSON: {}", e.what()));
  }
  // A reply with "ok": false fails even under a 2xx status; a missing or non-boolean "ok" is
  // accepted.
  if (reply.is_object() && reply.contains("ok") && reply["ok"].is_boolean() && !reply["ok"].get<bool>())
    return fail(cloud_error_text(status, text));
  // The mode is read from the request body, so it is the trimmed or defaulted value ("both" when
  // none was sent), not the raw request field.
  std::string output_mode = body["audio_output_mode"].get<std::string>();
  RemoteAgentRunResult result = normalize_remote_agent_reply(trim(request.mode), body["target_device_id"].get<std::string>(),
                                                             output_mode, reply, header_balance);

  // From here on the run cannot fail: each delivery step only skips itself.
  store_cloud_credits_balance(state, result.credits_remaining, cloud_session);
  DeviceConfigV1 config = device_config_snapshot(state);
  // Mute forces 0; otherwise the volume is capped at 100. For example, volume_pct 130 gives 100
  // and a host gain of 1.0, and 40 gives 0.4.
  int volume = config.audio.muted ? 0 : std::min<int>(config.audio.volume_pct, 100);
  std::optional<RemoteAgentAudioClip> first_clip;
  if (!result.audio_clips.empty()) first_clip = result.audio_clips.front();

  // The match is case-insensitive. In "silent" mode has_audio and audio_segments_queued keep
  // whatever normalize_remote_agent_reply set. Any other mode with clips stops earlier host
  // playback first, even at volume 0, then queues every clip on the host. A non-silent mode
  // without clips clears both fields.
  std::string mode_lower = ascii_lower(output_mode);
  if (mode_lower != "silent" && !result.audio_clips.empty()) {
    stop_host_playback();
    if (volume > 0) {
      std::vector<QueuedClip> queue;
      for (const auto& clip : result.audio_clips) queue.push_back({clip.bytes, clip.format});
      result.audio_segments_queued = queue.size();
      result.has_audio = true;
      play_clip_queue_on_host(std::move(queue), static_cast<float>(volume) / 100.0f);
    } else {
      result.audio_segments_queued = 0;
      result.has_audio = false;
    }
  } else if (mode_lower != "silent") {
    result.has_audio = false;
    result.audio_segments_queued = 0;
  }

  // Connection is judged from the snapshot taken before the request. When the clock is not
  // connected, the notify, the clip push and the rich card are all skipped.
  if (!snapshot.connected) return result;
  // The summary is preferred; report_text is used only when the summary is blank.
  std::string delivery = !trim(result.summary).empty() ? result.summary : result.report_text;
  // For example, mode "translate" with delivery "Hello   world" gives "[translate] Hello world",
  // collapsed and cut to 108. A blank delivery gives "[Remote Agent] translate".
  std::string line = !trim(delivery).empty()
                         ? collapse_whitespace_truncate(fmt::format("[{}] {}", result.mode, delivery), 108)
                         : fmt::format("[Remote Agent] {}", result.mode);
  auto notified = dispatch_mcp_command(state.link, Json{{"action", "notify"}, {"message", line}}, settings.clock_url,
                                       settings.transport_mode, settings.preferred_usb_port);
  // When dispatch returns no value, pushed_to_clock and clock_push_detail keep the values set by
  // normalize_remote_agent_reply.
  if (notified) {
    result.pushed_to_clock = notified->ok;
    result.clock_push_detail = notified->via;
  }

  // The clip push depends on the clock's own mute and quiet state, not the host volume, and it
  // runs whether or not the notify succeeded.
  if ((mode_lower == "clock_speaker" || mode_lower == "both") && !snapshot.muted && !snapshot.dark_quiet_mode &&
      first_clip)
    push_first_clip(*first_clip, settings, push_clip);

  // The emit result is discarded. ordered_json keeps the card's keys in the order written.
  if (settings.auto_rich_card_on_reply && !trim(delivery).empty()) {
    OJson card{{"agent", fmt::format("Remote \u00B7 {}", result.mode)},
               {"repo", "kalvory-cloud"},
               {"summary", collapse_whitespace_truncate(delivery, 140)},
               {"risk_level", "LOW"}};
    (void)state.emit("glint://rich-card-trigger", card);
  }
  return result;
}

}  // namespace kh
