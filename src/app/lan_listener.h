#pragma once
// Binding the LAN realtime voice service's listener at start-up: the configured port first, then
// the first free one of 18790 to 18799.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kh {

struct AppState;

// The ports tried, in order: the setting (0 meaning 18790), then 18790 to 18799 without it.
std::vector<std::uint16_t> lan_realtime_candidates(std::uint16_t setting);

struct LanBind {
  int fd = -1;  // a listening, non-blocking socket, or -1
  std::uint16_t port = 0;
  std::optional<std::string> last_error;  // "HOST:PORT: reason" of the last port that failed
};

// Binds the first candidate that accepts a listener with backlog 128 on `host`.
LanBind bind_first_free_port(const std::string& host, const std::vector<std::uint16_t>& candidates);

// Binds on all IPv4 interfaces, records the outcome in `lan_realtime_status` and hands the socket
// to the LAN realtime server. Without that server there is nothing to bind for.
void bind_lan_realtime_listener(const std::shared_ptr<AppState>& state);

}  // namespace kh
