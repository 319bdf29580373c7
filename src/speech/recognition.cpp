/*
 * Turns a WAV file into text by one of three paths chosen by the settings' asr_mode: the vendor
 * cloud with the audio as Base64 in JSON, a multipart upload to a Whisper-compatible transcription
 * endpoint, or the platform's offline recogniser, whose one-line JSON reply is parsed strictly.
 * Both uploads share a 30-second client and a size cap checked before the file is read. A cloud
 * failure can fall back to the offline recogniser, and an offline failure to the Whisper API, each
 * only when the settings allow it.
 */
#include "speech/recognition.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include "cloud/conventions.h"
#include "core/json_limits.h"
#include "core/language.h"
#include "core/paths.h"
#include "core/settings.h"
#include "core/text.h"
#include "link/base64.h"
#include "net/http_client.h"
#include "platform/speech_recognizer.h"
#include "net/http_reason.h"
#include "speech/speech_http.h"
#include "core/json_record.h"

namespace kh {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Used as both the connect and the total timeout, so one request, upload and reply included, gets
// 30 seconds.
constexpr std::chrono::seconds kSpeechTimeout{30};

HttpClientConfig speech_client() {
  HttpClientConfig client;
  client.connect_timeout = kSpeechTimeout;
  client.total_timeout = kSpeechTimeout;
  return client;
}

// The audio of a recognition request that carries it whole (Base64 in JSON, a form upload): a
// larger file is refused before anything is read, rather than built into a request in memory.
Result<std::string> read_audio_for_upload(const fs::path& wav, std::string_view service) {
  // The size is rounded up to whole MiB: a file of 64 MiB plus one byte reports 65 MiB against the
  // 64 MiB limit.
  auto too_large = [&](std::uintmax_t size) {
    return fail(fmt::format("{} takes recordings of at most {} MiB; {} has {} MiB", service,
                            kMaxUploadAudioBytes >> 20, wav.string(), (size + (1u << 20) - 1) >> 20));
  };
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(wav, ec);
  // When the size cannot be read the early check is skipped, and the size is checked again after
  // reading.
  if (!ec && size > kMaxUploadAudioBytes) return too_large(size);
  auto bytes = read_file(wav);
  if (!bytes) return fail(fmt::format("Failed reading {}: {}", wav.string(), bytes.error()));
  // Catches a file whose size was unknown above or that grew between the size query and the read.
  if (bytes->size() > kMaxUploadAudioBytes) return too_large(bytes->size());
  return bytes;
}

Result<TranscriptionResult> cloud_recognize(const fs::path& wav, const DesktopSettings& s) {
  const std::string token = trim(s.cloud_api_token);
  // A missing token fails before any audio is read, with text chosen by the settings' language.
  if (token.empty()) return fail(cloud_speech_error_text(s.language, "not_logged_in_asr"));
  auto bytes = read_audio_for_upload(wav, "Kalvory Cloud ASR");
  if (!bytes) return Error{bytes.error()};
  const std::string locale = normalize_asr_locale(s.asr_locale);
  nlohmann::ordered_json body;
  body["audio_b64"] = base64_encode(*bytes);
  body["language"] = locale;
  body["format"] = "wav";
  const std::string provider = trim(s.cloud_asr_provider);
  // An empty provider or "auto" in any case omits provider_id, leaving the choice to the service.
  if (!provider.empty() && ascii_lower(provider) != "auto") body["provider_id"] = provider;

  HttpRequest request;
  request.method = "POST";
  request.url = normalize_cloud_base_url(s.cloud_base_url) + "/api/v1/cloud/asr";
  request.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  request.body = json_record::dump_compact(body);
  auto sent = cloud_send(speech_client(), request, kCloudAudioReplyLimit);
  if (auto* error = std::get_if<HttpError>(&sent)) {
    // An oversized reply keeps its own message; other transport errors get the service prefix.
    if (error->kind == HttpFailure::body_too_large) return fail(error->message);
    return fail("Kalvory Cloud ASR request failed: " + error->message);
  }
  const auto& reply = std::get<HttpResponse>(sent);
  // 401 and 402 get language-specific texts; any other non-success status gets the status and
  // reply body.
  if (reply.status == 401) return fail(cloud_speech_error_text(s.language, "auth_401"));
  if (reply.status == 402) return fail(cloud_speech_error_text(s.language, "credits_402_asr"));
  const auto status = static_cast<std::uint16_t>(reply.status);
  if (!reply.success()) return fail("Kalvory Cloud ASR failed (" + cloud_error_text(status, reply.body) + ")");
  json parsed;
  try {
    parsed = parse_outside_json(reply.body);
  } catch (const json::exception& e) {
    return fail(std::string("Invalid Kalvory Cloud ASR JSON: ") + e.what());
  }
  // A successful HTTP status can still report failure through "ok": false in the body.
  if (parsed.is_object() && parsed.contains("ok") && parsed["ok"] == false)
    return fail("Kalvory Cloud ASR failed (" + cloud_error_text(status, reply.body) + ")");
  std::string text;
  if (parsed.is_object() && parsed.contains("text") && parsed["text"].is_string()) text = trim(parsed["text"].get<std::string>());
  // Missing, non-string or blank text all count as an empty transcription.
  if (text.empty()) return fail(cloud_speech_error_text(s.language, "empty_asr"));
  std::string name = "cloud";
  // The reply's provider names the engine label, e.g. provider "p" gives "... (p)"; absent or
  // blank falls back to "cloud".
  if (parsed.contains("provider") && parsed["provider"].is_string() && !trim(parsed["provider"].get<std::string>()).empty())
    name = parsed["provider"].get<std::string>();
  const json* credits = parsed.contains("credits_remaining") ? &parsed["credits_remaining"] : nullptr;
  return TranscriptionResult{text, "kalvory-cloud (" + name + ")", json_value_as_i64(credits)};
}

// Thread-local generator, seeded once per thread, so each request gets a fresh boundary of two
// 16-digit hex values without locking.
std::string multipart_boundary() {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  return fmt::format("----kalvory{:016x}{:016x}", random(), random());
}

}  // namespace

