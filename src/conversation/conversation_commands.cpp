/*
 * Registers two asynchronous front-end commands and installs the local-talk tick hooks; each
 * wrapper adapts named optional arguments to a library call.
 */
#include "conversation/conversation_commands.h"

#include "state/app_state.h"
#include "state/commands.h"
#include "state/shared_stores.h"
#include "chat/local_model.h"
#include "conversation/local_talk_tick.h"
#include "conversation/realtime_intercom.h"
#include "core/settings.h"
#include "core/text.h"

namespace kh {
namespace {

CommandReply get_local_model_status(AppState& state, std::optional<std::string> endpoint, std::optional<std::string> model,
                                    std::optional<bool> test) {
  // The status check runs against a settings snapshot; an absent test flag means no test.
  return local_model_status(settings_snapshot(state), endpoint, model, test.value_or(false));
}

CommandReply test_openai_intercom_key_cmd(AppState&, std::optional<std::string> key) {
  // Tests the key against the default realtime URL; success returns JSON null, failure its error
  // text.
  auto tested = test_openai_intercom_key(key, default_realtime_url());
  if (!tested) return fail(tested.error());
  return nlohmann::ordered_json(nullptr);
}

}  // namespace

void install_conversation_hooks(SubsystemHooks& hooks) {
  install_local_talk_tick_hooks(hooks.tick);
}

void register_conversation_commands(CommandTable& table) {
  using K = CommandKind;
  // The argument names given here are the JSON keys the front end must send.
  add_command(table, "get_local_model_status", K::async,
              with_args(get_local_model_status, Optional<std::string>{"endpoint"}, Optional<std::string>{"model"},
                        Optional<bool>{"test"}));
  add_command(table, "test_openai_intercom_key", K::async,
              with_args(test_openai_intercom_key_cmd, Optional<std::string>{"key"}));
}

}  // namespace kh
