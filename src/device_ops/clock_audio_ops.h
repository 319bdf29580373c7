#pragma once
// The clock's sound operations that the clock-voice, speech and tick code call: the two sound
// asset uploads (signature sound, custom completion voice), the clock's own audio test and chimes,
// and the pull and clear of the clip the clock last recorded. Each blocks and picks its link by
// the settings' transport mode.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/command_result.h"
#include "core/result.h"
#include "core/settings.h"
#include "state/link_state.h"

namespace kh {

struct AppState;

inline constexpr std::size_t kSignatureSoundMaxBytes = 16384;
inline constexpr std::size_t kCustomVoiceMaxBytes = 32768;
inline constexpr std::size_t kVoiceClipMaxBytes = 1048576;

// An IMA-ADPCM clip of 4 to 16,384 bytes, with the clock's activate flag.
Result<CommandResult> upload_signature_sound(AppState& state, const DesktopSettings& settings, std::string_view clip,
                                             bool activate);
// An IMA-ADPCM clip of 4 to 32,768 bytes with its language (folded to a clock language) and the
// words it says (trimmed, at most 256 bytes).
Result<CommandResult> upload_custom_voice(AppState& state, const DesktopSettings& settings, std::string_view clip,
                                          const std::string& voice_lang, const std::string& poetic_text);

// Whether a reply says the clock does not know the command: an "error" text containing
// "unknown", "unsupported" or "not_found" in any letter case.
bool device_lacks_action(const nlohmann::json& reply);

// "voice" and "signature" (trimmed, any letter case) stay; anything else is "full".
std::string normalize_audio_test_mode(std::string_view mode);
Result<CommandResult> run_clock_audio_test(AppState& state, const DesktopSettings& settings, std::string_view mode);
// One of the clock's chimes; "click" is the clock's "ptt".
Result<CommandResult> send_clock_chime(AppState& state, const DesktopSettings& settings, const std::string& kind);

struct VoiceClip {
  std::string via;    // "usb" or "http"
  std::string bytes;  // the WAV file as the clock serves it
};

// The clip whole, or an error; a partial clip is never returned.
Result<VoiceClip> fetch_voice_clip(AppState& state, const DesktopSettings& settings);
// The USB pull, one USB conversation.
Result<std::string> usb_pull_voice_clip(const DeviceLinkState& link, const std::string& preferred_port);
// Tells the clock that its clip was taken.
Result<CommandResult> clear_clock_voice(AppState& state, const DesktopSettings& settings);

}  // namespace kh
