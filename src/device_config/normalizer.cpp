/*
 * Brings every field of a configuration document into its allowed set. Text is trimmed and cut to
 * a character limit, numbers are clamped, and enumerations fold to canonical lowercase values with
 * a fallback. The legacy on/off audio flags are reconciled with the newer scene and sound modes.
 * The public normalize_* functions also map single values. merge_requested_audio copies local
 * audio choices that the clock's reply left out into the read-back and passes the result through
 * normalize_device_config.
 */
#include "device_config/normalizer.h"

#include <algorithm>
#include <initializer_list>

#include "core/builtin_characters.h"
#include "core/language.h"
#include "core/text.h"

namespace kh {

namespace {

bool blank(std::string_view text) { return trim(text).empty(); }

// Trims before lower-casing, so " Auto " and "AUTO" both fold to "auto".
std::string folded(std::string_view text) { return ascii_lower(trim(text)); }

// The canonical value when the folded text is one of `kept`, else `fallback`.
std::string one_of(std::string_view text, std::initializer_list<const char*> kept, const char* fallback) {
  // Returns the folded text rather than the input: " Volume " becomes "volume".
  std::string f = folded(text);
  for (const char* k : kept)
    if (f == k) return f;
  return fallback;
}

std::string cut_or(std::string_view text, std::size_t limit, const char* fallback) {
  // Blank text gets the fallback; any other text is trimmed and cut to limit characters.
  return blank(text) ? fallback : trim_to_chars(text, limit);
}

std::string normalize_device_id(std::string_view raw) {
  // Collects at most twelve hex digits, upper-cased, and skips every other character. Example:
  // "aa:bb:cc:dd:ee:ff" gives "AABBCCDDEEFF".
  std::string digits = [&] {
    std::string out;
    for (char c : raw) {
      bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!hex) continue;
      out += (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c;
      if (out.size() == 12) break;
    }
    return out;
  }();
  // With fewer than twelve hex digits the raw text is kept, only trimmed and upper-cased, so
  // "dev-42" becomes "DEV-42".
  return digits.size() == 12 ? digits : ascii_upper(trim(raw));
}

bool is_custom_name_key(const std::string& key) {
  // Keys arrive folded and with underscores turned into hyphens, so "zh_TW" matches as "zh-tw".
  static const char* kForms[] = {"en",    "zh",    "ja",    "ko",    "es",    "fr",     "de",      "en-us",
                                 "en-gb", "zh-cn", "zh-sg", "zh-tw", "zh-hk", "zh-mo",  "ja-jp",   "ko-kr",
                                 "es-es", "fr-fr", "de-de", "es-419", "zh-hans", "zh-hant"};
  for (const char* form : kForms)
    if (key == form) return true;
  return false;
}

std::map<std::string, std::string> normalize_custom_names(const std::map<std::string, std::string>& names) {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : names) {  // ascending keys: the greatest key mapping to a code wins
    std::string form = folded(key);
    std::replace(form.begin(), form.end(), '_', '-');
    if (!is_custom_name_key(form)) continue;
    // Names are cut to 47 characters, and entries whose name ends up empty are dropped.
    std::string name = trim_to_chars(value, 47);
    if (name.empty()) continue;
    // The stored key is the clock-language form of the original key, so several accepted forms can
    // land on the same key.
    out[normalize_clock_language(key)] = name;
  }
  return out;
}

void normalize_notes(std::vector<std::uint16_t>& notes) {
  if (notes.empty()) {
    // An empty melody gets a four-note default instead of staying empty.
    notes = {523, 659, 784, 988};
    return;
  }
  // Only the first 16 notes are kept. Nonzero notes are clamped into 130..4000, and zero values
  // are left as they are.
  if (notes.size() > 16) notes.resize(16);
  for (auto& note : notes)
    if (note != 0) note = std::clamp<std::uint16_t>(note, 130, 4000);
}

std::string normalize_voice_lang(std::string_view lang) {
  std::string f = folded(lang);
  // Blank text, "auto" and both "follow" spellings store "follow_ui"; anything else goes through
  // the clock language rule.
  if (f.empty() || f == "auto" || f == "follow_ui" || f == "follow-ui") return "follow_ui";
  return normalize_clock_language(f);
}

}  // namespace

std::string normalize_scene_mode(std::string_view mode, std::string_view fallback) {
  std::string f = folded(mode);
  if (f == "tts" || f == "content" || f == "summary") return "content";
  if (f == "phrase" || f == "poetic" || f == "canned") return "phrase";
  if (f == "beep" || f == "chime" || f == "signature") return "chime";
  if (f == "smart") return "smart";
  if (f == "off" || f == "mute" || f == "none" || f == "silent") return "off";
  // Blank text matches no spelling, so it falls through to the fallback.
  return std::string(fallback);
}

std::string normalize_sound_mode(std::string_view mode) {
  std::string f = folded(mode);
  if (f == "vc" || f == "clone" || f == "cloned") return "cloned";
  if (f == "mech" || f == "chime" || f == "mechanical") return "mechanical";
  // Any unrecognised text, blank included, becomes "human".
  return "human";
}

