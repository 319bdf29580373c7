/*
 * Turns a simulated clock input, named by an action string, into a request and sends it.
 * `send_hil_sim_action` reads one settings snapshot. When `prefers_usb` agrees, it runs one
 * `hil_action` exchange inside `run_usb_conversation` with an 800 ms timeout. A USB failure
 * rejects the call only in the USB-only mode; otherwise the action falls through to its LAN form
 * from `hil_sim_lan_request`, posted to the clock candidates with a 1000 ms timeout. Both paths
 * wrap their answer in a `CommandResult` whose `ok` is true.
 */
#include "link/hil_sim.h"

#include <fmt/format.h>

#include "state/app_state.h"
#include "state/shared_stores.h"
#include "core/command_result.h"
#include "core/settings_file.h"
#include "link/hil_protocol.h"
#include "link/transport.h"
#include "link/usb_serial.h"

namespace kh {

namespace {

using Json = nlohmann::json;

// A coding-agent permission request staged on the clock without a coding agent.
Json staged_permission_request(bool critical) {
  // Every field switches together on `critical`, so the clock receives either the whole
  // medium-risk set or the whole critical-risk set, each under its own session id.
  return Json{
      {"session_id", critical ? "desktop-sim-crit" : "desktop-sim"},
      {"agent", critical ? "claude-code" : "antigravity"},
      {"repo", critical ? "kalvory-prod" : "kalvory"},
      {"event", "PermissionRequest"},
      {"tool", critical ? "Bash" : "run_command"},
      {"command", critical ? "rm -rf /Volumes/prod" : "npm test"},
      {"summary", critical ? "高危拦截演练" : "桌面联调模拟确认"},
      {"risk_level", critical ? "CRITICAL" : "MEDIUM"},
  };
}

}  // namespace

// Every branch posts to the MCP path with the detail "HTTP " plus the action, except SIM_CONFIRM
// and SIM_CRITICAL, which post a staged permission request to the event path.
HilSimLanRequest hil_sim_lan_request(const std::string& action) {
  const std::string mcp = "/api/v1/agent/mcp";
  const std::string detail = "HTTP " + action;
  if (action == "SIM_APPROVE") return {mcp, Json{{"action", "approve"}}, detail};
  if (action == "SIM_REJECT") return {mcp, Json{{"action", "reject"}}, detail};
  if (action == "SIM_MENU_PREV") return {mcp, Json{{"action", "knob_rotate"}, {"delta", -1}}, detail};
  if (action == "SIM_MENU_NEXT") return {mcp, Json{{"action", "knob_rotate"}, {"delta", 1}}, detail};
  if (action == "SIM_CLEAR") return {mcp, Json{{"action", "clear"}}, detail};
  if (action == "SIM_CONFIRM") return {"/api/v1/agent/event", staged_permission_request(false), "HTTP SIM_CONFIRM"};
  if (action == "SIM_CRITICAL") return {"/api/v1/agent/event", staged_permission_request(true), "HTTP SIM_CRITICAL"};
  // SIM_OPEN_SETTINGS, SIM_CLOSE_SETTINGS, SIM_MENU_SELECT and any other name.
  return {mcp, Json{{"action", "hil_action"}, {"name", action}}, detail};
}

Result<nlohmann::ordered_json> send_hil_sim_action(AppState& state, const std::string& action) {
  DesktopSettings settings = settings_snapshot(state);
  TransportMode mode = parse_transport_mode(settings.transport_mode);
  if (prefers_usb(state.link, mode, settings.preferred_usb_port)) {
    // The action goes into the frame unchanged; `hil_action` refuses a text that could break the
    // framing (a line break would let the rest pass as a frame of its own, a reboot for one).
    Result<HilActionReply> reply = fail("USB conversation stopped");
    // Any exception from the conversation is swallowed, leaving `reply` as the "USB conversation
    // stopped" failure, which then follows the same path as a failed exchange.
    try {
      reply = run_usb_conversation(state.link.usb, [&] {
        return hil_action(state.link.usb, settings.preferred_usb_port, action, 800);
      });
    } catch (...) {
    }
    if (reply) {
      std::optional<Json> data;
      // Only an object reply becomes `data`; a scalar or array is dropped, though the raw text
      // still appears in the detail, as in "USB SIM_APPROVE -> " followed by that text.
      if (reply->json && reply->json->is_object()) data = *reply->json;
      return command_result_value(CommandResult{true, "usb", fmt::format("USB {} -> {}", action, reply->text), data});
    }
    // In any mode other than USB-only, a failed USB attempt is not reported and the action is sent
    // again in its LAN form below.
    if (mode == TransportMode::usb) return fail(fmt::format("USB action {} failed", action));
  }
  auto lan = hil_sim_lan_request(action);
  auto posted = post_to_clock_candidates(state.link, settings.clock_url, mode, lan.path, lan.body, 1000);
  // The post's own error text is passed through unchanged.
  if (!posted) return fail(posted.message());
  return command_result_value(CommandResult{true, "http", lan.detail, *posted});
}

}  // namespace kh
