/*
 * Manages the settings file in the app data directory. The normaliser cleans or replaces the
 * fields the hub owns and never rejects anything. The loader reads the file, falls back to
 * defaults on any problem, may take over the AI-service choice from the character store, and
 * normalises the result. The writer normalises again before an atomic, owner-only write. Both
 * paths therefore pass through normalize_desktop_settings.
 */
#include "core/settings_file.h"

#include "core/character_store_file.h"
#include "core/json_record.h"
#include "core/language.h"
#include "core/paths.h"
#include "core/text.h"

namespace kh {

namespace {

std::string strip_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// Trims, then strips slashes. A value that ends up empty, such as "  / ", takes the fallback.
std::string url_or(const std::string& value, const char* fallback) {
  std::string cleaned = strip_trailing_slashes(trim(value));
  return cleaned.empty() ? fallback : cleaned;
}

std::string text_or(const std::string& value, const char* fallback) {
  std::string cleaned = trim(value);
  return cleaned.empty() ? fallback : cleaned;
}

}  // namespace

std::filesystem::path settings_file_path() { return app_data_dir() / "desktop_config.json"; }

// Each field listed is either cleaned or reset to a default. Fields not listed, such as ai_service
// or tts_rate, pass through untouched. Language "" or "AUTO" triggers fresh detection. A transport
// mode of " LAN " becomes "lan", and anything other than lan or cloud becomes "auto". A duplex
// mode of "Full-Duplex" folds to "full_duplex", and anything unrecognised becomes "half_duplex".
DesktopSettings normalize_desktop_settings(DesktopSettings s) {
  std::string language = trim(s.language);
  s.language = (language.empty() || ascii_lower(language) == "auto") ? detect_system_language()
                                                                      : normalize_app_language(language);
  s.asr_locale = normalize_asr_locale(s.asr_locale);
  s.cloud_base_url = url_or(s.cloud_base_url, kDefaultCloudBaseUrl);
  s.cloud_tts_voice = text_or(s.cloud_tts_voice, "auto");
  s.cloud_tts_provider = text_or(s.cloud_tts_provider, "auto");
  s.cloud_asr_provider = text_or(s.cloud_asr_provider, "auto");
  s.ollama_base_url = url_or(s.ollama_base_url, "http://127.0.0.1:11434");
  s.ollama_model = text_or(s.ollama_model, "qwen2.5:7b");
  std::string realtime = ascii_lower(trim(s.realtime_transport_mode));
  s.realtime_transport_mode = (realtime == "lan" || realtime == "cloud") ? realtime : "auto";
  // A port of 0 can come from the file and is replaced by the default port.
  if (s.lan_realtime_port == 0) s.lan_realtime_port = 18790;
  std::string brain = ascii_lower(trim(s.local_brain_target));
  s.local_brain_target = (brain == "ollama" || brain == "terminal") ? brain : "openclaw";
  s.openclaw_base_url = url_or(s.openclaw_base_url, "http://127.0.0.1:18789");
  s.openclaw_api_token = trim(s.openclaw_api_token);
  s.openclaw_agent_id = text_or(s.openclaw_agent_id, "main");
  s.active_device_sku = normalize_device_sku(s.active_device_sku);
  s.active_cloud_device_id = trim(s.active_cloud_device_id);
  std::string duplex = replace_all(ascii_lower(trim(s.voice_duplex_mode)), "-", "_");
  s.voice_duplex_mode =
      (duplex == "agora" || duplex == "fullduplex" || duplex == "full_duplex") ? "full_duplex" : "half_duplex";
  return s;
}

DesktopSettings load_desktop_settings() {
  remove_stale_temporaries(settings_file_path());
  auto text = read_file(settings_file_path());
  // A missing file, or one containing any byte that is not UTF-8, gives normalised defaults.
  // to_valid_utf8 changes exactly such bytes, so the comparison detects them.
  if (!text || to_valid_utf8(*text) != *text) return normalize_desktop_settings(default_desktop_settings());

  auto read = read_desktop_settings_text(*text);
  // A text the strict reader refuses yields the defaults, and nothing from the file is kept.
  DesktopSettings settings = read ? std::move(*read) : default_desktop_settings();

  // Older files kept the AI-service choice in the character store: take it over once, from a file
  // the strict reader took (a file it refused gave the defaults above and migrates nothing).
  bool migrate = false;
  if (read) {
    auto parsed = json_record::parse_json_text(*text);
    // Migration runs only for an accepted text that is not an object containing "ai_service". For
    // example, {"language":"en"} migrates, but {"ai_service":"x"} does not.
    migrate = parsed && !(parsed->value.is_object() && parsed->value.contains("ai_service"));
  }
  if (migrate) {
    auto store = load_character_store(settings_file_path().parent_path() / "characters.json", detect_system_language());
    // The store can only switch the choice to "local"; otherwise the value already read is kept.
    if (store.active_avatar_id == "deva" || store.partner_backend == "ollama") settings.ai_service = "local";
  }
  // Normalisation comes last, so the migrated settings are cleaned like any other.
  return normalize_desktop_settings(std::move(settings));
}

std::string settings_file_text(const DesktopSettings& settings) {
  return json_record::dump_pretty(desktop_settings_json(settings)) + "\n";
}

Status write_settings_file(const DesktopSettings& settings) {
  auto path = settings_file_path();
  // The directory is created before the write, so a first run on a fresh machine can save.
  if (path.has_parent_path()) {
    if (auto made = create_dir_all(path.parent_path()); !made)
      return fail("Failed to create " + path.parent_path().string() + ": " + made.error());
  }
  std::string text;
  // Serialisation can throw, and the exception is turned into a Status error instead of leaving
  // the function.
  try {
    text = settings_file_text(normalize_desktop_settings(settings));
  } catch (const std::exception& e) {
    return fail(std::string("Failed to serialize settings: ") + e.what());
  }
  // The file on disk holds exactly the normalised copy, not the caller's raw settings.
  if (auto written = write_file_atomic(path, text, /*private_file=*/true); !written)
    return fail("Failed to write desktop_config.json: " + written.error());
  return {};
}

// Three outcomes: nothing when the key is absent or args is not an object, an error Result when
// the reader refuses the value, or the settings.
std::optional<Result<DesktopSettings>> parse_desktop_settings_arg(const nlohmann::json& args) {
  if (!args.is_object() || !args.contains("settings")) return std::nullopt;
  return read_desktop_settings(args.at("settings"));
}

}  // namespace kh
