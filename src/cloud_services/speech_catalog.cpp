/*
 * Builds the speech catalogue the front end shows: TTS and ASR providers, voices and the realtime
 * provider. fetch_cloud_providers asks the cloud's providers endpoint and hands the parsed reply
 * to read_cloud_provider_catalog. That function accepts several reply layouts and fills any gaps
 * from the built-in catalogue. Any transport, status or parse failure instead returns the built-in
 * catalogue with from_cloud false and the error text, so the caller always gets lists it can show.
 * cloud_provider_catalog_json then turns a catalogue into the ordered JSON the front end reads.
 */
#include "cloud_services/speech_catalog.h"

#include <fmt/core.h>

#include "state/app_state.h"
#include "cloud/conventions.h"
#include "core/json_limits.h"
#include "core/text.h"

namespace kh {

namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// The provider array of one kind: "{kind}_providers", "{kind}", then providers.{kind}.
const Json* provider_list(const Json& reply, const std::string& kind) {
  // The first name found wins even if it does not hold an array. parse_cloud_provider then yields
  // an empty list, which ensure_auto_first refills from the built-in list.
  if (const Json* found = json_member(reply, (kind + "_providers").c_str())) return found;
  if (const Json* found = json_member(reply, kind.c_str())) return found;
  const Json* providers = json_member(reply, "providers");
  if (providers != nullptr && providers->is_object()) return json_member(*providers, kind.c_str());
  return nullptr;
}

// An empty list becomes the whole built-in list. Otherwise the built-in front entry is put first
// unless an "auto" id is present; this relies on "auto" being the first entry of both built-in
// lists. For example, [azure] becomes [auto, azure].
void ensure_auto_first(std::vector<CloudSpeechProvider>& list, const std::vector<CloudSpeechProvider>& builtin) {
  if (list.empty()) list = builtin;
  for (const auto& p : list)
    if (p.id == "auto") return;
  list.insert(list.begin(), builtin.front());
}

}  // namespace

CloudProviderCatalog builtin_cloud_providers(bool from_cloud, std::optional<std::string> error) {
  CloudProviderCatalog c;
  c.from_cloud = from_cloud;
  c.error = std::move(error);
  c.tts_providers = {
      {"auto", "Smart Auto", "tts", true, "Auto", "Selects best available neural TTS channel by locale"},
      {"azure", "Azure Neural TTS", "tts", true, "zh-TW / zh-CN / en", "High-naturalness zh-TW, zh-CN, and en-US neural voices"},
      {"deepgram", "Deepgram Aura", "tts", true, "Low Latency EN", "Fast streaming English neural speech"},
      {"openai", "OpenAI Neural TTS", "tts", true, "Multilingual", "Expressive multilingual synthesis"},
  };
  c.asr_providers = {
      {"auto", "Smart Auto", "asr", true, "Auto", "Routes to lowest-latency multilingual ASR model"},
      {"whisper", "Whisper Large v3", "asr", true, "Accurate", "High-accuracy zh-TW / zh-CN / en-US transcription"},
      {"deepgram", "Deepgram Deva", "asr", true, "Realtime", "Low-latency streaming recognition"},
      {"openai", "OpenAI Whisper", "asr", true, "Multilingual", "High-accuracy multilingual speech recognition"},
  };
  // U+00B7 between name and style.
  c.voices = {
      {"zh-TW-HsiaoChenNeural", "HsiaoChen \u00B7 Natural (zh-TW)", "zh-TW", "azure", "female"},
      {"zh-TW-YunJheNeural", "YunJhe \u00B7 Warm (zh-TW)", "zh-TW", "azure", "male"},
      {"zh-TW-HsiaoYuNeural", "HsiaoYu \u00B7 Bright (zh-TW)", "zh-TW", "azure", "female"},
      {"zh-CN-XiaoxiaoNeural", "Xiaoxiao \u00B7 Warm (zh-CN)", "zh-CN", "azure", "female"},
      {"zh-CN-YunxiNeural", "Yunxi \u00B7 Crisp (zh-CN)", "zh-CN", "azure", "male"},
      {"zh-CN-XiaoyiNeural", "Xiaoyi \u00B7 Bright (zh-CN)", "zh-CN", "azure", "female"},
      {"aura-asteria-en", "Asteria \u00B7 Ultra-Fast (en-US)", "en-US", "deepgram", "female"},
      {"en-US-JennyNeural", "Jenny \u00B7 Natural (en-US)", "en-US", "azure", "female"},
      {"en-US-GuyNeural", "Guy \u00B7 Warm (en-US)", "en-US", "azure", "male"},
  };
  return c;
}

