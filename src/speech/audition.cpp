/*
 * Produces a voice audition: a fixed greeting in the chosen language is synthesized by the cloud,
 * by a built-in clip or by the system synthesizer. The audio is optionally played on the host and
 * reported with its voice, provider, text and elapsed time. The cloud path posts JSON to a preview
 * endpoint and accepts either raw audio or JSON carrying Base64 audio, guessing the format from
 * magic bytes and hints. Cloud audio is staged in a temp file before playback, while local audio
 * is wrapped as WAV and played from memory. voice_preview_json turns the result into the reply
 * object.
 */
#include "speech/audition.h"

#include <fmt/format.h>

#include <chrono>

#include "audio/toolkit.h"
#include "cloud/conventions.h"
#include "core/json_limits.h"
#include "core/language.h"
#include "core/paths.h"
#include "core/settings.h"
#include "core/text.h"
#include "device_config/normalizer.h"
#include "link/base64.h"
#include "net/http_client.h"
#include "speech/completion_clips.h"
#include "speech/host_playback.h"
#include "speech/speech_http.h"
#include "speech/system_voice.h"
#include "speech/temp_files.h"
#include "core/json_record.h"

namespace kh {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

std::uint64_t ms_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Magic bytes: "RIFF" at offset 0 and "WAVE" at offset 8; anything shorter than 12 bytes is never
// a wave.
bool is_riff_wave(const std::string& b) { return b.size() >= 12 && b.compare(0, 4, "RIFF") == 0 && b.compare(8, 4, "WAVE") == 0; }

// Keys are tried in order, and the first string value wins. With non_blank, a whitespace-only
// string is skipped, but the winning value is returned untrimmed; non-string values are ignored.
std::optional<std::string> first_string(const json& object, std::initializer_list<const char*> keys, bool non_blank) {
  for (const char* key : keys) {
    auto it = object.find(key);
    if (it != object.end() && it->is_string() && (!non_blank || !trim(it->get<std::string>()).empty()))
      return it->get<std::string>();
  }
  return std::nullopt;
}

struct CloudAudio {
  std::string bytes, format, voice, provider, text;
};

Result<CloudAudio> cloud_preview(const DesktopSettings& request, const std::string& language, const std::string& sample) {
  nlohmann::ordered_json body;
  body["locale"] = language;
  body["language"] = asr_locale_for_language(language);
  body["text"] = sample;
  const std::string voice = trim(request.cloud_tts_voice);
  const std::string provider = trim(request.cloud_tts_provider);
  // An empty or "auto" voice or provider, in any case, is left out of the body.
  if (!voice.empty() && ascii_lower(voice) != "auto") body["voice"] = voice;
  if (!provider.empty() && ascii_lower(provider) != "auto") body["provider_id"] = provider;
  HttpRequest http;
  http.method = "POST";
  http.url = normalize_cloud_base_url(request.cloud_base_url) + "/api/v1/cloud/tts/preview";
  http.headers = {{"Content-Type", "application/json"}};
  if (const std::string token = trim(request.cloud_api_token); !token.empty()) http.headers.push_back({"Authorization", "Bearer " + token});
  http.body = json_record::dump_compact(body);
  http.max_body_bytes = kSpeechAudioReplyLimit;  // audio itself, or JSON carrying it in Base64
  HttpClientConfig client;
  client.connect_timeout = client.total_timeout = std::chrono::seconds(20);
  auto sent = cloud_send(client, http, kCloudAudioReplyLimit);
  if (auto* error = std::get_if<HttpError>(&sent)) {
    // An oversized reply keeps the client's own message, while other transport failures get the
    // request-failed prefix.
    if (error->kind == HttpFailure::body_too_large) return fail(error->message);
    return fail("Cloud preview request failed: " + error->message);
  }
  const auto& reply = std::get<HttpResponse>(sent);
  // A reply without a Content-Type header is treated as JSON.
  const std::string content_type = ascii_lower(reply.header("content-type").value_or("application/json"));
  if (!reply.success())
    return fail("Cloud TTS preview failed (" + cloud_error_text(static_cast<std::uint16_t>(reply.status), reply.body) + ")");

  // A raw audio reply is taken whole: RIFF/WAVE bytes count as "wav" and anything else as "mp3",
  // and the reported text is the sample that was sent.
  if (content_type.find("audio/") != std::string::npos || content_type.find("octet-stream") != std::string::npos)
    return CloudAudio{reply.body, is_riff_wave(reply.body) ? "wav" : "mp3", voice, provider.empty() ? "kalvory-cloud" : provider,
                      sample};
  json parsed;
  try {
    parsed = parse_outside_json(reply.body);
  } catch (const json::exception& e) {
    return fail(std::string("Invalid cloud preview JSON: ") + e.what());
  }
  if (!parsed.is_object()) return fail("Cloud TTS preview response missing audio_b64");
  // Only an explicit false "ok" fails here; a missing "ok" or any other value goes on to the audio
  // lookup.
  if (parsed.contains("ok") && parsed["ok"] == false)
    return fail("Cloud TTS preview failed: " + first_string(parsed, {"message", "error"}, false).value_or("preview_failed"));
  // The top-level keys are tried before "data.audio_b64" and "data.audio".
  auto encoded = first_string(parsed, {"audio_b64", "audio", "audioBase64"}, false);
  if (!encoded && parsed.contains("data") && parsed["data"].is_object())
    encoded = first_string(parsed["data"], {"audio_b64", "audio"}, false);
  if (!encoded) return fail("Cloud TTS preview response missing audio_b64");
  std::string text = trim(*encoded);
  // A data-URL prefix is dropped: "data:audio/mpeg;base64,<payload>" keeps only the payload.
  if (auto at = text.find("base64,"); at != std::string::npos) text = text.substr(at + 7);
  auto audio = base64_decode_checked(text);
  if (!audio) return fail("Failed decoding preview audio base64: " + audio.error());
  if (audio->empty()) return fail("Cloud TTS preview audio was empty");
  const std::string hint = ascii_lower(first_string(parsed, {"format", "audio_format", "mime_type"}, false).value_or(""));
  std::string format = "mp3";
  // Magic bytes, or a "wav" or "ogg" hint in format, audio_format or mime_type, pick the format,
  // with wav checked first. For example, mime_type "audio/ogg" gives "ogg"; with no match the
  // format is "mp3".
  if (is_riff_wave(*audio) || hint.find("wav") != std::string::npos) format = "wav";
  else if (audio->compare(0, 4, "OggS") == 0 || hint.find("ogg") != std::string::npos) format = "ogg";
  // Blank or missing voice, provider and text fields fall back to fixed defaults, and the text to
  // the sample.
  return CloudAudio{std::move(*audio), format, first_string(parsed, {"voice_used", "voice"}, true).value_or("cloud-neural"),
                    first_string(parsed, {"provider_used", "provider"}, true).value_or("kalvory-cloud"),
                    first_string(parsed, {"text_preview", "text"}, true).value_or(sample)};
}

}  // namespace

