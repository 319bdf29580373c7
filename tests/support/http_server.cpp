#include "support/http_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "core/text.h"

namespace kh::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Writes to standard error instead of throwing, so a failing handler or connection is reported
// while the server keeps running.
void log_failure(const char* where, const char* what) {
  std::fprintf(stderr, "[test server] %s failed: %s\n", where, what);
}

}  // namespace

// Holds a stream over the connection's socket, which it borrows by reference, together with the
// kind of the last message read.
struct WebSocketConnection::Impl {
  websocket::stream<tcp::socket&> ws;
  bool binary = false;
};

// Blocks until one whole message arrives, and any error, including the peer's close, yields
// nothing. The buffer is local, so each call starts empty.
std::optional<std::string> WebSocketConnection::read() {
  beast::flat_buffer buffer;
  beast::error_code ec;
  impl_.ws.read(buffer, ec);
  if (ec) return std::nullopt;
  // Set only after a successful read, so last_was_binary keeps its previous value when a read
  // fails.
  impl_.binary = impl_.ws.got_binary();
  return beast::buffers_to_string(buffer.data());
}

bool WebSocketConnection::last_was_binary() const { return impl_.binary; }

bool WebSocketConnection::send_text(const std::string& message) {
  beast::error_code ec;
  // The text or binary flag belongs to the whole stream, so each send sets it before writing.
  impl_.ws.text(true);
  impl_.ws.write(asio::buffer(message), ec);
  return !ec;
}

bool WebSocketConnection::send_binary(const std::string& message) {
  beast::error_code ec;
  impl_.ws.binary(true);
  impl_.ws.write(asio::buffer(message), ec);
  return !ec;
}

bool WebSocketConnection::ping() {
  beast::error_code ec;
  // Sends a ping with an empty payload and does not wait for the pong.
  impl_.ws.ping({}, ec);
  return !ec;
}

// Errors are dropped, so closing a socket the peer already left is not reported. The int is cast
// straight to a close code, so any value goes out as it is.
void WebSocketConnection::close(int code) {
  beast::error_code ec;
  impl_.ws.close(static_cast<websocket::close_code>(code), ec);
}

// Shared by the accept thread and every connection thread. The mutex guards handler,
// websocket_handler, received, connections and sockets, while stopping is read without it.
struct HttpServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread accept_thread;
  std::atomic<bool> stopping{false};
  mutable std::mutex mutex;
  HttpHandler handler;
  WebSocketHandler websocket_handler;
  std::vector<ServedRequest> received;
  std::vector<std::thread> connections;
  // Kept so that stop can shut sockets whose threads are blocked in a read.
  std::vector<std::shared_ptr<tcp::socket>> sockets;

  // Serves one connection until it ends. The buffer outlives each turn of the loop, so bytes read
  // past one request stay for the next request on a kept-alive connection.
  void serve(std::shared_ptr<tcp::socket> socket) {
    beast::flat_buffer buffer;
    beast::error_code ec;
    while (!stopping) {
      // A fresh parser for each request, because one parser handles a single message.
      http::request_parser<http::string_body> parser;
      // Caps the body at 64 MiB; a larger body makes the read fail and ends the connection.
      parser.body_limit(64 * 1024 * 1024);
      http::read(*socket, buffer, parser, ec);
      if (ec) return;
      auto& req = parser.get();
      ServedRequest served;
      served.method = std::string(req.method_string());
      served.target = std::string(req.target());
      for (const auto& field : req) {
        // Lower-cased so tests can look headers up in one case. A repeated name keeps its last
        // value in the map but appears in header_names once for each time it was sent.
        std::string name = ascii_lower(std::string(field.name_string()));
        served.headers[name] = std::string(field.value());
        served.header_names.push_back(name);
      }
      served.body = req.body();
      HttpHandler h;
      WebSocketHandler ws_handler;
      {
        std::lock_guard lock(mutex);
        received.push_back(served);
        // Copies are taken under the lock, so the handler runs without holding it and a concurrent
        // set_handler cannot change it in the middle of a call.
        h = handler;
        ws_handler = websocket_handler;
      }
      // Without a WebSocket handler, an upgrade request falls through to the HTTP handler like any
      // other request.
      if (ws_handler && websocket::is_upgrade(req)) {
        // This Impl lives in this stack frame, so the connection given to the handler is valid
        // only during the handler call.
        WebSocketConnection::Impl upgraded{websocket::stream<tcp::socket&>(*socket)};
        // An incoming message over 1 MiB makes read fail.
        upgraded.ws.read_message_max(1024 * 1024);
        upgraded.ws.accept(req, ec);
        if (!ec) {
          WebSocketConnection connection(upgraded);
          try {
            ws_handler(served, connection);
          } catch (const std::exception& e) {
            log_failure("WebSocket handler", e.what());
          } catch (...) {
            log_failure("WebSocket handler", "unknown error");
          }
        }
        // After an upgrade attempt the socket is shut, whether the handshake succeeded or not; it
        // is never used for HTTP again.
        socket->shutdown(tcp::socket::shutdown_both, ec);
        return;
      }
      // A handler that throws answers 500: the server and the test go on.
      ServedResponse answer{500, "text/plain", "the test server's handler failed"};
      try {
        // With no handler set the answer is 404. If the handler throws, answer keeps the 500 set
        // above.
        answer = h ? h(served) : ServedResponse{404, "text/plain", "not found"};
      } catch (const std::exception& e) {
        log_failure("handler", e.what());
      } catch (...) {
        log_failure("handler", "unknown error");
      }
      // Sleeps only on this connection's thread, so other connections keep being served.
      if (answer.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(answer.delay_ms));
      if (answer.close_without_answer) {
        socket->shutdown(tcp::socket::shutdown_both, ec);
        return;
      }
      if (answer.cut_body_after) {
        // Built by hand so that Content-Length states the full body size while fewer bytes follow.
        // For example, a 10-byte body with cut_body_after 4 declares 10, sends 4 and then shuts
        // the socket. The reason phrase is always Reply.
        std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " Reply\r\nContent-Type: " + answer.content_type +
                           "\r\nContent-Length: " + std::to_string(answer.body.size()) + "\r\n";
        for (const auto& [k, v] : answer.headers) head += k + ": " + v + "\r\n";
        // With a limit past the end of the body, the whole body goes out, but the socket is still
        // shut afterwards.
        head += "\r\n" + answer.body.substr(0, std::min(*answer.cut_body_after, answer.body.size()));
        asio::write(*socket, asio::buffer(head), ec);
        socket->shutdown(tcp::socket::shutdown_both, ec);
        return;
      }
      // Answers in the request's HTTP version; the status number is cast as it is.
      http::response<http::string_body> res{static_cast<http::status>(answer.status), req.version()};
      res.set(http::field::content_type, answer.content_type);
      // Extra headers are set after Content-Type, so one with the same name replaces it,
      // Content-Type included.
      for (const auto& [k, v] : answer.headers) res.set(k, v);
      res.body() = answer.body;
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      http::write(*socket, res, ec);
      // Only the sending side is shut, so the client can still read what was written.
      if (ec || !res.keep_alive()) {
        socket->shutdown(tcp::socket::shutdown_send, ec);
        return;
      }
    }
  }
};

