/*
 * Forwards one front-end request to the cloud studio and shapes its reply. cloud_studio_request
 * trims the path and checks it with check_studio_path, then picks the base URL and bearer token.
 * It builds a GET, DELETE or POST with a JSON or multipart body and sends it without following
 * redirects. Credit and provider headers are read through the three header helpers. Audio replies
 * go through audio_reply into WAV and ADPCM clips; JSON replies are parsed and get the header
 * values added where absent. The balance that reported_balance finds is then stored against the
 * cloud session counted at the start.
 */
#include "cloud_services/studio_proxy.h"

#include <fmt/core.h>

#include <charconv>
#include <cmath>

#include "state/app_state.h"
#include "audio/toolkit.h"
#include "cloud_services/base64_payload.h"
#include "cloud/conventions.h"
#include "core/json_limits.h"
#include "core/text.h"
#include "link/base64.h"
#include "core/json_record.h"

namespace kh {

namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// Every accepted path must start with this exact, case-sensitive prefix; check_studio_path
// compares it byte for byte.
constexpr std::string_view kStudioPrefix = "/api/v1/cloud/";

// Accepts only tab and bytes 0x20 to 0x7E, so any UTF-8 byte or control character makes a header
// unusable; an empty text passes.
bool visible_ascii_or_tab(std::string_view text) {
  for (unsigned char c : text)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

// U+0000..U+001F, U+007F and U+0080..U+009F (UTF-8 C2 80..C2 9F).
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// Encoded dots and separators would let a path leave the studio tree once the cloud decodes it:
// once, twice, or through a lenient decoder that reads overlong UTF-8 forms.
bool has_encoded_separator(std::string_view path) {
  // Lower-cased first so that upper-case escapes such as "%2E" or "%C0%AE" match the forms below;
  // the doubled forms catch "%252e", which decodes once to "%2e".
  std::string lower = ascii_lower(path);
  for (const char* form : {"%2e", "%2f", "%5c", "%252e", "%252f", "%255c", "%c0%ae", "%c0%af", "%e0%80%ae"})
    if (lower.find(form) != std::string::npos) return true;
  return false;
}

// An absent value and one that trims to nothing both give an empty string, which callers read as
// "use the default".
std::string blank_or_trimmed(const std::optional<std::string>& value) { return value ? trim(*value) : std::string(); }


// Looks at credits_remaining, then credits_balance, then balance, and returns the first one that
// json_i64_field reads as a number; a key that is present but not a number falls through to the
// next. Each value is round-tripped through its compact text into a plain json object, the type
// json_i64_field is called on here.
std::optional<std::int64_t> reported_balance(const OJson& result) {
  if (!result.is_object()) return std::nullopt;
  Json plain = Json::object();
  for (const char* key : {"credits_remaining", "credits_balance", "balance"}) {
    auto it = result.find(key);
    if (it == result.end()) continue;
    plain[key] = Json::parse(json_record::dump_compact(*it));
    if (auto number = json_i64_field(plain, key)) return number;
  }
  return std::nullopt;
}

// Turns an audio body into the clock's clip form: decode to WAV with the sample cap, parse to PCM,
// cut to kStudioClipMaxSamples, rebuild the WAV and encode it to ADPCM. An empty body or any
// failing step returns that step's error.
Result<OJson> audio_reply(const std::string& body, const std::string& content_type,
                          const std::optional<std::int64_t>& remaining, const std::optional<std::int64_t>& charged,
                          const std::optional<std::string>& provider) {
  if (body.empty()) return fail("Cloud studio returned empty audio payload");
  auto wav = decode_audio_to_wav16k(body, content_type, kStudioClipMaxSamples);
  if (!wav) return Error{wav.error()};
  auto pcm = parse_wav(*wav);
  if (!pcm) return Error{pcm.error()};
  // The decoder is given the cap, but the samples are still cut here so that neither the WAV nor
  // the ADPCM ever exceeds it.
  if (pcm->samples.size() > kStudioClipMaxSamples) pcm->samples.resize(kStudioClipMaxSamples);
  std::string kept = build_wav(pcm->sample_rate, pcm->samples);
  auto adpcm = encode_wav_to_adpcm(kept);
  if (!adpcm) return Error{adpcm.error()};
  // Duration counts samples at 16000 per second, e.g. 32000 samples give 2000 ms; absent credit
  // values go through optional_number_json.
  auto duration_ms = static_cast<std::int64_t>(std::round(static_cast<double>(pcm->samples.size()) / 16000.0 * 1000.0));
  return OJson{{"ok", true},
               {"wav_b64", base64_encode(kept)},
               {"adpcm_b64", base64_encode(*adpcm)},
               {"adpcm_bytes", adpcm->size()},
               {"duration_ms", duration_ms},
               {"provider_used", provider.value_or("kalvory-cloud")},
               {"credits_remaining", optional_number_json(remaining)},
               {"credits_charged", optional_number_json(charged)}};
}

}  // namespace

// Names each request member for json_record so the front end's JSON arguments fill a
// CloudStudioRequest; the factory starts from R{}, whose defaults are GET on the voices path.
const json_record::RecordLayout<CloudStudioRequest>& CloudStudioRequest::record_layout() {
  using R = CloudStudioRequest;
  static const json_record::RecordLayout<R> layout{
      "CloudStudioRequest",
      {json_record::field("method", &R::method), json_record::field("path", &R::path),
       json_record::field("base_url", &R::base_url), json_record::field("auth_token", &R::auth_token),
       json_record::field("json_body", &R::json_body), json_record::field("multipart_file_b64", &R::multipart_file_b64),
       json_record::field("multipart_file_name", &R::multipart_file_name),
       json_record::field("multipart_mime", &R::multipart_mime),
       json_record::field("multipart_fields", &R::multipart_fields)},
      [] { return R{}; }};
  return layout;
}

// Rejects a path that is shorter than the prefix or does not start with it, or that holds "..",
// "://", "@", a backslash, an encoded separator or a control character. For example
// "/api/v1/cloud/voices" passes, while "/api/v1/cloud/%2E%2E/admin" and "/api/v1/cloud/a@b" fail.
Status check_studio_path(std::string_view path) {
  bool bad = path.size() < kStudioPrefix.size() || path.substr(0, kStudioPrefix.size()) != kStudioPrefix ||
             path.find("..") != std::string_view::npos || path.find("://") != std::string_view::npos ||
             path.find('@') != std::string_view::npos || path.find('\\') != std::string_view::npos ||
             has_encoded_separator(path) || has_control_character(path);
  if (bad) return fail(fmt::format("Unsupported cloud studio API path: {}", path));
  return {};
}

// Strips one leading "+" before from_chars, which parses a leading "-" itself, and requires the
// whole trimmed rest to be digits. Traces: "+12" gives 12 and "-7" gives -7. "++1", "+-1", "--1",
// "12 credits" and any value past the 64-bit range give nothing.
std::optional<std::int64_t> credit_header_value(const std::optional<std::string>& raw) {
  if (!raw || !visible_ascii_or_tab(*raw)) return std::nullopt;
  std::string text = trim(*raw);
  std::string_view digits = text;
  // from_chars takes a "-" but no "+"; one sign at most either way.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  else if (!digits.empty() && digits.front() == '-' && digits.size() > 1 && digits[1] == '-') return std::nullopt;
  if (digits.empty() || digits.front() == '+' || (digits.front() == '-' && text.front() == '+')) return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<std::string> provider_header_value(const std::optional<std::string>& raw) {
  if (!raw || !visible_ascii_or_tab(*raw)) return std::nullopt;
  std::string text = trim(*raw);
  if (text.empty()) return std::nullopt;
  return text;
}

// A header that is absent or holds bytes outside visible ASCII falls back to JSON handling;
// surrounding spaces are kept, and they do not affect the substring tests made on the result.
std::string content_type_value(const std::optional<std::string>& raw) {
  if (!raw || !visible_ascii_or_tab(*raw)) return "application/json";
  return ascii_lower(*raw);
}

Result<OJson> cloud_studio_request(AppState& state, const CloudStudioRequest& req) {
  // Read first so the balance stored at the end is tied to the session whose credentials this call
  // chose.
  const std::uint64_t cloud_session = cloud_session_count(state);  // before the token is read
  std::string setting_base = kDefaultCloudBaseUrl;
  std::string setting_token;
  // If the settings cannot be read, the default cloud URL and an empty token are used.
  if (auto settings = state.settings.read()) {
    setting_base = settings->cloud_base_url;
    setting_token = settings->cloud_api_token;
  }
  // A non-blank request URL is used as given, untrimmed; a blank or absent one falls back to the
  // settings' URL.
  std::string base_url = blank_or_trimmed(req.base_url).empty() ? setting_base : *req.base_url;
  std::string token = blank_or_trimmed(req.auth_token);
  // The account's own token goes only to the account's own cloud: a caller naming another host
  // must bring its own credentials.
  bool same_cloud = normalize_cloud_base_url(base_url) == normalize_cloud_base_url(setting_base);
  // The comparison is made on normalized URLs. A request token always wins, so the settings token
  // fills in only when the request brings none.
  if (token.empty() && same_cloud && !trim(setting_token).empty()) token = trim(setting_token);

  std::string path = trim(req.path);
  if (auto guard = check_studio_path(path); !guard) return Error{guard.error()};
  // The method is upper-cased, so "post" is accepted as POST; any other method fails before a
  // request is built.
  std::string method = ascii_upper(trim(req.method));
  if (method != "GET" && method != "POST" && method != "DELETE")
    return fail(fmt::format("Unsupported HTTP method: {}", method));

  HttpClientConfig client;
  client.connect_timeout = kStudioTimeout;
  client.total_timeout = kStudioTimeout;
  // With redirects off, the request and its Authorization header reach only the URL built here.
  client.follow_redirects = false;
  client.use_proxy = true;

  HttpRequest request;
  request.method = method;
  // The path keeps the encoding it was given; check_studio_path has already rejected encoded
  // separators in it.
  request.url = normalize_cloud_base_url(base_url) + encode_path_as_given(path);
  if (!token.empty()) request.headers.emplace_back("Authorization", cloud_bearer(token));
  // Only POST carries a body: multipart when a file is given, JSON otherwise. GET and DELETE send
  // none.
  if (method == "POST") {
    if (req.multipart_file_b64) {
      // A bad base64 payload fails the whole call before anything is sent.
      auto bytes = decode_base64_payload(*req.multipart_file_b64);
      if (!bytes) return Error{bytes.error()};
      std::string file_name = blank_or_trimmed(req.multipart_file_name);
      std::string mime = blank_or_trimmed(req.multipart_mime);
      if (file_name.empty()) file_name = "sample.wav";
      if (mime.empty()) mime = "audio/wav";
      if (auto valid = check_media_type(mime); !valid)
        return fail(fmt::format("Invalid multipart mime {}: {}", mime, valid.error()));
      std::vector<MultipartPart> parts;
      parts.push_back(MultipartPart{"file", std::move(*bytes), file_name, mime});
      // Extra form fields follow the file part; a field whose name trims to nothing is dropped,
      // and the others keep their values verbatim.
      if (req.multipart_fields)
        for (const auto& [name, value] : *req.multipart_fields)
          if (!trim(name).empty()) parts.push_back(MultipartPart{name, value, std::nullopt, std::nullopt});
      request.multipart = std::move(parts);
    } else {
      request.headers.emplace_back("Content-Type", "application/json");
      // An absent JSON body is sent as an empty object, "{}".
      request.body = req.json_body ? json_record::dump_compact(*req.json_body) : "{}";
    }
  }

  // The reply body is capped at kCloudAudioReplyLimit; a reply over that size fails with the
  // client's own message.
  auto sent = cloud_send(client, request, kCloudAudioReplyLimit);
  if (auto* error = std::get_if<HttpError>(&sent)) {
    if (error->kind == HttpFailure::body_too_large) return fail(error->message);
    // A failure after the status line is a body that could not be read.
    if (error->status != 0) return fail(fmt::format("Failed reading cloud studio response: {}", error->message));
    return fail(fmt::format("Cloud studio request failed: {}", error->message));
  }
  const HttpResponse& response = std::get<HttpResponse>(sent);
  // The headers are read before the status check but used only on success.
  auto remaining = credit_header_value(response.header("x-credits-remaining"));
  auto charged = credit_header_value(response.header("x-credits-charged"));
  auto provider = provider_header_value(response.header("x-provider"));
  std::string content_type = content_type_value(response.header("content-type"));
  // A non-success status fails with text built from the status and the body.
  if (!response.success())
    return fail(cloud_error_text(static_cast<std::uint16_t>(response.status), cloud_body_text(response)));

  OJson result;
  // Any content type containing "audio/" or "octet-stream" is audio; everything else, including a
  // missing header, is parsed as JSON.
  if (content_type.find("audio/") != std::string::npos || content_type.find("octet-stream") != std::string::npos) {
    auto audio = audio_reply(response.body, content_type, remaining, charged, provider);
    if (!audio) return audio;
    result = std::move(*audio);
  } else {
    std::string text = cloud_body_text(response);
    try {
      result = parse_outside_json<OJson>(text);
    } catch (const OJson::exception& e) {
      return fail(fmt::format("Failed parsing cloud studio JSON: {}", e.what()));
    }
    if (result.is_object()) {
      auto ok = result.find("ok");
      // A JSON object whose "ok" is false fails even on a success status; a missing or non-boolean
      // "ok" passes.
      if (ok != result.end() && ok->is_boolean() && !ok->get<bool>())
        return fail(cloud_error_text(static_cast<std::uint16_t>(response.status), text));
      // Header values are added only where the body lacks the member; a body naming "provider"
      // keeps it and gets no "provider_used".
      if (!result.contains("credits_remaining") && remaining) result["credits_remaining"] = *remaining;
      if (!result.contains("credits_charged") && charged) result["credits_charged"] = *charged;
      if (!result.contains("provider_used") && !result.contains("provider") && provider)
        result["provider_used"] = *provider;
    }
  }
  // Runs for audio and JSON results alike; JSON that is not an object reports no balance.
  store_cloud_credits_balance(state, reported_balance(result), cloud_session);
  return result;
}

}  // namespace kh
