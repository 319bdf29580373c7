#pragma once
// Hearing a voice on the computer before choosing it for the clock: a cloud voice through the
// vendor cloud's preview endpoint, a built-in voice from its stored clip, any other local voice
// through the system voice.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace kh {

struct DesktopSettings;

struct VoicePreview {
  std::string mode;  // "cloud" or "local"
  std::string voice_used;
  std::string provider_used;
  std::string text_preview;
  std::uint64_t latency_ms = 0;
};
nlohmann::ordered_json voice_preview_json(const VoicePreview& preview);

// The audition sample of a language (English for all but the two Chinese forms).
std::string audition_sample_text(std::string_view language);

// Blocking; plays on the desktop when `play` is set (the reply comes once playback started).
Result<VoicePreview> synthesize_voice_preview(const std::string& mode, const std::string& locale,
                                              const std::optional<std::string>& system_voice,
                                              const std::optional<std::string>& cloud_voice,
                                              const std::optional<std::string>& cloud_provider, DesktopSettings request,
                                              std::uint8_t volume, bool play);

}  // namespace kh