// Binds and listens before the thread starts, so port_ is known (port 0 yields the one the system
// chose) and a client may connect as soon as the constructor returns. A bind or listen error
// throws from here.
HttpServer::HttpServer(HttpHandler handler, unsigned short port) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  impl_->acceptor.open(endpoint.protocol());
  // Lets a fixed port be bound again right after an earlier server on it has closed.
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // Captures the raw Impl pointer, so this thread must be joined, as stop does, before impl_ is
  // destroyed.
  impl_->accept_thread = std::thread([impl = impl_.get()] {
    while (!impl->stopping) {
      auto socket = std::make_shared<tcp::socket>(impl->io);
      beast::error_code ec;
      impl->acceptor.accept(*socket, ec);
      // stopping is checked after accept because the wake-up connection made by stop is accepted
      // too and must not be served.
      if (ec || impl->stopping) return;
      // The socket and its thread are added under one lock, so stop sees either both or neither.
      std::lock_guard lock(impl->mutex);
      impl->sockets.push_back(socket);
      impl->connections.emplace_back([impl, socket] {
        try {
          impl->serve(socket);
        } catch (const std::exception& e) {
          log_failure("connection", e.what());
        } catch (...) {
          log_failure("connection", "unknown error");
        }
        beast::error_code ignored;
        socket->shutdown(tcp::socket::shutdown_both, ignored);  // the peer is not left waiting
      });
    }
  });
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::stop() {
  // exchange lets the body run once; later calls, including the one from the destructor, return at
  // once.
  if (!impl_ || impl_->stopping.exchange(true)) return;
  beast::error_code ec;
  impl_->acceptor.cancel(ec);
  impl_->acceptor.close(ec);
  // Wake the blocked accept with a throwaway connection.
  {
    asio::io_context io;
    tcp::socket poke(io);
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
  }
  // The accept thread is joined first, so no connection thread can be added after the list is
  // taken below.
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mutex);
    // Shutting and closing each socket ends the reads that connection threads are blocked in, so
    // those threads return.
    for (auto& s : impl_->sockets) s->shutdown(tcp::socket::shutdown_both, ec), s->close(ec);
    // The threads are joined outside the lock, because serve takes the same mutex to record each
    // request.
    threads.swap(impl_->connections);
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

// Returns a copy, so the test can keep it while more requests arrive.
std::vector<ServedRequest> HttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

void HttpServer::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->received.clear();
}

void HttpServer::set_handler(HttpHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

void HttpServer::set_websocket_handler(WebSocketHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->websocket_handler = std::move(handler);
}

ProxyVariables::ProxyVariables(const std::string& url) {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    variables_.push_back(std::make_unique<ScopedEnv>(name, url.c_str()));
  for (const char* name : {"no_proxy", "NO_PROXY"}) variables_.push_back(std::make_unique<ScopedEnv>(name, nullptr));
}

// server_ is declared before variables_, so it is built first and base_url already carries the
// bound port.
ProxyInEnvironment::ProxyInEnvironment()
    : server_([](const ServedRequest&) { return ServedResponse{502, "text/plain", "from the proxy"}; }),
      variables_(server_.base_url()) {}

}  // namespace kh::test
