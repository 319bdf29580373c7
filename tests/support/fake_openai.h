#pragma once
// An OpenAI-compatible service on 127.0.0.1: chat completions answered as the test sets them, a
// scripted Realtime WebSocket, and every request kept. Its base URL ends in "/v1" like the real one.
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "support/http_server.h"

namespace kh::test {

class FakeOpenAi {
 public:
  FakeOpenAi();
  // The server stops before the replies and records its handlers use go.
  ~FakeOpenAi() { server.stop(); }

  std::string base_url() const { return server.base_url() + "/v1"; }
  void set_chat_reply(const std::string& content);
  void set_chat(ServedResponse response);
  std::vector<ServedRequest> chat_requests() const;

  // Realtime: "ws://127.0.0.1:PORT/v1/realtime?model=gpt-realtime".
  std::string realtime_url() const;
  // Once "response.create" arrives, these text frames go back in order; then the socket closes
  // when `close_after` is set, else it stays open until the client leaves.
  void set_realtime_events(std::vector<std::string> events, bool close_after = false);
  // Refuses upgrades with HTTP 401 (a wrong key).
  void refuse_realtime();
  // The messages received on Realtime sockets, parsed, in order.
  std::vector<nlohmann::json> realtime_messages() const;
  // The upgrades once at least `count` have been served (the server records one after its handshake,
  // so the client can be done first); gives up after ten seconds.
  std::vector<ServedRequest> realtime_upgrades_at_least(std::size_t count) const;
  std::vector<ServedRequest> realtime_upgrades() const;

  HttpServer server;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable upgraded_;
  ServedResponse chat_;
  std::vector<std::string> events_;
  bool close_after_ = false;
  std::vector<nlohmann::json> realtime_messages_;
  std::vector<ServedRequest> upgrades_;
  void serve_realtime(const ServedRequest& upgrade, WebSocketConnection& connection);
};

}  // namespace kh::test
