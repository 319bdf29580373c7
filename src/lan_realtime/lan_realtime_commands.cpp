#include "lan_realtime/lan_server_hooks.h"

#include "conversation/local_brain_clients.h"
#include "lan_realtime/lan_bridge.h"
#include "state/app_state.h"
#include "state/commands.h"
#include "state/shared_stores.h"

namespace kh {
namespace {

CommandReply probe_local_brains_cmd(AppState& state) {
  DesktopSettings settings = settings_snapshot(state);
  nlohmann::ordered_json lan_status = lan_realtime_status_json(make_lan_clock_bridge(state.shared_from_this()));
  OpenClawDiscovery discovery = discover_openclaw(openclaw_config_path(), true);
  OpenClawGateway gateway = resolve_openclaw_gateway(settings, discovery);
  nlohmann::ordered_json out;
  out["lan_status"] = std::move(lan_status);
  out["openclaw_config_found"] = discovery.config_found;
  out["openclaw_config_path"] = discovery.config_path;
  out["openclaw_detected_port"] = discovery.port ? nlohmann::ordered_json(*discovery.port) : nullptr;
  out["openclaw_cli_path"] = discovery.cli_path.value_or("");
  out["openclaw_agent_id"] = gateway.agent_id;
  out["ollama_model"] = settings.ollama_model;
  out["terminal_target"] = settings.terminal_target;
  return out;
}

CommandReply get_lan_realtime_status_cmd(AppState& state) {
  return lan_realtime_status_json(make_lan_clock_bridge(state.shared_from_this()));
}

}  // namespace

void register_lan_realtime_commands(CommandTable& table) {
  using K = CommandKind;
  add_command(table, "probe_local_brains_cmd", K::async, with_args(probe_local_brains_cmd));
  add_command(table, "get_lan_realtime_status_cmd", K::async, with_args(get_lan_realtime_status_cmd));
}

}  // namespace kh
