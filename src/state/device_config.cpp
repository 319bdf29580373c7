/*
 * Builds the defaults of the configuration document, the JSON layouts that read and write each
 * part, and the local time-zone offset that a new document starts with. Each part's record_layout
 * names its keys in write order, together with the factory that supplies values for missing keys.
 * The parse and read functions and the JSON writers all go through json_record with these layouts.
 * The system defaults depend on the machine: its detected language, and the UTC offset at the
 * moment they are built, which default_tz_offset_minutes finds by converting the local broken-down
 * time back to seconds as if it were UTC.
 */
#include "state/device_config.h"

#include <algorithm>
#include <chrono>

#include "core/language.h"

namespace kh {

using json_record::field;
using json_record::omitted_when_absent;

DeviceIdentityV1 default_device_identity() { return DeviceIdentityV1{}; }

DeviceSystemConfigV1 default_system_config() {
  DeviceSystemConfigV1 system;
  // Both values are read at the moment of the call, so two documents built on either side of a
  // daylight-saving change can differ in tz_offset_min.
  system.ui_lang = detect_system_language();
  system.tz_offset_min = default_tz_offset_minutes();
  return system;
}

DeviceControlsConfigV1 default_controls_config() { return DeviceControlsConfigV1{}; }
DevicePersonaConfigV1 default_persona_config() { return DevicePersonaConfigV1{}; }
DeviceAudioConfigV1 default_audio_config() { return DeviceAudioConfigV1{}; }
// Returns the same text as the member default of DeviceAudioConfigV1::system_voice_name.
std::string default_system_voice_name() { return "builtin:warm_female"; }

// Only the system part needs a computed default; every other part keeps its member initialisers.
DeviceConfigV1 default_device_config() {
  DeviceConfigV1 config;
  config.system = default_system_config();
  return config;
}

const json_record::RecordLayout<DeviceIdentityV1>& DeviceIdentityV1::record_layout() {
  using R = DeviceIdentityV1;
  // The function-local static is built once, on first use, and the returned reference stays valid
  // for the rest of the process.
  static const json_record::RecordLayout<R> layout{
      "DeviceIdentityV1",
      {field("sku", &R::sku), field("fw_id", &R::fw_id), field("fw_version", &R::fw_version),
       field("device_id", &R::device_id)},
      default_device_identity};
  return layout;
}

const json_record::RecordLayout<DeviceSystemConfigV1>& DeviceSystemConfigV1::record_layout() {
  using R = DeviceSystemConfigV1;
  // Because default_system_config is this layout's factory, a system object that lacks keys gets
  // the current language and offset for them.
  static const json_record::RecordLayout<R> layout{
      "DeviceSystemConfigV1",
      {field("ui_lang", &R::ui_lang), field("brightness_pct", &R::brightness_pct), field("time_24h", &R::time_24h),
       field("tz_offset_min", &R::tz_offset_min)},
      default_system_config};
  return layout;
}

const json_record::RecordLayout<DeviceControlsConfigV1>& DeviceControlsConfigV1::record_layout() {
  using R = DeviceControlsConfigV1;
  static const json_record::RecordLayout<R> layout{
      "DeviceControlsConfigV1",
      {field("knob_mode", &R::knob_mode), field("knob_invert", &R::knob_invert),
       field("auto_expand_on_turn", &R::auto_expand_on_turn)},
      default_controls_config};
  return layout;
}

const json_record::RecordLayout<DevicePersonaConfigV1>& DevicePersonaConfigV1::record_layout() {
  using R = DevicePersonaConfigV1;
  static const json_record::RecordLayout<R> layout{
      "DevicePersonaConfigV1",
      {field("avatar_id", &R::avatar_id), field("custom_name", &R::custom_name),
       field("custom_names", &R::custom_names)},
      default_persona_config};
  return layout;
}

const json_record::RecordLayout<DeviceAudioConfigV1>& DeviceAudioConfigV1::record_layout() {
  using R = DeviceAudioConfigV1;
  // This factory differs from default_audio_config, which keeps the member defaults for the six
  // keys this one blanks.
  static const json_record::RecordLayout<R> layout{
      "DeviceAudioConfigV1",
      {field("muted", &R::muted),
       field("volume_pct", &R::volume_pct),
       field("signature_sound", &R::signature_sound),
       field("custom_signature_notes", &R::custom_signature_notes),
       field("custom_signature_timbre", &R::custom_signature_timbre),
       field("custom_signature_tempo_ms", &R::custom_signature_tempo_ms),
       field("play_signature_on_done", &R::play_signature_on_done),
       field("play_poetic_voice_on_done", &R::play_poetic_voice_on_done),
       field("voice_lang", &R::voice_lang),
       field("poetic_custom_text", &R::poetic_custom_text),
       field("sound_mode", &R::sound_mode),
       field("voice_engine", &R::voice_engine),
       field("system_voice_name", &R::system_voice_name),
       field("tts_voice_id", &R::tts_voice_id),
       field("tts_provider_id", &R::tts_provider_id),
       field("sfx_prompt", &R::sfx_prompt),
       field("on_done_mode", &R::on_done_mode),
       field("on_confirm_mode", &R::on_confirm_mode),
       field("on_notify_mode", &R::on_notify_mode),
       field("chime_before_voice", &R::chime_before_voice),
       field("stream_tts", &R::stream_tts),
       field("partner_mode", &R::partner_mode),
       field("partner_important_only", &R::partner_important_only),
       field("confirm_alert_sound", &R::confirm_alert_sound),
       field("confirm_custom_text", &R::confirm_custom_text),
       field("notify_custom_text", &R::notify_custom_text)},
      [] {
        // Documents older than the scene modes lack these keys: empty lets the normaliser derive
        // them from the on/off flags those documents carry.
        DeviceAudioConfigV1 audio;
        audio.sound_mode.clear();
        audio.voice_engine.clear();
        audio.on_done_mode.clear();
        audio.on_confirm_mode.clear();
        audio.on_notify_mode.clear();
        audio.confirm_alert_sound.clear();
        return audio;
      }};
  return layout;
}

const json_record::RecordLayout<DeviceConfigV1>& DeviceConfigV1::record_layout() {
  using R = DeviceConfigV1;
  static const json_record::RecordLayout<R> layout{
      "DeviceConfigV1",
      {omitted_when_absent("imported_chime", &R::imported_chime), field("schema", &R::schema),
       field("device", &R::device), field("system", &R::system), field("controls", &R::controls),
       field("persona", &R::persona), field("audio", &R::audio), omitted_when_absent("sync_via", &R::sync_via),
       omitted_when_absent("synced_from_device", &R::synced_from_device),
       omitted_when_absent("updated_at", &R::updated_at),
       omitted_when_absent("signature_adpcm_bytes", &R::signature_adpcm_bytes),
       omitted_when_absent("custom_voice_bytes", &R::custom_voice_bytes)},
      default_device_config};
  return layout;
}

Result<DeviceConfigV1> parse_device_config_text(const std::string& text) {
  return json_record::from_text<DeviceConfigV1>(text);
}
Result<DeviceConfigV1> parse_device_config_arg(const nlohmann::json& value) {
  return json_record::from_json<DeviceConfigV1>(value);
}
Result<DeviceIdentityV1> read_device_identity(const nlohmann::json& value) {
  return json_record::from_json<DeviceIdentityV1>(value);
}
Result<DeviceSystemConfigV1> read_device_system_config(const nlohmann::json& value) {
  return json_record::from_json<DeviceSystemConfigV1>(value);
}
Result<DeviceControlsConfigV1> read_device_controls_config(const nlohmann::json& value) {
  return json_record::from_json<DeviceControlsConfigV1>(value);
}
Result<DevicePersonaConfigV1> read_device_persona_config(const nlohmann::json& value) {
  return json_record::from_json<DevicePersonaConfigV1>(value);
}
Result<DeviceAudioConfigV1> read_device_audio_config(const nlohmann::json& value) {
  return json_record::from_json<DeviceAudioConfigV1>(value);
}

nlohmann::ordered_json device_config_json(const DeviceConfigV1& config) { return json_record::to_json(config); }

std::string device_config_to_json(const DeviceConfigV1& config) {
  return json_record::dump_compact(device_config_json(config));
}

std::string device_config_to_pretty_json(const DeviceConfigV1& config) {
  return json_record::dump_pretty(device_config_json(config));
}

nlohmann::json device_identity_to_value(const DeviceIdentityV1& identity) {
  // Writes the four identity keys directly rather than through the layout, so these names must
  // stay equal to the ones in record_layout.
  return {{"sku", identity.sku},
          {"fw_id", identity.fw_id},
          {"fw_version", identity.fw_version},
          {"device_id", identity.device_id}};
}

nlohmann::json device_controls_to_value(const DeviceControlsConfigV1& controls) {
  return {{"knob_mode", controls.knob_mode},
          {"knob_invert", controls.knob_invert},
          {"auto_expand_on_turn", controls.auto_expand_on_turn}};
}

std::int64_t tm_to_unix_seconds(const std::tm& tm) {
  // Rounds toward negative infinity, whereas C++ division truncates toward zero: floor_div(-1,
  // 400) gives 0 - 1 = -1, not 0.
  auto floor_div = [](std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); };
  std::int64_t month = tm.tm_mon;
  // Counts each year from March, so January and February belong to the previous year and any leap
  // day falls at the end of the counted year.
  std::int64_t y = static_cast<std::int64_t>(tm.tm_year) + 1900 - (month <= 1 ? 1 : 0);
  std::int64_t era = floor_div(y, 400);
  std::int64_t yoe = y - era * 400;
  // Months are numbered from March: March is 0, December is 9, January is 10 and February is 11.
  // (153 * mp + 2) / 5 is then the count of days before that month, e.g. 306 for January.
  std::int64_t mp = month <= 1 ? month + 10 : month - 2;
  std::int64_t d = era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + (153 * mp + 2) / 5 + tm.tm_mday;
  // The constant is the d of 1970-01-01 times 86400. Worked: tm_year 70, tm_mon 0, tm_mday 1 give
  // y 1969, era 4, yoe 369, mp 10, so d = 584388 + 134685 + 92 - 3 + 306 + 1 = 719469, and 719469
  // * 86400 = 62162121600, so the result is 0.
  return d * 86400 + static_cast<std::int64_t>(tm.tm_hour) * 3600 + static_cast<std::int64_t>(tm.tm_min) * 60 +
         tm.tm_sec - 62162121600;
}

std::optional<std::int64_t> local_utc_offset_seconds(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  // Reloads the time-zone setting first so that a change to TZ is seen; localtime_r is not
  // required to do this itself.
  tzset();
  if (localtime_r(&t, &local) == nullptr) return std::nullopt;
  // The local wall time read as if it were UTC, minus the real instant, is the offset: at UTC+8
  // with unix_seconds 0, the local time 08:00 gives 28800.
  return tm_to_unix_seconds(local) - unix_seconds;
}

std::int32_t default_tz_offset_minutes() {
  auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch()).count();
  // A system clock set before 1970 is treated as the epoch.
  std::int64_t now = since_epoch < 0 ? 0 : since_epoch;
  auto offset = local_utc_offset_seconds(now);
  if (!offset) return 480;
  // Integer division drops leftover seconds toward zero: 19800 seconds (UTC+5:30) gives 330
  // minutes.
  std::int64_t minutes = *offset / 60;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(minutes, -720, 840));
}

}  // namespace kh
