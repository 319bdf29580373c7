#pragma once
// The LAN realtime voice server: accepts on a bound listener, answers one HTTP request per
// connection (status, notes, transcription) and runs WebSocket voice sessions. It runs on the
// runtime's I/O thread, the voice turns included; their recognition and synthesis take places in
// the LAN turn lane of the blocking pool.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lan_realtime/lan_bridge.h"
#include "lan_realtime/lan_limits.h"
#include "lan_realtime/lan_memory.h"

namespace kh {

struct Runtime;

struct LanServerContext {
  LanClockBridge bridge;
  // The loopback bridge's port while it runs (its origins may call), else nothing.
  std::function<std::optional<std::uint16_t>()> bridge_port;
  // The addresses of the clock the hub is connected to (its Wi-Fi address, the clock address's
  // host): besides this user's loopback peers, the only ones whose words may reach a brain that
  // acts on this computer, and never refused for the total of connections.
  std::function<std::vector<std::string>()> clock_hosts;
  // The notes folder, looked up afresh for each request.
  std::function<std::filesystem::path()> notes_folder;
  // Runs work nobody waits for (the clock notification of an answer).
  std::function<void(std::function<void()>)> detach;
  LanServerTimes times;
  // The bytes all sessions hold together; the accept loop makes one of kLanMemoryBudget if none.
  std::shared_ptr<LanMemoryBudget> memory;
};

// Takes over a listening socket and serves it for the life of the runtime. When the socket cannot
// be handed to the runtime, the runtime record shows running false and why.
void run_lan_accept_loop(Runtime& runtime, int listener_fd, LanServerContext context);

}  // namespace kh