// A string entry becomes a provider whose id and name are both the trimmed string. For an object,
// "enabled" takes precedence over "available", with true assumed when neither is present; disabled
// entries are dropped. For example, {"provider_id":"azure","available":false} is dropped. A
// missing name falls back to the untrimmed raw id.
std::vector<CloudSpeechProvider> parse_cloud_provider(const Json& entries, const std::string& default_kind) {
  std::vector<CloudSpeechProvider> out;
  if (!entries.is_array()) return out;
  for (const Json& entry : entries) {
    if (entry.is_string()) {
      std::string id = trim(entry.get<std::string>());
      if (id.empty()) continue;
      out.push_back({id, id, default_kind, true, "", ""});
      continue;
    }
    auto raw_id = first_string_field(entry, {"id", "provider_id", "key"});
    if (!raw_id || is_blank(*raw_id)) continue;
    bool enabled = json_bool_field(entry, "enabled").value_or(json_bool_field(entry, "available").value_or(true));
    if (!enabled) continue;
    CloudSpeechProvider p;
    p.id = trim(*raw_id);
    p.name = first_string_field(entry, {"name", "label"}).value_or(*raw_id);
    p.kind = json_string_field(entry, "kind").value_or(default_kind);
    p.badge = first_string_field(entry, {"badge", "region"}).value_or("");
    p.description = json_string_field(entry, "description").value_or("");
    out.push_back(std::move(p));
  }
  return out;
}

// Locale, label and provider each fall back when blank. A raw id "en-US-GuyNeural" with no label
// and default locale en-US gets the label "en-US-GuyNeural (en-US)". An entry whose raw id equals
// an id already in the list is dropped, so the first source that lists a voice wins.
void parse_cloud_voice(std::vector<CloudVoice>& list, const Json& entry, const std::string& default_locale,
                       const std::string& default_provider) {
  std::string raw_id;
  if (auto id = first_string_field(entry, {"id", "voice_id", "voice"})) raw_id = *id;
  else if (entry.is_string()) raw_id = entry.get<std::string>();
  if (is_blank(raw_id)) return;
  CloudVoice v;
  v.locale = first_string_field(entry, {"locale", "language"}).value_or("");
  if (is_blank(v.locale)) v.locale = default_locale;
  v.label = first_string_field(entry, {"label", "name"}).value_or("");
  if (is_blank(v.label)) v.label = fmt::format("{} ({})", raw_id, v.locale);
  v.provider_id = first_string_field(entry, {"provider_id", "provider"}).value_or("");
  if (is_blank(v.provider_id)) v.provider_id = default_provider;
  v.gender = json_string_field(entry, "gender").value_or("");
  for (const auto& existing : list)
    if (existing.id == raw_id) return;
  v.id = trim(raw_id);
  list.push_back(std::move(v));
}

