#pragma once
// The AI coding tools as the shell reaches them: the configuration, detection and clock tools
// commands, and the foreground-terminal step of the background tick.
namespace kh {

struct CommandTable;
struct SubsystemHooks;

void register_ai_tools_commands(CommandTable& table);
void install_ai_tools_hooks(SubsystemHooks& hooks);

}  // namespace kh
