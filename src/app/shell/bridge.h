#pragma once
// The loopback bridge: the front end's second door, for a browser (headless mode) and for the
// end-to-end tests. It listens on 127.0.0.1 only and serves
//   GET /, /assets/...         the embedded front end
//   POST /ipc/COMMAND          a command (Authorization: Bearer TOKEN, JSON object body):
//                              200 with the answer, 400 {"error": TEXT}, 404 unknown, 401 no token
//   GET /ipc/events?token=T    a WebSocket; each event is one text message {"event", "payload"}
// Every request must carry a Host of 127.0.0.1:PORT or localhost:PORT, and an Origin header, when
// present, must be the bridge's own origin (403 otherwise). TOKEN is new at each start.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "state/commands.h"

namespace boost::asio {
class io_context;
}

namespace kh::platform {

struct BridgeDoor {
  // Runs a command; false for a name that is no command. `respond` may run on any thread.
  std::function<bool(const std::string& name, CommandPayload payload, CommandResponder respond)> dispatch;
  // Registers a listener of events (compact JSON message text); answers its id for removal.
  std::function<std::uint64_t(std::function<void(const std::string& message)>)> add_event_sink;
  std::function<void(std::uint64_t id)> remove_event_sink;
};

struct Bridge;

// Binds 127.0.0.1:port (0: any free port) and serves on `io` (which must be run by its thread).
Result<std::shared_ptr<Bridge>> start_bridge(boost::asio::io_context& io, BridgeDoor door, std::uint16_t port);

std::uint16_t bridge_port(const Bridge& bridge);
const std::string& bridge_token(const Bridge& bridge);
// "http://127.0.0.1:PORT/#token=TOKEN"
std::string bridge_ui_address(const Bridge& bridge);
// How many front ends listen to the events door.
std::size_t bridge_event_clients(const Bridge& bridge);
// Stops accepting; open connections end with the I/O context.
void stop_bridge(Bridge& bridge);

// 32 random bytes in lower-case hexadecimal.
std::string new_bridge_token();

}  // namespace kh::platform
