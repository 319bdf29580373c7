#pragma once
// The cloud account as the shell reaches it: its front-end commands and the set flow's hook.
namespace kh {

struct CommandTable;
struct SubsystemHooks;

void register_cloud_commands(CommandTable& table);
void install_cloud_hooks(SubsystemHooks& hooks);

}  // namespace kh