// Duplicate keys are caught by a parser callback that records the first repeated key of the
// top-level object (depth 1); it always returns true, so no value is dropped and parsing goes on
// to the end.
Result<HelperResponse> parse_helper_response(std::string_view line) {
  std::set<std::string> seen;
  std::optional<std::string> duplicate;
  auto spot_duplicates = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && !seen.insert(parsed.get<std::string>()).second && !duplicate)
      duplicate = parsed.get<std::string>();
    return true;
  };
  json value;
  try {
    value = parse_outside_json(line, spot_duplicates);  // trailing text after the object is a parse error
  } catch (const json::exception& e) {
    return fail(e.what());
  }
  // Checked before the shape, so a repeated key is reported even when other checks would also
  // fail.
  if (duplicate) return fail("duplicate field `" + *duplicate + "`");
  if (!value.is_object()) return fail("expected a JSON object");
  if (!value.contains("ok")) return fail("missing field `ok`");
  HelperResponse r;
  try {
    // get<bool> throws on a wrong type, e.g. "ok": "true", and that becomes a failed parse below;
    // the same holds for non-string text fields, while null counts as absent.
    r.ok = value["ok"].get<bool>();
    auto text_field = [&](const char* key) -> std::optional<std::string> {
      if (!value.contains(key) || value[key].is_null()) return std::nullopt;
      return value[key].get<std::string>();
    };
    r.text = text_field("text");
    r.voice = text_field("voice");
    r.status = text_field("status");
    if (value.contains("on_device") && !value["on_device"].is_null()) r.on_device = value["on_device"].get<bool>();
    r.error = text_field("error");
    r.hint = text_field("hint");
    r.detail = text_field("detail");
  } catch (const json::exception& e) {
    return fail(e.what());
  }
  return r;
}

