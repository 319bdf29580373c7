#pragma once
// The sound-asset commands: saving the configuration together with its sound assets (with the
// completion voice left pending for a retry when it could not be brought to the clock), the
// signature-sound and custom-voice uploads, the completion voice made and pushed on demand, and
// the two previews.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/result.h"
#include "state/device_config.h"

namespace kh {

struct AppState;

Result<nlohmann::ordered_json> save_device_config_with_audio(AppState& state, DeviceConfigV1 config,
                                                             bool retry_voice_sync);
Result<nlohmann::ordered_json> upload_signature_sound_command(AppState& state, const std::string& adpcm_base64,
                                                              std::optional<bool> activate);
Result<nlohmann::ordered_json> upload_custom_voice_command(AppState& state, const std::string& adpcm_base64,
                                                           const std::optional<std::string>& voice_lang,
                                                           const std::optional<std::string>& poetic_text);
Result<nlohmann::ordered_json> synthesize_and_push_poetic_voice(AppState& state, const std::string& lang,
                                                                const std::string& custom_text,
                                                                std::optional<bool> preview_on_desktop,
                                                                std::optional<bool> test_on_clock);
Result<nlohmann::ordered_json> preview_music_clip(AppState& state, const std::string& clip_base64);
Result<std::string> preview_character_voice(AppState& state, const std::string& text, const std::string& tts_voice,
                                            std::uint32_t tts_rate);

// The folder of `path` is made when missing; the bytes replace the file. False on a write error.
bool write_cache_file(const std::filesystem::path& path, const std::string& bytes, std::string& error);

}  // namespace kh
