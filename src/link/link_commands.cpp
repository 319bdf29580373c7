/*
 * Provides the device link's commands to the front-end command table. `send_mcp_command` passes
 * its payload, together with the settings snapshot's clock URL, transport mode and preferred port,
 * to `dispatch_mcp_command`, then turns the resulting `CommandResult` into JSON.
 * `register_link_commands` binds it and three other bodies to their argument names, all as
 * USB-kind commands.
 */
#include "link/link_commands.h"

#include "state/app_state.h"
#include "state/commands.h"
#include "state/shared_stores.h"
#include "core/settings_file.h"
#include "link/hil_sim.h"
#include "link/provisioning.h"
#include "link/transport.h"

namespace kh {

Result<nlohmann::ordered_json> send_mcp_command(AppState& state, const nlohmann::json& payload) {
  // The settings are read once, so a change made while the dispatch runs does not affect this
  // call.
  DesktopSettings settings = settings_snapshot(state);
  auto result = dispatch_mcp_command(state.link, payload, settings.clock_url, settings.transport_mode,
                                     settings.preferred_usb_port);
  if (!result) return fail(result.error());
  return command_result_value(*result);
}

void register_link_commands(CommandTable& table) {
  add_command(table, "send_mcp_command", CommandKind::usb,
              with_args(send_mcp_command, Required<nlohmann::json>{"payload"}));
  add_command(table, "send_hil_sim_action", CommandKind::usb,
              with_args(send_hil_sim_action, Required<std::string>{"action"}));
  // `usbPort` may be left out; the body then receives an empty optional and treats it as an empty
  // port name.
  add_command(table, "provision_clock_wifi_usb", CommandKind::usb,
              with_args(provision_clock_wifi_usb, Required<std::string>{"wifiSsid"}, Required<std::string>{"wifiPass"},
                        Optional<std::string>{"usbPort"}));
  add_command(table, "save_clock_wifi_config", CommandKind::usb,
              with_args(save_clock_wifi_config, Required<std::string>{"wifiSsid"}, Required<std::string>{"wifiPass"},
                        Required<std::string>{"otaBaseUrl"}, Required<bool>{"reboot"}));
}

}  // namespace kh
