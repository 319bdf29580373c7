#pragma once
// The device audio test: optionally new volume and mute, the completion voice brought up to date
// when the test needs it, the clock's own test with older fallbacks on a connected clock, and the
// same sounds on the desktop when asked or when the clock did not play.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/json_record.h"
#include "core/result.h"

namespace kh {

struct AppState;

struct DeviceAudioTestRequest {
  std::string mode = "full";
  bool play_on_mac = false;
  bool fallback_to_mac = true;
  std::optional<std::string> lang;
  std::optional<std::string> poetic_custom_text;
  std::optional<std::uint8_t> volume_pct;
  std::optional<bool> muted;
};

// Absent or null: the defaults; an object by key (listed keys only; a listed key given twice is
// an error, seen through `where`, which knows the repeats of the text the value was parsed from)
// or an array of the values in field order.
Result<DeviceAudioTestRequest> read_device_audio_test_request(const nlohmann::json* value,
                                                              const json_record::ReadCtx& where = {});

Result<nlohmann::ordered_json> run_device_audio_test(AppState& state, const DeviceAudioTestRequest& request);

}  // namespace kh
