#pragma once
// The clock's speaker as the front end and the tray drive it: volume and mute brought into the
// clock state, the tray, the device configuration and the clock in one routine; typed text spoken
// on the clock; a cloud voice auditioned on the clock.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/command_result.h"
#include "core/result.h"

namespace kh {

struct AppState;

// The local stores change whatever the clock answers; with `require_device` false an unreachable
// clock still answers ok with `via` "local".
Result<CommandResult> apply_audio_settings(AppState& state, std::uint8_t volume, bool muted,
                                           std::optional<bool> tts_enabled, bool require_device);

// Synthesise, encode and push; the detail names the voice that spoke.
Result<CommandResult> speak_text_on_clock(AppState& state, const std::string& text);

struct CloudVoiceAudition {
  std::string voice_used;
  std::string provider_used;
  std::string via;
};
Result<CloudVoiceAudition> audition_cloud_voice(AppState& state, const std::string& voice_id,
                                                const std::string& provider_id, const std::string& locale);

}  // namespace kh
