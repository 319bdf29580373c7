#pragma once
// Restart, restart into the USB download (flashing) mode, and power-off. Over USB the two
// restarts are raw frames after which the port is closed; power-off is an MCP command. Over the
// LAN each action is a POST to its own path.
#include <string>

#include "core/command_result.h"
#include "core/result.h"
#include "core/settings.h"
#include "state/link_state.h"

namespace kh {

struct AppState;

// Only "reboot", "usb_download" and "poweroff", exactly; anything else is refused with
// "Unknown power action: {}" before the clock is touched (a mistyped restart must not power the
// clock off).
Result<CommandResult> device_power_control(AppState& state, const DesktopSettings& settings, const std::string& action);

// Writes one raw frame ("@@HIL:REBOOT@@") in its own USB conversation; done once written, with or
// without the clock's acknowledgement.
Result<CommandResult> send_usb_power_line(const DeviceLinkState& link, const std::string& preferred_port,
                                          const std::string& action, const std::string& frame);

}  // namespace kh
