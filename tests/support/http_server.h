#pragma once
// A real HTTP/1.1 server on 127.0.0.1 for tests: each request goes to a handler, and every request
// received is kept for the test to look at. Fakes of outside services build on it.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_home.h"

namespace kh::test {

struct ServedRequest {
  std::string method;
  std::string target;  // path and query
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::vector<std::string> header_names;  // lower case, in the order received
};

struct ServedResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::map<std::string, std::string> headers = {};
  int delay_ms = 0;         // wait before answering
  bool close_without_answer = false;
  // Declares the whole body's length but sends only this many of its bytes, then closes.
  std::optional<std::size_t> cut_body_after = {};
};

using HttpHandler = std::function<ServedResponse(const ServedRequest&)>;

// The server's side of one WebSocket that a request upgraded to.
class WebSocketConnection {
 public:
  struct Impl;
  explicit WebSocketConnection(Impl& impl) : impl_(impl) {}

  // The next data message (pings are answered inside), or nothing once the peer closed or the
  // connection failed.
  std::optional<std::string> read();
  bool last_was_binary() const;
  bool send_text(const std::string& message);
  bool send_binary(const std::string& message);
  bool ping();
  void close(int code = 1000);

 private:
  Impl& impl_;
};

// Runs for as long as the WebSocket should live; the connection ends when it returns.
using WebSocketHandler = std::function<void(const ServedRequest& upgrade, WebSocketConnection& connection)>;

class HttpServer {
 public:
  // Listens on 127.0.0.1:`port` (0: any free port).
  explicit HttpServer(HttpHandler handler, unsigned short port = 0);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  unsigned short port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<ServedRequest> requests() const;
  void clear_requests();
  void set_handler(HttpHandler handler);
  // Upgrade requests go here; without a WebSocket handler they reach the HTTP handler.
  void set_websocket_handler(WebSocketHandler handler);
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  unsigned short port_ = 0;
};

// Every proxy variable of the environment (http_proxy, HTTP_PROXY, https_proxy, HTTPS_PROXY,
// all_proxy, ALL_PROXY) names `url`, and no_proxy and NO_PROXY are unset, for as long as the object
// lives.
class ProxyVariables {
 public:
  explicit ProxyVariables(const std::string& url);

 private:
  std::vector<std::unique_ptr<ScopedEnv>> variables_;
};

// A proxy of the environment, as on many company networks: a server of the test's own that every
// proxy variable names (ProxyVariables) for as long as the object lives. It answers 502 to all it
// receives and keeps it; nothing it is asked for is fetched.
class ProxyInEnvironment {
 public:
  ProxyInEnvironment();
  std::vector<ServedRequest> requests() const { return server_.requests(); }

 private:
  HttpServer server_;
  ProxyVariables variables_;
};

}  // namespace kh::test