Result<std::string> transcribe_with_whisper_api(const fs::path& wav, const DesktopSettings& s) {
  const std::string key = trim(s.whisper_api_key);
  if (key.empty()) return fail("Whisper API key is empty");
  auto bytes = read_audio_for_upload(wav, "The Whisper API");
  if (!bytes) return Error{bytes.error()};
  std::string filename = wav.filename().string();
  // A name that to_valid_utf8 would change, or an empty one, is replaced by a fixed name.
  if (filename.empty() || to_valid_utf8(filename) != filename) filename = "clip.wav";
  // An empty or blank model setting selects "whisper-1".
  const std::string model = trim(s.whisper_model).empty() ? "whisper-1" : trim(s.whisper_model);
  // Keeps the locale up to its first hyphen: "en-US" gives "en", "fr" stays whole, and an empty
  // locale leaves out the language part.
  const std::string language = s.asr_locale.substr(0, s.asr_locale.find('-'));

  // Quotes and line breaks cannot end the file name's header field early.
  std::string safe_name;
  for (char c : filename) safe_name += (c == '"' || c == '\r' || c == '\n') ? '_' : c;
  const std::string boundary = multipart_boundary();
  std::string body;
  body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + safe_name +
          "\"\r\nContent-Type: audio/wav\r\n\r\n" + *bytes + "\r\n";
  body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\n" + model + "\r\n";
  if (!language.empty())
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"language\"\r\n\r\n" + language + "\r\n";
  // The boundary followed by "--" ends the form.
  body += "--" + boundary + "--\r\n";

  HttpRequest request;
  request.method = "POST";
  request.url = openai_api_url(s.whisper_base_url, "/audio/transcriptions");
  request.headers = {{"Authorization", "Bearer " + key}, {"Content-Type", "multipart/form-data; boundary=" + boundary}};
  request.body = std::move(body);
  // Caps the reply body the client accepts.
  request.max_body_bytes = kSpeechJsonReplyLimit;
  auto sent = http_send(speech_client(), request);
  if (auto* error = std::get_if<HttpError>(&sent)) return fail("Whisper API request failed: " + error->message);
  const auto& reply = std::get<HttpResponse>(sent);
  if (!reply.success()) return fail(fmt::format("Whisper HTTP {}: {}", http_status_line_text(reply.status), reply.body));
  json parsed;
  try {
    parsed = parse_outside_json(reply.body);
  } catch (const json::exception& e) {
    return fail(std::string("Invalid Whisper JSON response: ") + e.what());
  }
  std::string text;
  if (parsed.is_object() && parsed.contains("text") && parsed["text"].is_string()) text = trim(parsed["text"].get<std::string>());
  if (text.empty()) return fail("Whisper returned empty transcription");
  return text;
}

// The helper call can end three ways: a platform error, a line that does not parse, or a parsed
// reply; only ok with non-blank text succeeds, and every other case becomes local_error.
Result<TranscriptionResult> recognize_locally(const fs::path& wav, const std::string& label, const DesktopSettings& s) {
  const std::string locale = normalize_asr_locale(s.asr_locale);
  std::string local_error;
  auto output = platform::recognize_wav_offline(wav, locale);
  if (!output) {
    local_error = output.error();
  } else {
    const std::string line = trim(*output);
    auto reply = parse_helper_response(line);
    if (!reply) {
      local_error = "Speech recognition failed: " + line;
    } else if (reply->ok && !trim(reply->text.value_or("")).empty()) {
      const std::string text = trim(*reply->text);
      // The fallback label shows only the locale; other labels also show the on-device flag, e.g.
      // "macos-speech (en-US, on-device)".
      if (label == "macos-fallback") return TranscriptionResult{text, "macos-fallback (" + locale + ")", std::nullopt};
      return TranscriptionResult{text, fmt::format("{} ({}{})", label, locale, reply->on_device.value_or(false) ? ", on-device" : ""),
                                 std::nullopt};
    } else {
      const std::string code = reply->error.value_or("speech_recognition_failed");
      // Detail prefers hint, then detail, then status: error "x" with only detail "y" gives "x:
      // y"; a reply without error uses "speech_recognition_failed".
      const std::string detail = reply->hint ? *reply->hint : reply->detail ? *reply->detail : reply->status.value_or("");
      local_error = detail.empty() ? code : code + ": " + detail;
    }
  }
  // When the fallback runs, its result replaces the local one entirely; a failed fallback reports
  // only the Whisper error.
  if (s.whisper_fallback_on_unauth && !trim(s.whisper_api_key).empty()) {
    auto text = transcribe_with_whisper_api(wav, s);
    if (!text) return Error{text.error()};
    return TranscriptionResult{*text, "whisper-fallback", std::nullopt};
  }
  return fail(local_error);
}

Result<TranscriptionResult> transcribe_audio_file(const fs::path& wav, const DesktopSettings& s) {
  std::error_code ec;
  // A missing file and a failed status query both end here before any service is called.
  if (!fs::exists(fs::status(wav, ec)) || ec) return fail("Audio file does not exist: " + wav.string());
  if (s.asr_mode == "kalvory_cloud") {
    auto cloud = cloud_recognize(wav, s);
    if (cloud) return cloud;
    // Without the fallback setting the cloud error is returned as it is.
    if (!s.cloud_fallback_to_local) return cloud;
    auto local = recognize_locally(wav, "macos-fallback", s);
    if (local) return local;
    // When both fail, the two messages are joined so neither cause is lost.
    return fail(cloud.error() + "; local fallback failed: " + local.error());
  }
  if (s.asr_mode == "whisper") {
    auto text = transcribe_with_whisper_api(wav, s);
    if (!text) return Error{text.error()};
    return TranscriptionResult{*text, "whisper-api", std::nullopt};
  }
  // Any other asr_mode value, empty included, uses the offline recogniser.
  return recognize_locally(wav, "macos-speech", s);
}

}  // namespace kh
