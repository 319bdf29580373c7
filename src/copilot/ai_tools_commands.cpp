/*
 * Registers four synchronous front-end commands by name, each a thin wrapper that reads its named
 * arguments and turns the result into a JSON reply or a fail reply. It also installs the tick step
 * that remembers the foreground terminal.
 */
#include "copilot/ai_tools_commands.h"

#include "state/app_state.h"
#include "state/commands.h"
#include "state/hooks.h"
#include "copilot/ai_cli_configure.h"
#include "copilot/ai_cli_detect.h"
#include "copilot/clock_tools.h"
#include "copilot/terminal_memory.h"

namespace kh {
namespace {

CommandReply detect_ai_clis_cmd(AppState& state) { return ai_cli_report_json(detect_ai_clis(state)); }

CommandReply configure_ai_clis_cmd(AppState& state, std::vector<std::string> targets, std::string clock_url,
                                   std::string cli_bin_path, bool use_npx) {
  auto result = configure_ai_clis(state, targets, clock_url, cli_bin_path, use_npx);
  // An error result becomes a fail reply carrying its error; success replies with the configure
  // JSON.
  if (!result) return fail(result.error());
  return ai_cli_configure_json(*result);
}

CommandReply get_clock_tools_state_cmd(AppState& state) { return clock_tools_state_json(state); }

CommandReply set_clock_tool_enabled_cmd(AppState&, std::string tool_id, bool enabled) {
  if (auto done = set_clock_tool_enabled(tool_id, enabled); !done) return fail(done.error());
  // Success replies with JSON null.
  return nlohmann::ordered_json(nullptr);
}

}  // namespace

void register_ai_tools_commands(CommandTable& table) {
  using K = CommandKind;
  add_command(table, "detect_ai_clis", K::sync, with_args(detect_ai_clis_cmd));
  // The argument names are the front end's camelCase keys, listed in the order of the wrapper's
  // parameters after the state.
  add_command(table, "configure_ai_clis", K::sync,
              with_args(configure_ai_clis_cmd, Required<std::vector<std::string>>{"targets"},
                        Required<std::string>{"clockUrl"}, Required<std::string>{"cliBinPath"},
                        Required<bool>{"useNpx"}));
  add_command(table, "get_clock_tools_state", K::sync, with_args(get_clock_tools_state_cmd));
  add_command(table, "set_clock_tool_enabled", K::sync,
              with_args(set_clock_tool_enabled_cmd, Required<std::string>{"toolId"}, Required<bool>{"enabled"}));
}

void install_ai_tools_hooks(SubsystemHooks& hooks) {
  // The state is ignored; the call takes no arguments.
  hooks.tick.remember_foreground_terminal = [](AppState&) { remember_foreground_terminal(); };
}

}  // namespace kh
