#pragma once
// One intercom command to the clock over the link the background tick chose: the USB line, or
// the encrypted LAN channel of a paired clock. Blocks.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/command_result.h"
#include "core/result.h"
#include "link/clock_lan_key.h"

namespace kh {

struct AppState;

struct ClockIntercomLink {
  // Set for the USB line (the port to use, empty for the discovered one); else the LAN target.
  std::optional<std::string> usb_port;
  std::optional<ClockLanTarget> lan;
};

// Succeeds only when the clock answers a JSON object whose "ok" is true; otherwise "The clock
// rejected the intercom command", or the link's own error text. The result's data is the clock's
// reply. Over USB it is the MCP dispatch's own result, its detail included.
Result<CommandResult> send_clock_intercom_command(const nlohmann::json& command, const ClockIntercomLink& link,
                                                  AppState& state);

}  // namespace kh
