/*
 * Converts between DeviceConfigV1 and the JSON the clock exchanges. build_device_config_payload
 * normalises the document, takes its wire form and writes the legacy keys over it.
 * parse_device_config_reply goes the other way: it picks the configuration object, checks that it
 * looks like one, parses the current schema, lets apply_legacy_keys fill fields that only older
 * names carry, and normalises the result. merge_clock_config_with_local then reconciles a parsed
 * reply with the local audio choices.
 */
#include "device_config/clock_document.h"

#include <algorithm>
#include <limits>

#include "core/language.h"
#include "core/text.h"
#include "device_config/device_config_store.h"
#include "device_config/normalizer.h"
#include "device_config/pet_names.h"

namespace kh {

using nlohmann::json;

// Order decides: an interactive partner mode speaks even in mechanical sound mode. Otherwise
// mechanical is silent, and any other mode speaks when one of the three scene rules is content,
// phrase or smart. For example partner "", sound "mechanical", on_done "phrase" gives false.
bool payload_speaking_flag(const DeviceAudioConfigV1& a) {
  if (a.partner_mode == "interactive") return true;
  if (a.sound_mode == "mechanical") return false;
  auto speaks = [](const std::string& mode) { return mode == "content" || mode == "phrase" || mode == "smart"; };
  return speaks(a.on_done_mode) || speaks(a.on_confirm_mode) || speaks(a.on_notify_mode);
}

json build_device_config_payload(const DeviceConfigV1& config) {
  DeviceConfigV1 n = normalize_device_config(config);
  json payload = device_config_wire_value(n);

  std::string name;
  // The per-language entry is looked up under the normalised screen language; a blank entry falls
  // back to the custom name. The name may end empty. Both keys get the same value.
  auto entry = n.persona.custom_names.find(normalize_clock_language(n.system.ui_lang));
  if (entry != n.persona.custom_names.end()) name = trim(entry->second);
  if (name.empty()) name = trim(n.persona.custom_name);
  payload["persona"]["avatar_name"] = name;
  payload["persona"]["custom_name"] = name;

  // The whole "display" object is replaced, so nothing the wire form put there survives.
  payload["display"] = {{"brightness_pct", n.system.brightness_pct},
                        {"time_24h", n.system.time_24h},
                        {"tz_offset_min", n.system.tz_offset_min}};

  // operator[] creates "audio" when the wire form lacks it; the first assignment turns that null
  // into an object.
  json& audio = payload["audio"];
  const auto& a = n.audio;
  audio["volume"] = a.volume_pct;
  audio["tts_enabled"] = payload_speaking_flag(a);
  audio["play_signature_on_complete"] = a.play_signature_on_done;
  audio["play_voice_on_complete"] = a.play_poetic_voice_on_done;
  if (a.partner_mode.empty()) {
    audio.erase("partner_mode");
    audio.erase("partner_important_only");
  }
  return payload;
}

// The returned reference points into `reply` and lives only as long as it does. When both keys
// exist, "config" wins.
const json& select_config_object(const json& reply) {
  if (reply.is_object()) {
    if (auto it = reply.find("config"); it != reply.end()) return *it;
    if (auto it = reply.find("device_config"); it != reply.end()) return *it;
  }
  return reply;
}

namespace {

// The unsigned case is tested first because nlohmann also reports unsigned numbers as integers.
// 250 gives 100; -5 and 42.0 give nothing.
std::optional<std::uint8_t> capped_percent(const json& value) {
  if (value.is_number_unsigned()) return static_cast<std::uint8_t>(std::min<std::uint64_t>(value.get<std::uint64_t>(), 100));
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint8_t>(std::min<std::int64_t>(value.get<std::int64_t>(), 100));
  return std::nullopt;
}

// Returns null when `object` is not an object or lacks the key. A pointer it returns points into
// `object`.
const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Older firmware reports some settings under other names; they count only where the current key
// is missing.
void apply_legacy_keys(DeviceConfigV1& c, const json& o) {
  // The flat device keys are read only when no "device" key exists at all.
  if (!o.contains("device")) {
    if (const json* v = member(o, "device_id"); v && v->is_string()) c.device.device_id = v->get<std::string>();
    if (const json* v = member(o, "fw_variant"); v && v->is_string()) c.device.fw_id = v->get<std::string>();
    if (const json* v = member(o, "fw_version"); v && v->is_string()) c.device.fw_version = v->get<std::string>();
  }
  if (const json* display = member(o, "display"); display && display->is_object()) {
    const json* system = member(o, "system");
    // True when the system part is absent, is not an object, or lacks the key.
    auto system_lacks = [&](const char* key) { return system == nullptr || !system->is_object() || !system->contains(key); };
    if (const json* v = member(*display, "brightness_pct"); v && system_lacks("brightness_pct"))
      if (auto pct = capped_percent(*v)) c.system.brightness_pct = *pct;
    if (const json* v = member(*display, "time_24h"); v && v->is_boolean() && system_lacks("time_24h"))
      c.system.time_24h = v->get<bool>();
    if (const json* v = member(*display, "tz_offset_min"); v && v->is_number_integer() && system_lacks("tz_offset_min")) {
      // Unsigned values are capped at the int32 maximum before conversion so they cannot turn
      // negative. Signed values are clamped, so -100000000000 becomes the int32 minimum.
      auto minutes = v->is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                   v->get<std::uint64_t>(), std::numeric_limits<std::int32_t>::max()))
                                             : v->get<std::int64_t>();
      c.system.tz_offset_min = static_cast<std::int32_t>(std::clamp<std::int64_t>(
          minutes, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
    }
  }
  if (const json* persona = member(o, "persona"); persona && persona->is_object() && !persona->contains("custom_name")) {
    if (const json* v = member(*persona, "avatar_name"); v && v->is_string()) {
      std::string name = v->get<std::string>();
      // A blank or default pet name is stored as empty, so an echoed default is not kept as a
      // custom name. A kept name is stored untrimmed.
      c.persona.custom_name = (!trim(name).empty() && !is_default_pet_name(name)) ? name : "";
    }
  }
  if (const json* audio = member(o, "audio"); audio && audio->is_object()) {
    if (const json* v = member(*audio, "volume"); v && !audio->contains("volume_pct"))
      if (auto pct = capped_percent(*v)) c.audio.volume_pct = *pct;
    if (const json* v = member(*audio, "play_signature_on_complete");
        v && v->is_boolean() && !audio->contains("play_signature_on_done"))
      c.audio.play_signature_on_done = v->get<bool>();
    // play_voice_on_complete takes precedence. tts_enabled is read only when that key is absent; a
    // present non-boolean value sets nothing.
    if (!audio->contains("play_poetic_voice_on_done")) {
      const json* v = member(*audio, "play_voice_on_complete");
      if (v == nullptr) v = member(*audio, "tts_enabled");
      if (v && v->is_boolean()) c.audio.play_poetic_voice_on_done = v->get<bool>();
    }
  }
}

}  // namespace

Result<DeviceConfigV1> parse_device_config_reply(const json& reply) {
  const json& o = select_config_object(reply);
  if (!o.is_object()) return fail("Device config response is not a JSON object");
  // The reply counts as a configuration when the schema matches or any of the five section keys is
  // present.
  bool recognised = (o.contains("schema") && o.at("schema") == kDeviceConfigSchema);
  for (const char* key : {"system", "display", "controls", "persona", "audio"}) recognised = recognised || o.contains(key);
  if (!recognised) return fail("Response missing kalvory.device.config.v1 fields");
  auto read = parse_device_config_arg(o);
  if (!read) return fail("Invalid DeviceConfigV1 JSON: " + read.error());
  // The legacy keys run after the schema parse and before normalising, so the values they supply
  // are normalised too.
  apply_legacy_keys(*read, o);
  return normalize_device_config(std::move(*read));
}

DeviceConfigV1 merge_clock_config_with_local(const DeviceConfigV1& read, const DeviceConfigV1& local,
                                             const json& reply) {
  DeviceConfigV1 merged = merge_requested_audio(read, local, reply);
  const json* audio = member(select_config_object(reply), "audio");
  bool reply_has_done_mode = audio != nullptr && audio->is_object() && audio->contains("on_done_mode");
  bool same_flags = read.audio.play_signature_on_done == local.audio.play_signature_on_done &&
                    read.audio.play_poetic_voice_on_done == local.audio.play_poetic_voice_on_done;
  // The merge stands when the reply carries its own done rule or the two flags agree. Otherwise
  // the clock's done rule is restored and the document is normalised again.
  if (reply_has_done_mode || same_flags) return merged;
  merged.audio.on_done_mode = read.audio.on_done_mode;
  return normalize_device_config(std::move(merged));
}

}  // namespace kh
