#pragma once
// A simulated RZ-40 clock for tests and for trying the hub without hardware. It owns the master
// side of a pseudo-terminal and answers the USB line protocol (PING, INFO, raw actions, Base64 MCP
// commands) with scripted replies, and serves the clock's LAN HTTP API on 127.0.0.1. It records
// every frame and request it receives.
//
// Behaviour is a table of handlers that later features extend:
//   on_serial(key, handler)  keys "PING", "INFO", "REBOOT", "REBOOT_DL", "SHOT", "ACTION:<name>" (a raw action,
//                            its name being the text before any ":"), "ACTION:*", "MCP:<action>" (a
//                            Base64 MCP command with that "action"), "MCP:*";
//   on_mcp(action, handler)  the JSON reply to an MCP command, over USB and HTTP alike;
//   on_http(method, path, handler)  a LAN HTTP route ("POST /api/v1/agent/mcp" is built in).
// Without a handler: PING gets a PONG, INFO the info object, an MCP command an echo
// acknowledgement carrying its JSON reply ({"ok":true} by default), a raw action "ok".
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "support/http_server.h"

namespace kh::test {

// One line the clock sends, after an optional pause.
struct SimLine {
  std::string text;
  int delay_ms = 0;
  bool line_feed = true;
};

using SimReply = std::vector<SimLine>;

struct SimSerialRequest {
  std::string frame;                      // the line received, without its line end
  std::string key;                        // the handler key it fell under ("" when it is no known frame)
  std::string action;                     // ACTION frames: the action text
  std::optional<nlohmann::json> command;  // Base64 MCP frames: the decoded command
};

struct SimMcpRecord {
  std::string via;  // "usb" or "http"
  nlohmann::json command;
};

using SimSerialHandler = std::function<SimReply(const SimSerialRequest&)>;
using SimMcpHandler = std::function<nlohmann::json(const nlohmann::json& command)>;

struct SimClockOptions {
  unsigned short http_port = 0;  // 0: any free port
};

// Reply lines in the clock's own forms.
SimLine sim_pong(const std::string& text = "OK");
SimLine sim_ack(const std::string& action, const std::string& text);  // "@@HIL_ACK:{action}:{text}@@"
SimLine sim_short_ack(const std::string& text);                       // "@@HIL:ACK=B64_MCP:{text}@@"
SimLine sim_config_json(const nlohmann::json& document);              // Base64 of the compact JSON
SimLine sim_config_json_raw(const std::string& payload);              // any payload, valid or not
SimLine sim_hil_err(const std::string& message);
SimLine sim_info(const nlohmann::json& info);
SimLine sim_after(int delay_ms, SimLine line);  // the same line, sent after a pause

// The info object a fresh simulator reports.
nlohmann::json sim_default_info();

class SimClock {
 public:
  explicit SimClock(SimClockOptions options = {});
  ~SimClock();
  SimClock(const SimClock&) = delete;
  SimClock& operator=(const SimClock&) = delete;

  // The pseudo-terminal to use as `preferred_usb_port`.
  const std::string& pty_path() const { return pty_path_; }
  // The LAN address to use as `clock_url`.
  std::string http_url() const;
  unsigned short http_port() const;

  void on_serial(const std::string& key, SimSerialHandler handler);
  void on_mcp(const std::string& action, SimMcpHandler handler);
  void on_http(const std::string& method, const std::string& path, HttpHandler handler);
  // WebSocket upgrades on the HTTP port (the parley edition's encrypted channel).
  void on_websocket(WebSocketHandler handler);
  void set_info(nlohmann::json info);
  nlohmann::json info() const;

  // The clock restarts: from `after_ms` on it answers nothing for `down_ms` (serial frames are
  // still recorded; LAN connections close without an answer), then it is back.
  void power_cycle(int after_ms, int down_ms);
  bool offline() const;

  // Paces the serial side at a line rate in bytes per second, both ways, as the clock's USB
  // serial does (0: as fast as the pseudo-terminal goes).
  void set_line_rate(std::size_t bytes_per_second);

  // Sends bytes unasked, as a clock printing log lines would.
  void send_serial(const std::string& bytes);
  // Called with a line for every frame and request (for the clock-sim program).
  void set_log(std::function<void(const std::string&)> log);

  std::vector<std::string> serial_frames() const;
  std::vector<SimMcpRecord> mcp_commands() const;
  std::vector<ServedRequest> http_requests() const;
  void clear_records();

  // The clock goes away but the simulator keeps its pseudo-terminal and its port, so no other
  // simulator can take them over while a hub still looks there: the serial side reads and
  // answers nothing, and every HTTP connection is closed unanswered. Only the destructor lets
  // them go. (The system hands a freed terminal's number to the next one opened, by any test
  // program: a hub still using the old path would talk to, and read the replies of, another
  // test's clock.)
  void unplug();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string pty_path_;
};

// Settings of a hub that talks to `sim` over USB (its pseudo-terminal, its HTTP address as the
// clock's) and uses the vendor cloud as its AI service with a test token.
DesktopSettings usb_sim_clock_settings(const SimClock& sim);

}  // namespace kh::test
