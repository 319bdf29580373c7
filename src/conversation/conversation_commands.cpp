#include "conversation/conversation_commands.h"

#include "app/app_state.h"
#include "app/commands.h"
#include "app/shared_stores.h"
#include "conversation/local_model.h"
#include "core/settings.h"

namespace kh {
namespace {

CommandReply get_local_model_status(AppState& state, std::optional<std::string> endpoint, std::optional<std::string> model,
                                    std::optional<bool> test) {
  return local_model_status(settings_snapshot(state), endpoint, model, test.value_or(false));
}

}  // namespace

void register_conversation_commands(CommandTable& table) {
  using K = CommandKind;
  add_command(table, "get_local_model_status", K::async,
              with_args(get_local_model_status, Optional<std::string>{"endpoint"}, Optional<std::string>{"model"},
                        Optional<bool>{"test"}));
}

}  // namespace kh
