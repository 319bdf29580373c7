#include "conversation/conversation_commands.h"

#include "app/app_state.h"
#include "app/commands.h"
#include "app/lan_listener.h"
#include "app/shared_stores.h"
#include "conversation/local_brain.h"
#include "conversation/local_brain_clients.h"
#include "conversation/local_model.h"
#include "conversation/local_talk_tick.h"
#include "conversation/realtime_intercom.h"
#include "core/settings.h"
#include "core/text.h"
#include "lan_realtime/lan_address.h"
#include "lan_realtime/lan_bridge.h"

namespace kh {
namespace {

CommandReply get_local_model_status(AppState& state, std::optional<std::string> endpoint, std::optional<std::string> model,
                                    std::optional<bool> test) {
  return local_model_status(settings_snapshot(state), endpoint, model, test.value_or(false));
}

CommandReply test_openai_intercom_key_cmd(AppState&, std::optional<std::string> key) {
  auto tested = test_openai_intercom_key(key, default_realtime_url());
  if (!tested) return fail(tested.error());
  return nlohmann::ordered_json(nullptr);
}

CommandReply test_local_brain_chat_cmd(AppState& state, std::optional<std::string> brain,
                                       std::optional<std::string> prompt) {
  DesktopSettings settings = settings_snapshot(state);
  std::string requested = ascii_lower(trim(brain.value_or("")));
  if (requested.empty()) requested = settings.local_brain_target;
  std::string text = trim(prompt.value_or(""));
  if (text.empty()) text = "Ping! Confirm in one short sentence that you are connected.";
  auto started = std::chrono::steady_clock::now();
  LocalBrainReply reply = ask_local_brain(requested, text, settings, true);
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  nlohmann::ordered_json out;
  out["ok"] = reply.ok;
  out["brain_requested"] = requested;
  out["brain_used"] = reply.brain_used;
  out["reply"] = reply.reply;
  out["latency_ms"] = static_cast<std::uint64_t>(elapsed.count());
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

void install_conversation_hooks(SubsystemHooks& hooks) {
  install_local_talk_tick_hooks(hooks.tick);
  hooks.detect_lan_ip = detect_lan_ip;
}

void register_conversation_commands(CommandTable& table) {
  using K = CommandKind;
  add_command(table, "get_local_model_status", K::async,
              with_args(get_local_model_status, Optional<std::string>{"endpoint"}, Optional<std::string>{"model"},
                        Optional<bool>{"test"}));
  add_command(table, "test_openai_intercom_key", K::async,
              with_args(test_openai_intercom_key_cmd, Optional<std::string>{"key"}));
  add_command(table, "test_local_brain_chat_cmd", K::async,
              with_args(test_local_brain_chat_cmd, Optional<std::string>{"brain"}, Optional<std::string>{"prompt"}));
  add_command(table, "probe_local_brains_cmd", K::async, with_args(probe_local_brains_cmd));
  add_command(table, "get_lan_realtime_status_cmd", K::async, with_args(get_lan_realtime_status_cmd));
}

}  // namespace kh
