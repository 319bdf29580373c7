#pragma once
// The LAN realtime voice server's wiring into the hub: its view of the shared state, the shell's
// hook that hands it the bound LAN listener, and its front-end commands.
#include <memory>
#include <string>

#include "lan_realtime/lan_limits.h"
#include "lan_realtime/lan_bridge.h"

namespace kh {

struct AppState;
struct CommandTable;
struct LanClockBridge;
struct SubsystemHooks;

// The LAN realtime server's view of the hub: settings copies, the listener record and a notify
// that shows a text on the connected clock.
LanClockBridge make_lan_clock_bridge(const std::shared_ptr<AppState>& state);

// Shows up to 96 characters of `text`, its whitespace runs joined by single spaces, on the clock
// as an MCP "notify". Does nothing when the clock is not connected or the text is blank; a failed
// send is ignored.
void forward_clock_notify(AppState& state, const std::string& text);

void install_lan_realtime_hooks(SubsystemHooks& hooks);

// What the listener hook does, with the server's time limits given.
void serve_lan_realtime(std::shared_ptr<AppState> state, int listener_fd, LanServerTimes times);

// The local brains' chat test and probe, and the LAN realtime status.
void register_lan_realtime_commands(CommandTable& table);

}  // namespace kh