std::string normalize_voice_engine(std::string_view engine) {
  std::string f = folded(engine);
  // Only "cloud" and "kalvory_cloud" select the cloud engine; everything else, blank included, is
  // "system".
  return (f == "cloud" || f == "kalvory_cloud") ? "cloud" : "system";
}

std::string normalize_notify_sound(std::string_view sound) {
  return one_of(sound, {"radar_ping", "amber_bell", "cyber_ack"}, "double_beep");
}

bool is_builtin_voice_ref(std::string_view voice) {
  std::string f = folded(voice);
  // Blank and "auto" count as built-in, so an unset system voice becomes "builtin:warm_female" in
  // normalize_device_config.
  return f.empty() || f == "auto" || starts_with(f, "builtin:") || f == "deep_male" || f == "clear_male" ||
         f == "warm_female" || f == "bright_female";
}

std::string canonical_builtin_voice_id(std::string_view voice) {
  std::string f = folded(voice);
  // The prefix is stripped and the rest trimmed before matching, so "builtin: Deep-Male" gives
  // "builtin:deep_male"; unknown names fall back to warm_female.
  if (starts_with(f, "builtin:")) f = trim(std::string_view(f).substr(8));
  if (f == "deep_male" || f == "deep-male") return "builtin:deep_male";
  if (f == "bright_female" || f == "bright-female") return "builtin:bright_female";
  if (f == "clear_male" || f == "clear-male") return "builtin:clear_male";
  return "builtin:warm_female";
}

DeviceConfigV1 normalize_device_config(DeviceConfigV1 c) {
  // The schema is overwritten rather than checked, so a document with any schema value is
  // accepted.
  c.schema = kDeviceConfigSchema;
  c.device.sku = cut_or(c.device.sku, 24, "RZ-40");
  c.device.fw_id = cut_or(c.device.fw_id, 32, "task-lamp");
  c.device.fw_version = cut_or(c.device.fw_version, 24, "2.4.0");
  c.device.device_id = normalize_device_id(c.device.device_id);

  c.system.ui_lang = normalize_clock_language(c.system.ui_lang);
  // A brightness of 0 becomes 5, and time zone offsets are held to -720..840 minutes.
  c.system.brightness_pct = std::clamp<std::uint8_t>(c.system.brightness_pct, 5, 100);
  c.system.tz_offset_min = std::clamp<std::int32_t>(c.system.tz_offset_min, -720, 840);
  c.controls.knob_mode = one_of(c.controls.knob_mode, {"volume", "pomodoro", "scroll_content", "switch_sessions"}, "auto");

  c.persona.avatar_id = normalize_character_id(c.persona.avatar_id);
  c.persona.custom_name = trim_to_chars(c.persona.custom_name, 47);
  c.persona.custom_names = normalize_custom_names(c.persona.custom_names);

  auto& a = c.audio;
  a.volume_pct = std::min<std::uint8_t>(a.volume_pct, 100);
  a.signature_sound = one_of(
      a.signature_sound, {"none", "custom", "zen_bowl", "cyber_pulse", "warm_marimba", "retro_arcade"}, "crystal_chord");
  normalize_notes(a.custom_signature_notes);
  a.custom_signature_timbre = one_of(a.custom_signature_timbre, {"bowl", "sine", "synth", "square", "marimba"}, "bell");
  a.custom_signature_tempo_ms = std::clamp<std::uint16_t>(a.custom_signature_tempo_ms, 40, 500);
  a.voice_lang = normalize_voice_lang(a.voice_lang);
  std::string partner = trim(a.partner_mode);
  // Compared after trimming but without folding case, so "Broadcast" becomes empty.
  a.partner_mode = (partner == "broadcast" || partner == "interactive") ? partner : "";
  a.poetic_custom_text = trim_to_chars(a.poetic_custom_text, 256);
  a.system_voice_name = trim_to_chars(a.system_voice_name, 64);
  // After cutting, a blank, "auto" or built-in name is rewritten to its canonical builtin id; any
  // other name stays as an operating-system voice.
  if (is_builtin_voice_ref(a.system_voice_name)) a.system_voice_name = canonical_builtin_voice_id(a.system_voice_name);
  a.tts_voice_id = trim_to_chars(a.tts_voice_id, 128);
  // "auto" in any case clears the id, which later counts as no cloud voice.
  if (ascii_lower(a.tts_voice_id) == "auto") a.tts_voice_id.clear();
  a.tts_provider_id = trim_to_chars(a.tts_provider_id, 64);
  if (ascii_lower(a.tts_provider_id) == "auto") a.tts_provider_id.clear();
  a.sfx_prompt = trim_to_chars(a.sfx_prompt, 256);
  a.confirm_custom_text = trim_to_chars(a.confirm_custom_text, 160);
  a.notify_custom_text = trim_to_chars(a.notify_custom_text, 160);
  a.confirm_alert_sound = normalize_notify_sound(a.confirm_alert_sound);

  // The scene modes and the on/off flags of older documents must tell the same story.
  if (!blank(a.on_done_mode)) {
    // A scene mode that is already set wins over the legacy flags; unknown text becomes "phrase".
    a.on_done_mode = normalize_scene_mode(a.on_done_mode, "phrase");
  } else if (a.play_poetic_voice_on_done) {
    a.on_done_mode = "phrase";
    if (!a.play_signature_on_done) a.chime_before_voice = false;
  } else {
    // Example: the signature flag off, or signature sound "none", gives "off"; the flag on with
    // "zen_bowl" gives "chime".
    a.on_done_mode = (!a.play_signature_on_done || a.signature_sound == "none") ? "off" : "chime";
  }
  a.on_confirm_mode = normalize_scene_mode(a.on_confirm_mode, "content");
  a.on_notify_mode = normalize_scene_mode(a.on_notify_mode, "chime");
  // The sound mode is settled before the engine because the engine fallback reads it.
  if (!blank(a.sound_mode)) {
    a.sound_mode = normalize_sound_mode(a.sound_mode);
  } else if (a.tts_voice_id.size() > 2 && starts_with(a.tts_voice_id, "vc_")) {
    a.sound_mode = "cloned";
  } else if (a.tts_voice_id.empty() && !a.play_poetic_voice_on_done && a.play_signature_on_done &&
             a.signature_sound != "none") {
    a.sound_mode = "mechanical";
  } else {
    a.sound_mode = "human";
  }
  if (!blank(a.voice_engine)) {
    a.voice_engine = normalize_voice_engine(a.voice_engine);
  } else {
    // With no engine given, a cloned mode or any cloud voice or provider selects the cloud engine.
    bool cloud = a.sound_mode == "cloned" || !a.tts_voice_id.empty() || !a.tts_provider_id.empty();
    a.voice_engine = cloud ? "cloud" : "system";
  }

  // The legacy flags are recomputed from the modes so both views agree. Example: "mechanical"
  // sound with "zen_bowl" and on_done "chime" gives poetic false and signature true; "human" sound
  // with "phrase" and chime_before_voice false gives poetic true and signature false.
  bool has_sound = a.signature_sound != "none";
  if (a.sound_mode == "mechanical") {
    a.play_poetic_voice_on_done = false;
    a.play_signature_on_done = has_sound && a.on_done_mode != "off";
  } else {
    a.play_poetic_voice_on_done = a.on_done_mode == "phrase";
    if (!has_sound || a.on_done_mode == "off") a.play_signature_on_done = false;
    else if (a.on_done_mode == "chime") a.play_signature_on_done = true;
    else a.play_signature_on_done = a.chime_before_voice;
  }
  return c;
}

