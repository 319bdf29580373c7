#pragma once
// Single instructions to the clock's agent: one JSON action over USB or the LAN, the volume and
// mute settings, and the persona command stamped with the desktop's time and zone.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "core/command_result.h"
#include "core/result.h"

namespace kh {

struct AppState;

// Where a clock request goes: the settings' clock address, transport mode and preferred port.
struct ClockTarget {
  std::string clock_url;
  std::string transport_mode;
  std::string preferred_usb_port;
};

// Delivers one action: over USB as an MCP command (mode "usb" stops at a USB failure, "auto" then
// tries the LAN), over the LAN as a POST to `lan_path`; a clock that answers that path with an
// error status gets the action once more on its generic MCP endpoint. The clock's own error reply
// is a success whose `data` the caller judges. Blocks.
Result<CommandResult> send_clock_action(AppState& state, const ClockTarget& target, const nlohmann::json& action,
                                        const std::string& lan_path, const std::string& detail,
                                        std::uint64_t deadline_ms);

// Volume (capped at 100 in the action) and mute.
Result<CommandResult> push_clock_audio_settings(AppState& state, const ClockTarget& target, std::uint8_t volume,
                                                bool muted);

struct UnixTimeAndOffset {
  std::uint64_t unix_ts = 0;       // whole seconds since 1970 (0 before it)
  std::int32_t tz_offset_min = 0;  // local time minus UTC, 0 when the local time is unknown
};
UnixTimeAndOffset unix_time_and_tz_offset();

// The persona fields (an object, else nothing) with "action" "set_persona", and "unix_ts" and
// "tz_offset_min" added unless the caller set them.
nlohmann::json make_set_persona_command(const nlohmann::json& fields, std::uint64_t unix_ts, std::int32_t tz_offset_min);

}  // namespace kh
