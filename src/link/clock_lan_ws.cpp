// The kept WebSocket of the encrypted LAN channel. Every operation runs on the connection's own
// io_context under a deadline; a missed deadline closes the socket, so nothing outlives its
// exchange except a connection that ended with a good reply.
#include "state/clock_lan_ws.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <chrono>

#include "link/clock_lan_channel.h"
#include "net/service_owner.h"

namespace kh {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct ClockLanWsConnection {
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
  beast::flat_buffer buffer;

  void close() {
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws).socket().close(ec);
  }
};

namespace {

// Runs one asynchronous step to completion or until the deadline; nothing means the deadline
// passed and the socket was closed.
template <class Start>
std::optional<beast::error_code> run_step(ClockLanWsConnection& connection, Clock::time_point deadline, Start start) {
  bool done = false;
  beast::error_code result;
  start([&](beast::error_code ec, auto&&...) {
    done = true;
    result = ec;
  });
  connection.io.restart();
  connection.io.run_until(deadline);
  if (done) return result;
  connection.close();
  connection.io.restart();
  connection.io.run();  // lets the cancelled step finish
  return std::nullopt;
}

Result<std::shared_ptr<ClockLanWsConnection>> connect(const std::string& ws_url) {
  const std::string failed = "Could not connect to clock WebSocket";
  auto parsed = boost::urls::parse_uri(ws_url);
  if (!parsed) return fail(failed);
  std::string host(parsed->host_address());
  if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
  beast::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return fail(failed);
  unsigned short port = parsed->has_port() && !parsed->port().empty() ? parsed->port_number() : 80;
  std::string authority(parsed->encoded_authority());

  auto connection = std::make_shared<ClockLanWsConnection>();
  auto deadline = Clock::now() + std::chrono::seconds(2);
  auto& stream = beast::get_lowest_layer(connection->ws);
  auto connected = run_step(*connection, deadline, [&](auto handler) {
    stream.async_connect(tcp::endpoint(address, port), handler);
  });
  if (!connected) return fail("Clock connection timed out");
  if (*connected) return fail(failed);
  // A simulated clock on loopback hears nothing unless it is the user's own.
  if (!check_connected_service(stream.socket(), platform::LoopbackOwners::own_or_root)) {
    connection->close();
    return fail(failed);
  }
  stream.socket().set_option(tcp::no_delay(true), ec);
  connection->ws.read_message_max(kClockLanWsMessageLimit);
  auto shaken = run_step(*connection, deadline, [&](auto handler) {
    connection->ws.async_handshake(authority, "/" + std::string(kClockLanWsPath), handler);
  });
  if (!shaken) return fail("Clock connection timed out");
  if (*shaken) {
    connection->close();
    return fail(failed);
  }
  return connection;
}

Result<LocalIntercomEnvelope> send_and_read(ClockLanWsConnection& connection, const std::string& request) {
  auto deadline = Clock::now() + std::chrono::seconds(4);
  connection.ws.text(true);
  auto sent = run_step(connection, deadline, [&](auto handler) {
    connection.ws.async_write(asio::buffer(request), handler);
  });
  if (!sent) return fail("Clock response timed out");
  if (*sent) return fail("Clock WebSocket send failed");
  connection.buffer.clear();
  // Pings and pongs are answered and skipped inside the read; only data messages come back.
  auto read = run_step(connection, deadline, [&](auto handler) { connection.ws.async_read(connection.buffer, handler); });
  if (!read) return fail("Clock response timed out");
  if (*read == websocket::error::closed || *read == asio::error::eof || *read == asio::error::connection_reset)
    return fail("Clock WebSocket disconnected");
  if (*read) return fail("Clock WebSocket read failed");
  if (!connection.ws.got_text()) return fail("Clock WebSocket disconnected");
  auto envelope = parse_local_intercom_envelope(beast::buffers_to_string(connection.buffer.data()));
  if (!envelope) return fail("Invalid clock response");
  return *envelope;
}

}  // namespace

Result<LocalIntercomEnvelope> clock_lan_ws_roundtrip(ClockLanWsSlot& slot, const std::string& ws_url,
                                                     const std::string& request) {
  std::lock_guard lock(slot.mutex);
  auto connection = std::move(slot.connection);
  std::string kept_url = std::move(slot.url);
  slot.connection.reset();
  slot.url.clear();
  if (connection && kept_url != ws_url) {
    connection->close();
    connection.reset();
  }
  if (!connection) {
    auto opened = connect(ws_url);
    if (!opened) return fail(opened.error());
    connection = std::move(*opened);
  }
  auto reply = send_and_read(*connection, request);
  if (!reply) {
    connection->close();
    return fail(reply.error());
  }
  slot.connection = std::move(connection);
  slot.url = ws_url;
  return *reply;
}

}  // namespace kh
