#pragma once
// The desktop settings record: every user choice of the hub, 51 keys in a fixed order.
#include <cstdint>
#include <string>

#include "core/json_record.h"

namespace kh {

// Host-bearing defaults, one constant each.
inline constexpr const char* kDefaultClockHost = "rz40-clock.local";
inline constexpr const char* kDefaultClockUrl = "http://rz40-clock.local";
inline constexpr const char* kOpenAiBaseUrl = "https://api.openai.com/v1";
inline constexpr const char* kDefaultCloudBaseUrl = "https://api.kalvory.com";

struct DesktopSettings {
  std::string ai_service;
  std::string clock_url;
  std::string transport_mode;
  std::string preferred_usb_port;
  std::string language;
  bool auto_chime_on_stop = true;
  bool auto_tts_on_stop = false;
  bool auto_rich_card_on_reply = true;
  bool auto_inject_terminal = true;
  bool paste_to_frontmost_cursor = false;
  std::string terminal_target;
  std::string asr_mode;
  std::string asr_locale;
  bool whisper_fallback_on_unauth = true;
  std::string whisper_base_url;
  std::string whisper_api_key;
  std::string whisper_model;
  std::string tts_mode;
  std::string tts_voice;
  std::uint32_t tts_rate = 185;
  std::string openai_tts_base_url;
  std::string openai_tts_api_key;
  std::string openai_tts_model;
  std::string openai_tts_voice;
  std::string cli_bin_path;
  bool use_npx = true;
  std::string cloud_base_url;
  std::string cloud_api_token;
  std::string cloud_user_email;
  std::string cloud_user_name;
  std::int64_t cloud_credits_balance = 0;
  std::string cloud_tts_voice;
  bool cloud_fallback_to_local = true;
  bool dismissed_cloud_voice_nudge = false;
  bool cloud_onboarding_prompted = false;
  bool realtime_voice_enabled = true;
  std::string cloud_tts_provider;
  std::string cloud_asr_provider;
  std::string ollama_base_url;
  std::string ollama_model;
  std::string realtime_transport_mode;
  std::uint16_t lan_realtime_port = 18790;
  std::string local_brain_target;
  std::string openclaw_base_url;
  std::string openclaw_api_token;
  std::string openclaw_agent_id;
  std::string active_device_sku;
  std::string active_cloud_device_id;
  std::string voice_duplex_mode;
  bool auto_summarize_preliminary = true;
  bool auto_speak_confirm_summary = true;

  static const json_record::RecordLayout<DesktopSettings>& record_layout();
  bool operator==(const DesktopSettings&) const = default;
};

// Every default; the language, speech locale and command-line script are worked out each time.
DesktopSettings default_desktop_settings();

// Reads a settings object (or array by position); the reader's error text otherwise.
Result<DesktopSettings> read_desktop_settings(const nlohmann::json& value);
Result<DesktopSettings> read_desktop_settings_text(const std::string& text);

// All 51 keys in order.
nlohmann::ordered_json desktop_settings_json(const DesktopSettings& settings);

}  // namespace kh
