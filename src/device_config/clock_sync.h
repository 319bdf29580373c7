#pragma once
// Reading the configuration from the clock and pushing it there, over USB or the LAN as the
// transport mode says. These functions block (serial conversations, LAN requests).
#include <nlohmann/json.hpp>
#include <string>

#include "core/result.h"
#include "device_config/clock_actions.h"
#include "state/device_config.h"

namespace kh {

struct AppState;

inline constexpr const char* kDeviceConfigPath = "/api/v1/device/config";

// The clock's document, reconciled with the local copy and the clock state, stamped, saved,
// stored and announced. When no link gives a usable document, the local copy marked "cache"
// (announced, but neither saved nor stored). Fails only when the answer cannot be written.
Result<nlohmann::ordered_json> device_config_get(AppState& state);

// What the clock confirmed of a push, and the link that carried it.
struct PushedDeviceConfig {
  std::string via;  // "usb" or "http"
  DeviceConfigV1 config;
};

// Sends the clock payload of `config` (refused above the size limit before any link is used) and
// returns the document as the clock confirmed it.
Result<PushedDeviceConfig> push_device_config(AppState& state, const ClockTarget& target, const DeviceConfigV1& config);

}  // namespace kh
