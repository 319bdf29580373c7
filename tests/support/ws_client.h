#pragma once
// A WebSocket client for tests, talking to servers on 127.0.0.1.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace kh::test {

class WsClient {
 public:
  // Connects and upgrades; `error` receives the HTTP status or the failure when it does not.
  static std::unique_ptr<WsClient> connect(unsigned short port, const std::string& target,
                                           const std::map<std::string, std::string>& headers, std::string* error);
  ~WsClient();
  bool send_text(const std::string& message);
  bool send_binary(const std::string& message);
  // The next text message, or nothing when none arrives in time or the connection ends.
  std::optional<std::string> read(std::chrono::milliseconds wait);

  struct Impl;

 private:
  explicit WsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A port on 127.0.0.1 where nothing listens: held bound for the life of the process, so it stays
// closed.
unsigned short closed_loopback_port();
// "http://127.0.0.1:{port}" of such a port: a service address that refuses every connection.
std::string refusing_url();

// A port on 127.0.0.1 that was free a moment ago (bound, then released), for a test that binds it.
unsigned short free_loopback_port();

}  // namespace kh::test
