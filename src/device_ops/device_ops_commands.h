#pragma once
// The device operations as the shell reaches them: the front-end commands of the clock's status,
// screen, language, time, persona and pet, rich cards and avatars, firmware updates and power, and
// the hooks of the background tick and the configuration set flow.
namespace kh {

struct CommandTable;
struct SubsystemHooks;

void register_device_ops_commands(CommandTable& table);
void install_device_ops_hooks(SubsystemHooks& hooks);

}  // namespace kh