nlohmann::ordered_json voice_preview_json(const VoicePreview& p) {
  // Keys keep insertion order, and "ok" is always true.
  nlohmann::ordered_json out;
  out["ok"] = true;
  out["mode"] = p.mode;
  out["voice_used"] = p.voice_used;
  out["provider_used"] = p.provider_used;
  out["text_preview"] = p.text_preview;
  out["latency_ms"] = p.latency_ms;
  return out;
}

std::string audition_sample_text(std::string_view language) {
  const std::string app = normalize_app_language(language);
  if (app == "zh-TW") return "你好呀！我是你的桌面 AI 小夥伴小諾，很高興為你服務。";
  if (app == "zh-CN") return "你好呀！我是你的桌面 AI 小伙伴小诺，很高兴为你服务。";
  return "Hi there! I'm Deva, your AI desk clock companion. Great to build together!";
}

Result<VoicePreview> synthesize_voice_preview(const std::string& mode, const std::string& locale,
                                              const std::optional<std::string>& system_voice,
                                              const std::optional<std::string>& cloud_voice,
                                              const std::optional<std::string>& cloud_provider, DesktopSettings request,
                                              std::uint8_t volume, bool play) {
  const std::string folded_mode = ascii_lower(trim(mode));
  // "cloned" and "cloud" share the cloud path and both report mode "cloud". request is taken by
  // value, so the voice and provider overrides change only this copy.
  if (folded_mode == "cloned" || folded_mode == "cloud") {
    if (cloud_voice && !trim(*cloud_voice).empty()) request.cloud_tts_voice = trim(*cloud_voice);
    if (cloud_provider && !trim(*cloud_provider).empty()) request.cloud_tts_provider = trim(*cloud_provider);
    // The cloud path uses the app-language normalizer, while the local paths use the
    // clock-language one.
    const std::string language = normalize_app_language(locale);
    const std::string sample = audition_sample_text(language);
    const auto start = Clock::now();
    auto audio = cloud_preview(request, language, sample);
    if (!audio) return Error{audio.error()};
    if (play) {
      // Cloud audio is staged in a temp file named with the guessed format and written out before
      // it is played.
      auto path = temp_file_path("klvy_audition_cloud", audio->format);
      if (!path) return fail("Failed writing cloud audition file: " + path.error());
      if (auto written = write_file_atomic(*path, audio->bytes, true); !written)
        return fail("Failed writing cloud audition file: " + written.error());
      if (auto played = play_staged_audio_file(*path, volume); !played) return Error{played.error()};
    }
    // latency_ms is taken after the optional playback, so when play is set it includes the file
    // write and the playback step.
    return VoicePreview{"cloud", audio->voice, audio->provider, audio->text, ms_since(start)};
  }

  const auto start = Clock::now();
  const std::string language = normalize_clock_language(locale);
  const std::string voice = trim(system_voice.value_or(""));
  // A built-in voice plays the language's stored completion clip, decoded from IMA ADPCM and
  // wrapped as WAV at kClockSampleRate. Its reported text is that clip's phrase, not the audition
  // sample.
  if (is_builtin_voice_ref(voice)) {
    const std::string id = canonical_builtin_voice_id(voice);
    auto samples = decode_ima_adpcm(builtin_phrase_clip(language, id));
    if (!samples) return Error{samples.error()};
    if (play) {
      if (auto played = play_wav_bytes_on_host(build_wav(kClockSampleRate, *samples), volume); !played) return Error{played.error()};
    }
    return VoicePreview{"local", id, "kalvory-builtin-neural", builtin_completion_phrase(language).phrase, ms_since(start)};
  }
  const std::string sample = audition_sample_text(language);
  // tts_rate is clamped to 100..300 before synthesis, so 50 is sent as 100 and 400 as 300.
  const auto rate = static_cast<std::int32_t>(std::clamp<std::uint32_t>(request.tts_rate, 100, 300));
  // The speech locale is detected from the sample text itself, with no hint passed.
  auto spoken = windows_sapi_synthesize(sample, voice, rate, detect_speech_locale(sample, std::nullopt));
  if (!spoken) return Error{spoken.error()};
  if (play) {
    if (auto played = play_wav_bytes_on_host(build_wav(kClockSampleRate, spoken->samples), volume); !played)
      return Error{played.error()};
  }
  return VoicePreview{"local", spoken->voice_used, "macos-say", sample, ms_since(start)};
}

}  // namespace kh
