#pragma once
// Keeps the clock's completion voice in line with the device configuration: find out whether the
// clock already has the clip for this voice key, prepare it when needed (cloud or system voice,
// within 32768 bytes), and bring it to the clock by selecting a built-in flash voice (firmware
// 2.4.1 and later) or by uploading it as the clock's custom voice. Blocks.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.h"
#include "core/settings.h"
#include "state/device_config.h"

namespace kh {

struct AppState;

inline constexpr std::size_t kPoeticVoiceBudgetBytes = 32768;

struct PoeticVoiceSyncOutcome {
  std::string language;
  std::string voice_used;
  std::string text_used;
  std::string adpcm;
  std::optional<std::string> wav;
  std::uint64_t duration_ms = 0;
  std::optional<std::string> via;  // "usb", "http" or "cached"; absent: prepared but not on the clock
  std::string detail;
};

// Phrase on done, and a sound mode that speaks.
bool needs_poetic_voice(const DeviceConfigV1& config);
std::filesystem::path poetic_voice_cache_path();
// Play time of a clip of `bytes` IMA-ADPCM bytes, rounded to whole milliseconds.
std::uint64_t adpcm_duration_ms(std::size_t bytes);

// An error only when no clip could be prepared; a clip that did not reach the clock comes back
// with `via` absent and the transfer's error as `detail`.
Result<PoeticVoiceSyncOutcome> sync_poetic_voice(AppState& state, const DesktopSettings& settings,
                                                 const DeviceConfigV1& config, const std::string& language,
                                                 const std::string& text, bool force);

}  // namespace kh