// The result keeps from_cloud true. Voices are gathered in a fixed order: "voices" (or
// "tts_voices"), then "voices_by_locale" (or "voicesByLocale") with each key as the default
// locale, then voices nested under each TTS provider.
CloudProviderCatalog read_cloud_provider_catalog(const Json& reply) {
  CloudProviderCatalog builtin = builtin_cloud_providers(true, std::nullopt);
  CloudProviderCatalog c = builtin;
  const Json* tts = provider_list(reply, "tts");
  const Json* asr = provider_list(reply, "asr");
  // A missing list becomes empty, and ensure_auto_first then replaces it with the whole built-in
  // list.
  c.tts_providers = tts ? parse_cloud_provider(*tts, "tts") : std::vector<CloudSpeechProvider>{};
  c.asr_providers = asr ? parse_cloud_provider(*asr, "asr") : std::vector<CloudSpeechProvider>{};
  ensure_auto_first(c.tts_providers, builtin.tts_providers);
  ensure_auto_first(c.asr_providers, builtin.asr_providers);

  std::vector<CloudVoice> voices;
  if (reply.is_object()) {
    const Json* listed = json_member(reply, "voices");
    if (listed == nullptr) listed = json_member(reply, "tts_voices");
    if (listed != nullptr && listed->is_array())
      for (const Json& entry : *listed) parse_cloud_voice(voices, entry, "en-US", "auto");
    const Json* by_locale = json_member(reply, "voices_by_locale");
    if (by_locale == nullptr) by_locale = json_member(reply, "voicesByLocale");
    if (by_locale != nullptr && by_locale->is_object()) {
      // nlohmann's object keeps its members in ascending byte order of the names.
      for (auto it = by_locale->begin(); it != by_locale->end(); ++it)
        if (it->is_array())
          for (const Json& entry : *it) parse_cloud_voice(voices, entry, it.key(), "auto");
    }
    // The loop walks the raw TTS list, so voices nested under a provider that parse_cloud_provider
    // dropped as disabled are still added. A provider without an id lends "auto" as the default
    // provider.
    if (tts != nullptr && tts->is_array()) {
      for (const Json& provider : *tts) {
        std::string provider_id = json_string_field(provider, "id").value_or("auto");
        const Json* nested = json_member(provider, "voices");
        if (nested != nullptr && nested->is_array())
          for (const Json& entry : *nested) parse_cloud_voice(voices, entry, "en-US", provider_id);
      }
    }
  }
  // Built-in voices are used only when the cloud gave none. Otherwise each built-in voice whose id
  // is missing is appended after the cloud voices; a cloud list of [x] ends as x followed by all
  // nine built-ins.
  if (voices.empty()) {
    voices = builtin.voices;
  } else {
    for (const auto& v : builtin.voices) {
      bool present = false;
      for (const auto& existing : voices) present = present || existing.id == v.id;
      if (!present) voices.push_back(v);
    }
  }
  c.voices = std::move(voices);

  // The top-level "active_rtc_provider" wins, then the same field under "realtime", then
  // "realtime.provider", and finally "websocket".
  const Json* realtime = json_member(reply, "realtime");
  if (auto found = json_string_field(reply, "active_rtc_provider")) c.active_rtc_provider = *found;
  else if (realtime && json_string_field(*realtime, "active_rtc_provider"))
    c.active_rtc_provider = *json_string_field(*realtime, "active_rtc_provider");
  else if (realtime && json_string_field(*realtime, "provider"))
    c.active_rtc_provider = *json_string_field(*realtime, "provider");
  else c.active_rtc_provider = "websocket";
  return c;
}

// ordered_json keeps the fields in the order written. An absent error is sent as JSON null rather
// than left out.
OJson cloud_provider_catalog_json(const CloudProviderCatalog& c) {
  auto providers = [](const std::vector<CloudSpeechProvider>& list) {
    OJson out = OJson::array();
    for (const auto& p : list)
      out.push_back(OJson{{"id", p.id}, {"name", p.name}, {"kind", p.kind}, {"enabled", p.enabled},
                          {"badge", p.badge}, {"description", p.description}});
    return out;
  };
  OJson voices = OJson::array();
  for (const auto& v : c.voices)
    voices.push_back(OJson{{"id", v.id}, {"label", v.label}, {"locale", v.locale}, {"provider_id", v.provider_id},
                           {"gender", v.gender}});
  return OJson{{"ok", c.ok},
               {"from_cloud", c.from_cloud},
               {"active_rtc_provider", c.active_rtc_provider},
               {"tts_providers", providers(c.tts_providers)},
               {"asr_providers", providers(c.asr_providers)},
               {"voices", std::move(voices)},
               {"error", c.error ? OJson(*c.error) : OJson(nullptr)}};
}

// The base URL comes from the settings when they can be read, else from the default. The request
// carries no token, so it works while the user is signed out.
CloudProviderCatalog fetch_cloud_providers(AppState& state) {
  std::string base = kDefaultCloudBaseUrl;
  if (auto settings = state.settings.read()) base = settings->cloud_base_url;
  base = normalize_cloud_base_url(base);
  auto client = build_cloud_http_client();
  if (!client) return builtin_cloud_providers(false, client.error());
  HttpRequest request;
  request.url = base + "/api/v1/cloud/providers";
  // A body that broke off after its status reads as empty: the status is the error.
  auto sent = cloud_send_tolerant(*client, request, kCloudReplyLimit);
  if (auto* error = std::get_if<HttpError>(&sent)) {
    // An oversized reply keeps its own message; every other transport failure is prefixed with
    // "Cloud providers unavailable".
    if (error->kind == HttpFailure::body_too_large) return builtin_cloud_providers(false, error->message);
    return builtin_cloud_providers(false, fmt::format("Cloud providers unavailable: {}", error->message));
  }
  const auto& response = std::get<HttpResponse>(sent);
  std::string text = cloud_body_text(response);
  if (!response.success())
    return builtin_cloud_providers(false, cloud_error_text(static_cast<std::uint16_t>(response.status), text));
  Json reply;
  try {
    reply = parse_outside_json(text);
  } catch (const Json::exception& e) {
    return builtin_cloud_providers(false, fmt::format("JSON parse error: {}", e.what()));
  }
  return read_cloud_provider_catalog(reply);
}

}  // namespace kh
