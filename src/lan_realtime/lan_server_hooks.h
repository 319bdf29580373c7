#pragma once
// Fills the shell's hook that hands the bound LAN listener to the LAN realtime voice server.
namespace kh {

struct SubsystemHooks;

void install_lan_realtime_hooks(SubsystemHooks& hooks);

}  // namespace kh
