#include "conversation/conversation_commands.h"

#include "state/app_state.h"
#include "state/commands.h"
#include "state/shared_stores.h"
#include "conversation/local_brain.h"
#include "conversation/local_brain_clients.h"
#include "conversation/local_model.h"
#include "conversation/local_talk_tick.h"
#include "conversation/realtime_intercom.h"
#include "core/settings.h"
#include "core/text.h"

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

}  // namespace

void install_conversation_hooks(SubsystemHooks& hooks) {
  install_local_talk_tick_hooks(hooks.tick);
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
}

}  // namespace kh
