#include "device_config/clock_actions.h"

#include <chrono>

#include "device_config/device_config.h"

namespace kh {

UnixTimeAndOffset unix_time_and_tz_offset() {
  UnixTimeAndOffset out;
  auto since_epoch =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  out.unix_ts = since_epoch < 0 ? 0 : static_cast<std::uint64_t>(since_epoch);
  if (auto offset = local_utc_offset_seconds(static_cast<std::int64_t>(out.unix_ts)))
    out.tz_offset_min = static_cast<std::int32_t>(*offset / 60);
  return out;
}

nlohmann::json make_set_persona_command(const nlohmann::json& fields, std::uint64_t unix_ts, std::int32_t tz_offset_min) {
  nlohmann::json command = fields.is_object() ? fields : nlohmann::json::object();
  command["action"] = "set_persona";
  if (!command.contains("unix_ts")) command["unix_ts"] = unix_ts;
  if (!command.contains("tz_offset_min")) command["tz_offset_min"] = tz_offset_min;
  return command;
}

}  // namespace kh
