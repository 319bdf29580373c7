#pragma once
// The clock voice and sound commands of the front end, and the shell hook of volume and mute.
namespace kh {

struct CommandTable;
struct SubsystemHooks;

void register_clock_voice_commands(CommandTable& table);
void install_clock_voice_hooks(SubsystemHooks& hooks);

}  // namespace kh
