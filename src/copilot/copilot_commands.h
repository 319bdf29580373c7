#pragma once
// The copilot's front-end commands and its steps of the background tick.

namespace kh {

struct CommandTable;
struct SubsystemHooks;

void register_copilot_commands(CommandTable& table);
void install_copilot_hooks(SubsystemHooks& hooks);

}  // namespace kh
