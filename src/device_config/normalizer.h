#pragma once
// The one place that states the valid values of the configuration document: every document passes
// `normalize_device_config` before it is stored, sent or shown. Normalising never rejects anything.
#include <string>
#include <string_view>

#include "state/device_config.h"

namespace kh {

DeviceConfigV1 normalize_device_config(DeviceConfigV1 config);

// "content", "phrase", "chime", "smart" or "off"; `fallback` for blank or unknown text.
std::string normalize_scene_mode(std::string_view mode, std::string_view fallback);
std::string normalize_sound_mode(std::string_view mode);     // "human", "cloned", "mechanical"
std::string normalize_voice_engine(std::string_view engine);  // "system", "cloud"
std::string normalize_notify_sound(std::string_view sound);  // the approval alert sound

// Built-in voices are "builtin:warm_female", "builtin:clear_male", "builtin:bright_female" and
// "builtin:deep_male"; any other voice name is an operating-system voice.
bool is_builtin_voice_ref(std::string_view voice);
std::string canonical_builtin_voice_id(std::string_view voice);

// The configuration read back from the clock, with the local audio choices the clock's reply did
// not carry (the reply's own "audio" object decides), normalised.
DeviceConfigV1 merge_requested_audio(DeviceConfigV1 read_back, const DeviceConfigV1& local,
                                     const nlohmann::json& reply);

}  // namespace kh
