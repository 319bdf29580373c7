#pragma once
// The LAN realtime voice service's listener record, as the shared state holds it.
#include <cstdint>
#include <optional>
#include <string>

namespace kh {

// The listener's state: written by the listener start and the accept loop, read by the status.
struct LanRealtimeRuntime {
  std::string lan_ip;
  std::optional<std::string> bind_error;
  std::uint16_t port = 0;
  bool running = false;
};

}  // namespace kh
