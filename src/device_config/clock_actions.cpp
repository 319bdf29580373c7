/*
 * Sends one JSON action to the clock's agent and builds the persona command. send_clock_action
 * chooses USB or the LAN from the target's transport mode, and push_clock_audio_settings goes
 * through it with a fixed path and deadline. unix_time_and_tz_offset supplies the stamps that
 * make_set_persona_command adds when the caller's fields lack them.
 */
#include "device_config/clock_actions.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "state/app_state.h"
#include "state/device_config.h"
#include "link/transport.h"

namespace kh {

Result<CommandResult> send_clock_action(AppState& state, const ClockTarget& target, const nlohmann::json& action,
                                        const std::string& lan_path, const std::string& detail,
                                        std::uint64_t deadline_ms) {
  const DeviceLinkState& link = state.link;
  TransportMode mode = parse_transport_mode(target.transport_mode);
  // A USB success returns at once. A USB failure returns only in usb mode; any other mode goes on
  // to the LAN attempt below.
  if (prefers_usb(link, mode, target.preferred_usb_port)) {
    auto usb = usb_mcp_leg(link, target.preferred_usb_port, action, detail, deadline_ms);
    if (usb || mode == TransportMode::usb) return usb;
  }
  auto lan = post_to_clock_candidates(link, target.clock_url, mode, lan_path, action, deadline_ms);
  // The retry runs only when the failure carries a status, that is, when a clock answered. It uses
  // kHttpMcpTimeoutMs rather than the caller's deadline.
  if (!lan && lan.error().status) {
    // The clock is there but does not know this path: older firmware takes every action on its
    // generic MCP endpoint.
    lan = post_to_clock_candidates(link, target.clock_url, mode, kAgentMcpPath, action, kHttpMcpTimeoutMs);
  }
  if (!lan) return fail(lan.message());
  // The result names "http" as the link even when it came from the generic MCP retry.
  return CommandResult{true, "http", detail, std::move(*lan)};
}

Result<CommandResult> push_clock_audio_settings(AppState& state, const ClockTarget& target, std::uint8_t volume,
                                                bool muted) {
  // The byte is widened before capping, so a volume of 150 is sent as 100.
  nlohmann::json action = {{"action", "set_config"}, {"volume", std::min<int>(volume, 100)}, {"muted", muted}};
  std::string detail = fmt::format("音量={}%, 静音={}", volume, muted ? "true" : "false");
  return send_clock_action(state, target, action, "/api/v1/agent/config", detail, 900);
}

UnixTimeAndOffset unix_time_and_tz_offset() {
  UnixTimeAndOffset out;
  auto since_epoch =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A system clock set before 1970 gives a negative count. Clamping it to 0 keeps the unsigned
  // cast from wrapping.
  out.unix_ts = since_epoch < 0 ? 0 : static_cast<std::uint64_t>(since_epoch);
  if (auto offset = local_utc_offset_seconds(static_cast<std::int64_t>(out.unix_ts)))
    out.tz_offset_min = static_cast<std::int32_t>(*offset / 60);
  return out;
}

nlohmann::json make_set_persona_command(const nlohmann::json& fields, std::uint64_t unix_ts, std::int32_t tz_offset_min) {
  // Non-object fields (null, an array) are dropped, leaving only the action and the stamps.
  nlohmann::json command = fields.is_object() ? fields : nlohmann::json::object();
  // Any "action" the caller put in the fields is overwritten.
  command["action"] = "set_persona";
  if (!command.contains("unix_ts")) command["unix_ts"] = unix_ts;
  if (!command.contains("tz_offset_min")) command["tz_offset_min"] = tz_offset_min;
  return command;
}

}  // namespace kh
