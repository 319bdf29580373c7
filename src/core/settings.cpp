/*
 * Defines the hub's settings record. default_desktop_settings builds a fresh default set from the
 * machine. record_layout binds each JSON key to a member in a fixed order and is handed that
 * default builder. The read and write functions pass the layout to the generic json_record reader
 * and writer. Every read, default and output therefore goes through the one field list below.
 */
#include "core/settings.h"

#include "core/cli_discovery.h"
#include "core/language.h"

namespace kh {

using json_record::field;

// Nothing is cached, so each call runs language detection and command-line discovery again. Two
// calls on different machines, or after a change to the system language, can differ. Members not
// set here, such as the booleans, the tokens and cloud_credits_balance, keep the initialisers from
// the struct.
DesktopSettings default_desktop_settings() {
  DesktopSettings s;
  std::string language = detect_system_language();
  auto cli = discover_cli_bin_path();
  s.ai_service = "kalvory";
  s.clock_url = kDefaultClockUrl;
  s.transport_mode = "auto";
  s.preferred_usb_port = "";
  s.language = language;
  s.terminal_target = "auto";
  s.asr_mode = "macos";
  // The speech locale is derived from the detected language, so both follow the same detection.
  s.asr_locale = asr_locale_for_language(language);
  s.whisper_base_url = kOpenAiBaseUrl;
  s.whisper_model = "whisper-1";
  s.tts_mode = "macos";
  s.tts_voice = "auto";
  s.tts_rate = 185;
  s.openai_tts_base_url = kOpenAiBaseUrl;
  s.openai_tts_model = "tts-1";
  s.openai_tts_voice = "alloy";
  // When discovery finds no path, cli_bin_path is empty and use_npx becomes true. When a path is
  // found, use_npx becomes false, overriding the struct's initialiser of true.
  s.cli_bin_path = cli.value_or("");
  s.use_npx = s.cli_bin_path.empty();
  s.cloud_base_url = kDefaultCloudBaseUrl;
  s.cloud_tts_voice = "auto";
  s.cloud_tts_provider = "auto";
  s.cloud_asr_provider = "auto";
  s.ollama_base_url = "http://127.0.0.1:11434";
  s.ollama_model = "qwen2.5:7b";
  s.realtime_transport_mode = "auto";
  s.lan_realtime_port = 18790;
  s.local_brain_target = "openclaw";
  s.openclaw_base_url = "http://127.0.0.1:18789";
  s.openclaw_agent_id = "main";
  s.active_device_sku = "rz-40";
  s.voice_duplex_mode = "half_duplex";
  return s;
}

// The layout is a function-local static, built once on first use and then shared. Its order is the
// key order of the emitted object and, per the header, the position order when an array is read.
// Reordering entries therefore changes how positional input maps to members. A member with no
// entry here is not among the keys this layout reads or writes.
const json_record::RecordLayout<DesktopSettings>& DesktopSettings::record_layout() {
  using S = DesktopSettings;
  static const json_record::RecordLayout<S> layout{
      "DesktopSettings",
      {
          field("ai_service", &S::ai_service),
          field("clock_url", &S::clock_url),
          field("transport_mode", &S::transport_mode),
          field("preferred_usb_port", &S::preferred_usb_port),
          field("language", &S::language),
          field("auto_chime_on_stop", &S::auto_chime_on_stop),
          field("auto_tts_on_stop", &S::auto_tts_on_stop),
          field("auto_rich_card_on_reply", &S::auto_rich_card_on_reply),
          field("auto_inject_terminal", &S::auto_inject_terminal),
          field("paste_to_frontmost_cursor", &S::paste_to_frontmost_cursor),
          field("terminal_target", &S::terminal_target),
          field("asr_mode", &S::asr_mode),
          field("asr_locale", &S::asr_locale),
          field("whisper_fallback_on_unauth", &S::whisper_fallback_on_unauth),
          field("whisper_base_url", &S::whisper_base_url),
          field("whisper_api_key", &S::whisper_api_key),
          field("whisper_model", &S::whisper_model),
          field("tts_mode", &S::tts_mode),
          field("tts_voice", &S::tts_voice),
          field("tts_rate", &S::tts_rate),
          field("openai_tts_base_url", &S::openai_tts_base_url),
          field("openai_tts_api_key", &S::openai_tts_api_key),
          field("openai_tts_model", &S::openai_tts_model),
          field("openai_tts_voice", &S::openai_tts_voice),
          field("cli_bin_path", &S::cli_bin_path),
          field("use_npx", &S::use_npx),
          field("cloud_base_url", &S::cloud_base_url),
          field("cloud_api_token", &S::cloud_api_token),
          field("cloud_user_email", &S::cloud_user_email),
          field("cloud_user_name", &S::cloud_user_name),
          field("cloud_credits_balance", &S::cloud_credits_balance),
          field("cloud_tts_voice", &S::cloud_tts_voice),
          field("cloud_fallback_to_local", &S::cloud_fallback_to_local),
          field("dismissed_cloud_voice_nudge", &S::dismissed_cloud_voice_nudge),
          field("cloud_onboarding_prompted", &S::cloud_onboarding_prompted),
          field("realtime_voice_enabled", &S::realtime_voice_enabled),
          field("cloud_tts_provider", &S::cloud_tts_provider),
          field("cloud_asr_provider", &S::cloud_asr_provider),
          field("ollama_base_url", &S::ollama_base_url),
          field("ollama_model", &S::ollama_model),
          field("realtime_transport_mode", &S::realtime_transport_mode),
          field("lan_realtime_port", &S::lan_realtime_port),
          field("local_brain_target", &S::local_brain_target),
          field("openclaw_base_url", &S::openclaw_base_url),
          field("openclaw_api_token", &S::openclaw_api_token),
          field("openclaw_agent_id", &S::openclaw_agent_id),
          field("active_device_sku", &S::active_device_sku),
          field("active_cloud_device_id", &S::active_cloud_device_id),
          field("voice_duplex_mode", &S::voice_duplex_mode),
          field("auto_summarize_preliminary", &S::auto_summarize_preliminary),
          field("auto_speak_confirm_summary", &S::auto_speak_confirm_summary),
      },
      default_desktop_settings};
  return layout;
}

// Any failure comes back as the json_record reader's error text, unchanged.
Result<DesktopSettings> read_desktop_settings(const nlohmann::json& value) {
  return json_record::from_json<DesktopSettings>(value);
}

// Same as above, but parsing the JSON text first through the same layout.
Result<DesktopSettings> read_desktop_settings_text(const std::string& text) {
  return json_record::from_text<DesktopSettings>(text);
}

// ordered_json keeps the layout's key order, so the file text lists keys in the order of the field
// list.
nlohmann::ordered_json desktop_settings_json(const DesktopSettings& settings) {
  return json_record::to_json(settings);
}

}  // namespace kh
