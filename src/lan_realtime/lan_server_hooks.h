#pragma once
// Fills the shell's hook that hands the bound LAN listener to the LAN realtime voice server.
#include <memory>

#include "lan_realtime/lan_limits.h"

namespace kh {

struct AppState;
struct SubsystemHooks;

void install_lan_realtime_hooks(SubsystemHooks& hooks);

// What the hook does, with the server's time limits given.
void serve_lan_realtime(std::shared_ptr<AppState> state, int listener_fd, LanServerTimes times);

}  // namespace kh
