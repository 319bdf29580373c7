#pragma once
// Single instructions to the clock's agent: one JSON action over USB or the LAN, the volume and
// mute settings, and the persona command stamped with the desktop's time and zone.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <utility>

namespace kh {

struct UnixTimeAndOffset {
  std::uint64_t unix_ts = 0;       // whole seconds since 1970 (0 before it)
  std::int32_t tz_offset_min = 0;  // local time minus UTC, 0 when the local time is unknown
};
UnixTimeAndOffset unix_time_and_tz_offset();

// The persona fields (an object, else nothing) with "action" "set_persona", and "unix_ts" and
// "tz_offset_min" added unless the caller set them.
nlohmann::json make_set_persona_command(const nlohmann::json& fields, std::uint64_t unix_ts, std::int32_t tz_offset_min);

}  // namespace kh
