#pragma once
// What the desktop tells the clock about itself: the display language, and the persona with the
// desktop's time and time zone ("set_persona").
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/command_result.h"
#include "core/result.h"
#include "core/settings.h"

namespace kh {

struct AppState;

// Sends the display language (folded to a clock language): over USB as "config_set" (with the
// parley-clock's SIM_SET_LANG fallback), over the LAN as POST "/api/v1/system/lang", where a 404
// from older firmware counts as done. `wifi_ip` is tried after the configured addresses.
Result<CommandResult> apply_clock_language(AppState& state, const std::string& language,
                                           const std::optional<std::string>& wifi_ip, bool is_ap,
                                           const DesktopSettings& settings);

// Sends the persona with the desktop's current time by the settings' transport.
Result<CommandResult> send_persona_with_time(AppState& state, const DesktopSettings& settings,
                                             const nlohmann::json& persona);

}  // namespace kh
