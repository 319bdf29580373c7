#pragma once
// Where the program meets its subsystems: the one table of every subsystem's commands, and the
// filling of the hook slots the subsystems and the tick call each other through.
#include <memory>

namespace kh {

struct CommandTable;
struct SubsystemHooks;

// The whole table of the hub: the commands of every subsystem that is built.
std::shared_ptr<const CommandTable> build_command_table();

// Registration functions, one per subsystem; the shell's own commands live beside the shell.
void register_shell_commands(CommandTable& table);

// The registration point: each subsystem's hooks are filled here as the subsystem lands.
void install_subsystem_hooks(SubsystemHooks& hooks);

}  // namespace kh
