/*
 * Turns text into a clock WAV by one of three routes. synthesize_tts starts from the device audio
 * configuration: a cloned or cloud human voice becomes a "kalvory_cloud" request for
 * synthesize_with_provider, and anything else picks a system voice and runs it directly.
 * synthesize_with_provider dispatches on tts_mode to the cloud, to a private OpenAI-compatible
 * call or to the system voice, and retries a failed cloud call with the system voice when settings
 * allow. Every route returns a WAV rebuilt at kClockSampleRate plus a label naming the route and
 * voice. Only the cloud route carries credits and traces its stage timings.
 */
#include "speech/synthesis.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "audio/toolkit.h"
#include "cloud/conventions.h"
#include "core/language.h"
#include "core/settings.h"
#include "core/text.h"
#include "device_config/config_mirror.h"
#include "state/device_config.h"
#include "device_config/normalizer.h"
#include "net/http_client.h"
#include "net/http_reason.h"
#include "speech/speech_http.h"
#include "speech/voice_timing.h"
#include "core/json_record.h"

namespace kh {

namespace {

using Clock = std::chrono::steady_clock;

long ms_since(Clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Header text made only of visible ASCII and tabs; anything else reads as absent.
std::optional<std::string> readable_header(const HttpResponse& reply, const std::string& name) {
  auto value = reply.header(name);
  if (!value) return std::nullopt;
  // Any control byte other than tab, DEL, or any byte of 0x80 and above makes the whole header
  // count as absent. A header holding UTF-8 text therefore yields nothing rather than a partial
  // value.
  for (unsigned char c : *value)
    if (!(c == '\t' || (c >= 0x20 && c < 0x7F))) return std::nullopt;
  return value;
}

// A signed 64-bit decimal with an optional sign, digits only, no overflow.
std::optional<std::int64_t> strict_i64(const std::string& text) {
  std::string_view t = text;
  // from_chars accepts no leading '+', so it is stripped here, and a '-' after it is refused
  // ("+-5"), as is a lone "-". Examples: "+42" gives 42, "12a" gives nothing because it is not
  // fully consumed, and a 20-digit number gives nothing because it is out of range.
  bool plus = false;
  if (!t.empty() && t[0] == '+') {
    plus = true;
    t.remove_prefix(1);
  }
  if (t.empty() || (t[0] == '-' && (plus || t.size() == 1))) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  if (t[0] == '-' ? !std::all_of(t.begin() + 1, t.end(), [](char c) { return c >= '0' && c <= '9'; }) : false)
    return std::nullopt;
  return value;
}

Result<TtsAudio> openai_speech(const std::string& text, const DesktopSettings& r) {
  nlohmann::ordered_json body;
  body["model"] = trim(r.openai_tts_model).empty() ? "tts-1" : trim(r.openai_tts_model);
  body["input"] = text;
  body["voice"] = trim(r.openai_tts_voice).empty() ? "alloy" : trim(r.openai_tts_voice);
  body["response_format"] = "wav";
  HttpRequest request;
  request.method = "POST";
  request.url = openai_api_url(r.openai_tts_base_url, "/audio/speech");
  request.headers = {{"Authorization", "Bearer " + trim(r.openai_tts_api_key)}, {"Content-Type", "application/json"}};
  request.body = json_record::dump_compact(body);
  request.max_body_bytes = kSpeechAudioReplyLimit;
  HttpClientConfig client;
  // 20 s bounds both the connection and the whole exchange, and the reply is capped at
  // kSpeechAudioReplyLimit.
  client.connect_timeout = client.total_timeout = std::chrono::seconds(20);
  auto sent = http_send(client, request);
  if (auto* error = std::get_if<HttpError>(&sent)) return fail("OpenAI TTS request failed: " + error->message);
  const auto& reply = std::get<HttpResponse>(sent);
  if (!reply.success())
    return fail(fmt::format("OpenAI TTS HTTP {}: {}", http_status_line_text(reply.status), to_valid_utf8(reply.body)));
  auto clip = parse_wav(reply.body);
  if (!clip) return Error{clip.error()};
  // The clip is resampled to 16 kHz whatever rate the service returned. The label uses the stored
  // voice setting untrimmed, even when "alloy" was the default sent.
  return TtsAudio{build_wav(kClockSampleRate, resample_to_16k(clip->sample_rate, clip->samples)), "openai:" + r.openai_tts_voice,
                  std::nullopt};
}

}  // namespace

std::string cloud_tts_language(std::string_view voice_id, std::string_view fallback) {
  const std::string id = trim(voice_id);
  // The prefix checks are case-sensitive. "zh-HK-A" and "zh-Hant-x" give "zh-TW", "zh-SG-A" gives
  // "zh-CN", and "en-US-A" gives "en". "auto" or "ZH-tw-A" give the fallback.
  auto begins = [&](std::string_view prefix) { return id.size() > 4 && id.starts_with(prefix); };
  if (begins("zh-TW") || begins("zh-HK") || (id.size() >= 7 && id.starts_with("zh-Hant"))) return "zh-TW";
  if (begins("zh-CN") || begins("zh-SG") || (id.size() >= 7 && id.starts_with("zh-Hans"))) return "zh-CN";
  if (id.size() >= 3 && id.starts_with("en-")) return "en";
  return std::string(fallback);
}

Result<CloudTtsAudio> synthesize_cloud_tts(const std::string& text, const DesktopSettings& r,
                                           const std::optional<std::string>& language) {
  const std::string token = trim(r.cloud_api_token);
  // A blank token means the user is not signed in, and the localised error is returned before any
  // request is made.
  if (token.empty()) return fail(cloud_speech_error_text(r.language, "not_logged_in_tts"));
  // An explicit language is sent as given. Otherwise the text's script decides, and the voice id's
  // locale, or else the UI language, settles Han text that has no clear vote.
  const std::string lang =
      language ? *language : detect_speech_locale(text, cloud_tts_language(r.cloud_tts_voice, r.language));
  const std::string voice = trim(r.cloud_tts_voice).empty() ? "auto" : trim(r.cloud_tts_voice);
  nlohmann::ordered_json body;
  body["text"] = text;
  body["voice"] = voice;
  body["language"] = lang;
  body["format"] = "mp3";
  const std::string provider_id = trim(r.cloud_tts_provider);
  // provider_id is left out when it is blank or "auto" in any case.
  if (!provider_id.empty() && ascii_lower(provider_id) != "auto") body["provider_id"] = provider_id;
  HttpRequest request;
  request.method = "POST";
  request.url = normalize_cloud_base_url(r.cloud_base_url) + "/api/v1/cloud/tts";
  request.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  request.body = json_record::dump_compact(body);
  request.max_body_bytes = kSpeechAudioReplyLimit;
  HttpClientConfig client;
  client.connect_timeout = client.total_timeout = std::chrono::seconds(25);

  const auto start = Clock::now();
  // cloud_send receives its own limit, kCloudAudioReplyLimit, in addition to max_body_bytes on the
  // request. An oversize reply keeps its own message, without the prefix.
  auto sent = cloud_send(client, request, kCloudAudioReplyLimit);
  if (auto* error = std::get_if<HttpError>(&sent)) {
    trace_voice_stage("cloud_request_failed", fmt::format("ms={}", ms_since(start)));
    if (error->kind == HttpFailure::body_too_large) return fail(error->message);
    return fail("Kalvory Cloud TTS request failed: " + error->message);
  }
  const auto& reply = std::get<HttpResponse>(sent);
  trace_voice_stage("cloud_headers", fmt::format("ms={} status={}", ms_since(start), reply.status));
  const auto headers_at = Clock::now();
  CloudTtsAudio out;
  // Provider and credits are read before the status check but reach the caller only on success. A
  // credits header that is not a strict integer leaves credits empty.
  out.provider = readable_header(reply, "x-provider").value_or("");
  if (auto credits = readable_header(reply, "x-credits-remaining")) out.audio.credits = strict_i64(trim(*credits));
  // A missing or unreadable content-type is taken as MP3, the format asked for.
  const std::string content_type = readable_header(reply, "content-type").value_or("audio/mpeg");

  if (reply.status == 401) return fail(cloud_speech_error_text(r.language, "auth_401"));
  if (reply.status == 402) return fail(cloud_speech_error_text(r.language, "credits_402_tts"));
  if (!reply.success())
    return fail("Kalvory Cloud TTS failed (" + cloud_error_text(static_cast<std::uint16_t>(reply.status), reply.body) + ")");
  trace_voice_stage("cloud_body_complete",
                    fmt::format("body_ms={} request_ms={} bytes={}", ms_since(headers_at), ms_since(start), reply.body.size()));
  // An empty body is refused before decoding. Label example: voice "auto" with language "zh-CN"
  // gives "kalvory_cloud:auto (zh-CN)".
  if (reply.body.empty()) return fail("Kalvory Cloud TTS returned empty audio");
  const auto decode_start = Clock::now();
  auto wav = decode_audio_to_wav16k(reply.body, content_type);
  if (!wav) return Error{wav.error()};
  trace_voice_stage("cloud_transcoded", fmt::format("ms={} bytes={}", ms_since(decode_start), wav->size()));
  out.audio.wav = std::move(*wav);
  out.audio.label = "kalvory_cloud:" + voice + " (" + lang + ")";
  return out;
}

Result<TtsAudio> synthesize_with_provider(const std::string& raw_text, const DesktopSettings& request) {
  const std::string text = trim(raw_text);
  if (text.empty()) return fail("TTS text is empty");
  if (request.tts_mode == "kalvory_cloud") {
    auto cloud = synthesize_cloud_tts(text, request, std::nullopt);
    if (cloud) return std::move(cloud->audio);
    // On fallback the cloud error is traced first. The system voice then runs with fallback set,
    // so it ignores tts_voice and takes its locale tie-break from the cloud voice id.
    if (!request.cloud_fallback_to_local) return Error{cloud.error()};
    trace_voice_stage("local_fallback", cloud.error());
    return synthesize_with_system_voice(text, request, "macos-fallback", true, std::nullopt);
  }
  // "openai" without a key falls through to the system voice instead of failing.
  if (request.tts_mode == "openai" && !trim(request.openai_tts_api_key).empty()) return openai_speech(text, request);
  return synthesize_with_system_voice(text, request, "macos", false, std::nullopt);
}

Result<TtsAudio> synthesize_tts(const std::string& raw_text, const DesktopSettings& settings, const DeviceConfigV1& config,
                                const std::optional<std::string>& language) {
  const std::string text = trim(raw_text);
  if (text.empty()) return fail("TTS text is empty");
  DesktopSettings request = settings;
  const auto& audio = config.audio;
  const std::string mode = normalize_sound_mode(audio.sound_mode);
  const std::string engine = normalize_voice_engine(audio.voice_engine);
  const bool cloud = mode == "cloned" || (mode == "human" && engine == "cloud");
  // The language is chosen in this order: a non-blank argument, then a voice_lang other than blank
  // or "follow_ui" (in any case), else the settings language.
  if (language && !trim(*language).empty()) request.language = normalize_clock_language(*language);
  else if (!trim(audio.voice_lang).empty() && ascii_lower(audio.voice_lang) != "follow_ui")
    request.language = effective_voice_language(config);
  // The cloud voice and provider come from the device configuration and replace the settings' own
  // values. cloud_fallback_to_local still comes from the settings.
  if (cloud) {
    request.tts_mode = "kalvory_cloud";
    request.cloud_tts_voice = trim(audio.tts_voice_id);
    request.cloud_tts_provider = trim(audio.tts_provider_id);
    return synthesize_with_provider(text, request);
  }
  const std::string locale = detect_speech_locale(text, request.language);
  std::string voice = trim(audio.system_voice_name);
  std::string variant;
  // A blank voice or "auto" picks by detected locale: Meijia for zh-TW, Tingting for zh-CN,
  // otherwise the voice named in the language's row. A built-in reference keeps its variant and is
  // mapped to a system voice.
  if (voice.empty() || ascii_lower(voice) == "auto") {
    voice = locale == "zh-TW" ? "Meijia" : locale == "zh-CN" ? "Tingting" : builtin_completion_phrase(request.language).voice;
  } else if (is_builtin_voice_ref(voice)) {
    variant = builtin_voice_variant(voice);
    voice = map_builtin_voice_to_system(voice, locale);
  }
  // The rate is clamped to 100–300 here (tts_rate 50 gives 100, 400 gives 300), narrower than the
  // 90–320 range of synthesize_with_system_voice.
  const auto rate = static_cast<std::int32_t>(std::clamp<std::uint32_t>(settings.tts_rate, 100, 300));
  // The locale passed on is detected with no UI tie-break, so Han text with an even vote falls to
  // the system language. The voice above was chosen with request.language as its tie-break.
  auto spoken = windows_sapi_synthesize(text, voice, rate, detect_speech_locale(text, std::nullopt), variant);
  if (!spoken) return Error{spoken.error()};
  return TtsAudio{build_wav(kClockSampleRate, spoken->samples), "macos:" + spoken->voice_used, std::nullopt};
}

}  // namespace kh
