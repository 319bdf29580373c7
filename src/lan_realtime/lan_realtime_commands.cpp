/*
 * Registers three asynchronous commands: a timed test chat with a local brain, a probe that
 * reports the LAN server status together with what was found of the OpenClaw setup and the
 * configured models, and the LAN status alone. Each handler takes a settings snapshot when called
 * and builds an ordered JSON reply, so members come out in the order they are set. The status
 * handlers build a fresh clock bridge from the state on every call through shared_from_this, which
 * needs the AppState to be owned by a shared_ptr.
 */
#include "lan_realtime/lan_server_hooks.h"

#include "conversation/local_brain_clients.h"
#include "copilot/local_brain.h"
#include "core/text.h"
#include "lan_realtime/lan_bridge.h"
#include "state/app_state.h"
#include "state/commands.h"
#include "state/shared_stores.h"

namespace kh {
namespace {

CommandReply test_local_brain_chat_cmd(AppState& state, std::optional<std::string> brain,
                                       std::optional<std::string> prompt) {
  DesktopSettings settings = settings_snapshot(state);
  // A missing or blank brain name falls back to the settings' target; a given name is trimmed and
  // ASCII-lowered, and is echoed back as brain_requested.
  std::string requested = ascii_lower(trim(brain.value_or("")));
  if (requested.empty()) requested = settings.local_brain_target;
  std::string text = trim(prompt.value_or(""));
  if (text.empty()) text = "Ping! Confirm in one short sentence that you are connected.";
  // The steady clock times the whole ask_local_brain call and is unaffected by changes to the wall
  // clock.
  auto started = std::chrono::steady_clock::now();
  LocalBrainReply reply = ask_local_brain(requested, text, settings, true);
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  nlohmann::ordered_json out;
  out["ok"] = reply.ok;
  out["brain_requested"] = requested;
  out["brain_used"] = reply.brain_used;
  out["reply"] = reply.reply;
  out["latency_ms"] = static_cast<std::uint64_t>(elapsed.count());
  // error is JSON null when the reply carries none, so the member is always present.
  out["error"] = reply.error ? nlohmann::ordered_json(*reply.error) : nullptr;
  return out;
}

CommandReply probe_local_brains_cmd(AppState& state) {
  DesktopSettings settings = settings_snapshot(state);
  nlohmann::ordered_json lan_status = lan_realtime_status_json(make_lan_clock_bridge(state.shared_from_this()));
  OpenClawDiscovery discovery = discover_openclaw(openclaw_config_path(), true);
  OpenClawGateway gateway = resolve_openclaw_gateway(settings, discovery);
  nlohmann::ordered_json out;
  out["lan_status"] = std::move(lan_status);
  out["openclaw_config_found"] = discovery.config_found;
  out["openclaw_config_path"] = discovery.config_path;
  // The port is JSON null when discovery found none.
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
  // A caller that omits brain or prompt passes nullopt, which the handler replaces with its
  // defaults.
  add_command(table, "test_local_brain_chat_cmd", K::async,
              with_args(test_local_brain_chat_cmd, Optional<std::string>{"brain"}, Optional<std::string>{"prompt"}));
  add_command(table, "probe_local_brains_cmd", K::async, with_args(probe_local_brains_cmd));
  add_command(table, "get_lan_realtime_status_cmd", K::async, with_args(get_lan_realtime_status_cmd));
}

}  // namespace kh
