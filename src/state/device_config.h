#pragma once
// The clock's versioned configuration document "kalvory.device.config.v1": its five parts with
// their defaults, the strict readers and the JSON forms it is written in.
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json_record.h"

namespace kh {

inline constexpr const char* kDeviceConfigSchema = "kalvory.device.config.v1";

struct DeviceIdentityV1 {
  std::string sku = "RZ-40";
  std::string fw_id = "task-lamp";
  std::string fw_version = "2.4.0";
  std::string device_id;  // 12 upper-case hexadecimal digits once normalised

  static const json_record::RecordLayout<DeviceIdentityV1>& record_layout();
  bool operator==(const DeviceIdentityV1&) const = default;
};

struct DeviceSystemConfigV1 {
  std::string ui_lang;
  std::uint8_t brightness_pct = 85;
  bool time_24h = true;
  std::int32_t tz_offset_min = 0;  // local time minus UTC

  static const json_record::RecordLayout<DeviceSystemConfigV1>& record_layout();
  bool operator==(const DeviceSystemConfigV1&) const = default;
};

struct DeviceControlsConfigV1 {
  std::string knob_mode = "auto";
  bool knob_invert = false;
  bool auto_expand_on_turn = true;

  static const json_record::RecordLayout<DeviceControlsConfigV1>& record_layout();
  bool operator==(const DeviceControlsConfigV1&) const = default;
};

struct DevicePersonaConfigV1 {
  std::string avatar_id = "deva";
  std::string custom_name;
  std::map<std::string, std::string> custom_names;  // clock language -> name

  static const json_record::RecordLayout<DevicePersonaConfigV1>& record_layout();
  bool operator==(const DevicePersonaConfigV1&) const = default;
};

struct DeviceAudioConfigV1 {
  bool muted = false;
  std::uint8_t volume_pct = 75;
  std::string signature_sound = "crystal_chord";
  std::vector<std::uint16_t> custom_signature_notes = {523, 659, 784, 988};
  std::string custom_signature_timbre = "bell";
  std::uint16_t custom_signature_tempo_ms = 95;
  bool play_signature_on_done = true;
  bool play_poetic_voice_on_done = true;
  std::string voice_lang = "follow_ui";
  std::string poetic_custom_text;
  std::string sound_mode = "human";
  std::string voice_engine = "system";
  std::string system_voice_name = "builtin:warm_female";
  std::string tts_voice_id;
  std::string tts_provider_id;
  std::string sfx_prompt;
  std::string on_done_mode = "phrase";
  std::string on_confirm_mode = "content";
  std::string on_notify_mode = "chime";
  bool chime_before_voice = true;
  bool stream_tts = false;
  std::string partner_mode;
  bool partner_important_only = true;
  std::string confirm_alert_sound = "double_beep";
  std::string confirm_custom_text;
  std::string notify_custom_text;

  static const json_record::RecordLayout<DeviceAudioConfigV1>& record_layout();
  bool operator==(const DeviceAudioConfigV1&) const = default;
};

struct DeviceConfigV1 {
  std::optional<std::string> imported_chime;  // Base64 IMA-ADPCM clip of the imported done chime
  std::string schema = kDeviceConfigSchema;
  DeviceIdentityV1 device;
  DeviceSystemConfigV1 system;
  DeviceControlsConfigV1 controls;
  DevicePersonaConfigV1 persona;
  DeviceAudioConfigV1 audio;
  // Bookkeeping that only the desktop keeps: never sent to the clock or the cloud.
  std::optional<std::string> sync_via;  // "usb", "http" or "cache"
  std::optional<bool> synced_from_device;
  std::optional<std::string> updated_at;
  std::optional<std::uint64_t> signature_adpcm_bytes;
  std::optional<std::uint64_t> custom_voice_bytes;

  static const json_record::RecordLayout<DeviceConfigV1>& record_layout();
  bool operator==(const DeviceConfigV1&) const = default;
};

DeviceConfigV1 default_device_config();
DeviceIdentityV1 default_device_identity();
// The detected system language and the local time-zone offset of this moment.
DeviceSystemConfigV1 default_system_config();
DeviceControlsConfigV1 default_controls_config();
DevicePersonaConfigV1 default_persona_config();
DeviceAudioConfigV1 default_audio_config();
std::string default_system_voice_name();

// Readers: missing keys take the defaults (inside an audio object, the newer scene and voice keys
// read as empty so the normaliser derives them), unknown keys are skipped, wrong types fail with
// the reader's message. The text form also refuses a repeated key.
Result<DeviceConfigV1> parse_device_config_text(const std::string& text);
Result<DeviceConfigV1> parse_device_config_arg(const nlohmann::json& value);
Result<DeviceIdentityV1> read_device_identity(const nlohmann::json& value);
Result<DeviceSystemConfigV1> read_device_system_config(const nlohmann::json& value);
Result<DeviceControlsConfigV1> read_device_controls_config(const nlohmann::json& value);
Result<DevicePersonaConfigV1> read_device_persona_config(const nlohmann::json& value);
Result<DeviceAudioConfigV1> read_device_audio_config(const nlohmann::json& value);

// The whole document in declaration order, absent bookkeeping left out.
nlohmann::ordered_json device_config_json(const DeviceConfigV1& config);
std::string device_config_to_json(const DeviceConfigV1& config);         // compact
std::string device_config_to_pretty_json(const DeviceConfigV1& config);  // indented, no final line feed
// As JSON object values (keys in ascending byte order).
nlohmann::json device_identity_to_value(const DeviceIdentityV1& identity);
nlohmann::json device_controls_to_value(const DeviceControlsConfigV1& controls);

// Seconds since 1970-01-01 of a broken-down time read as UTC (days-from-civil; no range checks).
std::int64_t tm_to_unix_seconds(const std::tm& tm);
// Local time minus UTC at `unix_seconds`, in seconds; nothing when the local time is unknown.
std::optional<std::int64_t> local_utc_offset_seconds(std::int64_t unix_seconds);
// The default offset of a new document: minutes, clamped to -720..840, 480 when unknown.
std::int32_t default_tz_offset_minutes();

}  // namespace kh