DeviceConfigV1 merge_requested_audio(DeviceConfigV1 read_back, const DeviceConfigV1& local, const nlohmann::json& reply) {
  const nlohmann::json* selected = &reply;
  // The reply may wrap the document in "config" or "device_config"; otherwise the reply itself is
  // taken as the document.
  if (reply.is_object() && reply.contains("config")) selected = &reply.at("config");
  else if (reply.is_object() && reply.contains("device_config")) selected = &reply.at("device_config");
  const nlohmann::json* audio = nullptr;
  if (selected->is_object() && selected->contains("audio") && selected->at("audio").is_object())
    audio = &selected->at("audio");
  // Without an "audio" object every listed key counts as missing, so all of those fields take the
  // local values.
  auto lacks = [&](const char* key) { return audio == nullptr || !audio->contains(key); };

  auto& r = read_back.audio;
  const auto& l = local.audio;
// Only the fields listed below can come from local; volume, mute, the signature settings and the
// rest keep the clock's values.
#define KH_TAKE_LOCAL(name) \
  if (lacks(#name)) r.name = l.name
  KH_TAKE_LOCAL(sound_mode);
  KH_TAKE_LOCAL(voice_engine);
  KH_TAKE_LOCAL(system_voice_name);
  KH_TAKE_LOCAL(tts_voice_id);
  KH_TAKE_LOCAL(tts_provider_id);
  KH_TAKE_LOCAL(sfx_prompt);
  KH_TAKE_LOCAL(on_done_mode);
  KH_TAKE_LOCAL(on_confirm_mode);
  KH_TAKE_LOCAL(on_notify_mode);
  KH_TAKE_LOCAL(chime_before_voice);
  KH_TAKE_LOCAL(stream_tts);
  KH_TAKE_LOCAL(partner_mode);
  KH_TAKE_LOCAL(partner_important_only);
  KH_TAKE_LOCAL(confirm_alert_sound);
  KH_TAKE_LOCAL(confirm_custom_text);
  KH_TAKE_LOCAL(notify_custom_text);
#undef KH_TAKE_LOCAL
  // Normalising after the merge reconciles the mixed fields, for instance recomputing the legacy
  // flags from the merged modes.
  return normalize_device_config(std::move(read_back));
}

}  // namespace kh
