/*
 * Gives tests a small synchronous WebSocket client over Boost.Beast on the loopback address, plus
 * helpers that produce loopback ports. connect opens TCP, applies the caller's headers to the
 * upgrade request and performs the handshake, returning nullptr with an error text on failure. The
 * send methods set the frame type before each write. read waits for bytes to arrive, up to a
 * limit, before doing a blocking read of one message. The port helpers give either a currently
 * unused port or one that refuses connections for the rest of the process.
 */
#include "support/ws_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <thread>

namespace kh::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// io is declared first because ws is built from it and must be destroyed before it.
struct WsClient::Impl {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Shuts down and closes the TCP socket with errors ignored; no WebSocket close frame is sent.
WsClient::~WsClient() {
  beast::error_code ec;
  impl_->ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  impl_->ws.next_layer().close(ec);
}

std::unique_ptr<WsClient> WsClient::connect(unsigned short port, const std::string& target,
                                            const std::map<std::string, std::string>& headers, std::string* error) {
  auto impl = std::make_unique<Impl>();
  beast::error_code ec;
  impl->ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) {
    if (error) *error = ec.message();
    return nullptr;
  }
  // Every given header is set on the upgrade request. A "Host" header also becomes the handshake
  // host argument, so the two agree.
  impl->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  websocket::response_type res;
  std::string host = "127.0.0.1:" + std::to_string(port);
  if (auto it = headers.find("Host"); it != headers.end()) host = it->second;
  impl->ws.handshake(res, host, target, ec);
  if (ec) {
    // The text carries the HTTP status, so a refused upgrade reads like "403 " followed by Beast's
    // message. It is 0 when no response arrived.
    if (error) *error = std::to_string(res.result_int()) + " " + ec.message();
    return nullptr;
  }
  return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

bool WsClient::send_text(const std::string& message) {
  beast::error_code ec;
  // The frame type applies to this and later writes, so each send sets it anew.
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(message), ec);
  return !ec;
}

bool WsClient::send_binary(const std::string& message) {
  beast::error_code ec;
  impl_->ws.binary(true);
  impl_->ws.write(asio::buffer(message), ec);
  return !ec;
}

// It waits in 5 ms steps until bytes are available, an error occurs, or the wait ends. Once any
// bytes are there, read blocks until a whole message has arrived. A timeout or an error both
// return no value.
std::optional<std::string> WsClient::read(std::chrono::milliseconds wait) {
  auto& sock = impl_->ws.next_layer();
  // Poll for readability so a missing message does not block for ever.
  beast::flat_buffer buffer;
  beast::error_code ec;
  auto deadline = std::chrono::steady_clock::now() + wait;
  sock.non_blocking(false);
  while (std::chrono::steady_clock::now() < deadline) {
    if (sock.available(ec) > 0 || ec) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (ec || sock.available(ec) == 0) return std::nullopt;
  impl_->ws.read(buffer, ec);
  if (ec) return std::nullopt;
  return beast::buffers_to_string(buffer.data());
}

unsigned short free_loopback_port() {
  asio::io_context io;
  // Port 0 lets the system choose. The acceptor closes on return, so the port is free but not
  // reserved.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

unsigned short closed_loopback_port() {
  // Bound but never listening, and kept for the life of the process: connections are refused,
  // and no server of another test can take the port over while a hub still points at it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  return ntohs(address.sin_port);  // the descriptor stays open on purpose
}

std::string refusing_url() { return "http://127.0.0.1:" + std::to_string(closed_loopback_port()); }

}  // namespace kh::test
