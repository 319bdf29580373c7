#include "link/link_commands.h"

#include <fmt/core.h>

#include "app/app_state.h"
#include "app/commands.h"
#include "core/settings_file.h"
#include "link/transport.h"

namespace kh {

Result<nlohmann::ordered_json> send_mcp_command(AppState& state, const nlohmann::json& args) {
  if (!args.is_object() || !args.contains("payload"))
    return fail(fmt::format("command {} missing required key {}", "send_mcp_command", "payload"));
  DesktopSettings settings = settings_snapshot(state);
  auto result = dispatch_mcp_command(state.link, args.at("payload"), settings.clock_url, settings.transport_mode,
                                     settings.preferred_usb_port);
  if (!result) return fail(result.error());
  return command_result_value(*result);
}

void register_link_commands(CommandTable& table) {
  add_command(table, "send_mcp_command", CommandKind::async,
              [](AppState& state, const std::string&, const CommandPayload& payload) -> CommandReply {
                return send_mcp_command(state, payload.value);
              });
}

}  // namespace kh
