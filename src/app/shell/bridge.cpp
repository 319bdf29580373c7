#include "app/shell/bridge.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <list>
#include <map>

#include "core/json_record.h"
#include "core/text.h"
#include "app/shell/assets.h"
#include "platform/peer_owner.h"

namespace kh::platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t kBodyLimit = 64 * 1024 * 1024;
constexpr std::size_t kEventQueue = 1024;
// Any local program can connect: a head must arrive in time, and only so many are held at once
// (a new one closes an older one that matters least).
constexpr auto kHeadDeadline = std::chrono::seconds(10);
constexpr std::size_t kConnectionLimit = 64;
// After a failed accept (descriptors run out) the loop pauses instead of spinning.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(50);

struct Answer {
  http::status status = http::status::ok;
  std::string body;
};
using AnswerChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Answer)>;
using MessageChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

}  // namespace

// What the accept loop knows of each connection it holds, to choose one to close when the cap is
// reached.
struct BridgeHeldConnection {
  beast::tcp_stream* stream = nullptr;  // where the connection's socket is now
  bool shown_token = false;
  bool idle = false;  // waiting for the next request, or an event door
  bool closed_for_room = false;
  // The account whose socket is at the other end (an owner the kernel could not tell is another's).
  std::optional<uid_t> owner;
  bool own() const { return owner == ::geteuid(); }
};

struct Bridge {
  Bridge(asio::io_context& io, BridgeDoor d) : io(io), acceptor(io), door(std::move(d)) {}
  asio::io_context& io;
  tcp::acceptor acceptor;
  BridgeDoor door;
  std::string token;
  std::uint16_t port = 0;
  std::atomic<std::size_t> event_clients{0};
  std::list<std::shared_ptr<BridgeHeldConnection>> connections;  // oldest first; I/O thread only
};

namespace {

using Request = http::request<http::empty_body>;

// Compares in a time that depends on the length only, never on where the first difference is.
bool same_token(const Bridge& b, std::string_view given) {
  if (given.size() != b.token.size()) return false;
  volatile unsigned char difference = 0;
  for (std::size_t i = 0; i < given.size(); ++i)
    difference = difference | static_cast<unsigned char>(given[i] ^ b.token[i]);
  return difference == 0;
}

bool allowed_host(const Bridge& b, std::string_view host) {
  std::string h = ascii_lower(host);
  std::string port = std::to_string(b.port);
  return h == "127.0.0.1:" + port || h == "localhost:" + port;
}

bool allowed_origin(const Bridge& b, const Request& req) {
  auto it = req.find(http::field::origin);
  if (it == req.end()) return true;
  std::string origin = ascii_lower(it->value());
  std::string port = std::to_string(b.port);
  return origin == "http://127.0.0.1:" + port || origin == "http://localhost:" + port;
}

template <class Body>
void common_headers(http::response<Body>& res) {
  res.set(http::field::server, "Kalvory Hub");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
  res.set(http::field::cache_control, "no-store");
}

http::response<http::string_body> text_response(const Request& req, http::status status, std::string content_type,
                                                std::string body) {
  http::response<http::string_body> res{status, req.version()};
  common_headers(res);
  res.set(http::field::content_type, content_type);
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

http::response<http::string_body> error_response(const Request& req, http::status status, const std::string& text) {
  nlohmann::json body = {{"error", text}};
  return text_response(req, status, "application/json", json_record::dump_compact(body));
}

http::response<http::string_body> asset_response(const Bridge& b, const Request& req) {
  if (req.method() != http::verb::get && req.method() != http::verb::head)
    return error_response(req, http::status::method_not_allowed, "method not allowed");
  const EmbeddedAsset* asset = find_embedded_asset(req.target());
  if (asset == nullptr) return text_response(req, http::status::not_found, "text/plain; charset=utf-8", "not found");
  http::response<http::string_body> res{http::status::ok, req.version()};
  common_headers(res);
  res.set(http::field::content_type, asset->media_type);
  res.set("Content-Security-Policy", content_security_policy(b.port));
  res.set("X-Frame-Options", "DENY");
  res.set(http::field::vary, "Accept-Encoding");
  res.keep_alive(req.keep_alive());
  auto accept = req.find(http::field::accept_encoding);
  if (accept != req.end() && ascii_lower(accept->value()).find("gzip") != std::string::npos) {
    res.set(http::field::content_encoding, "gzip");
    res.body().assign(reinterpret_cast<const char*>(asset->gzip_data), asset->gzip_size);
  } else {
    auto plain = inflate_asset(*asset);
    if (!plain) return error_response(req, http::status::internal_server_error, plain.error());
    res.body() = std::move(*plain);
  }
  res.prepare_payload();
  if (req.method() == http::verb::head) res.body().clear();
  return res;
}

// The command's answer, awaited without blocking the I/O thread: the responder may run on a
// worker thread, so it hands the answer over through a channel.
awaitable<Answer> run_command(std::shared_ptr<Bridge> b, const std::string& name, const std::string& body) {
  CommandPayload payload;
  if (trim(body).empty()) {
    payload.value = nlohmann::json::object();
  } else {
    auto parsed = json_record::parse_json_noting_repeats(body);
    if (parsed) {
      payload.value = std::move(parsed->value);
      payload.repeated_keys = std::move(parsed->duplicates);
    } else {
      payload.raw_bytes = true;  // not JSON: every argument read fails, argument-free commands run
    }
  }
  auto channel = std::make_shared<AnswerChannel>(b->io, 1);
  CommandResponder respond = [channel](CommandReply reply) {
    Answer answer;
    if (reply) {
      // Text from the clock or a service may hold bytes that are not UTF-8: written as U+FFFD.
      answer.body = json_record::dump_compact(*reply);
    } else {
      answer = {http::status::bad_request, json_record::dump_compact(nlohmann::json{{"error", reply.error()}})};
    }
    channel->try_send(boost::system::error_code{}, std::move(answer));
  };
  if (!b->door.dispatch(name, std::move(payload), std::move(respond)))
    co_return Answer{http::status::not_found, json_record::dump_compact(nlohmann::json{{"error", unknown_command_text(name)}})};
  co_return co_await channel->async_receive(use_awaitable);
}

awaitable<void> serve_events(std::shared_ptr<Bridge> b, websocket::stream<beast::tcp_stream>& ws) {
  auto queue = std::make_shared<MessageChannel>(b->io, kEventQueue);
  std::uint64_t sink = b->door.add_event_sink([weak = std::weak_ptr<MessageChannel>(queue)](const std::string& message) {
    if (auto q = weak.lock()) {
      // A front end that cannot keep up is dropped; it reconnects and reloads the state.
      if (!q->try_send(boost::system::error_code{}, message)) q->close();
    }
  });
  b->event_clients.fetch_add(1);

  auto writer = [&]() -> awaitable<void> {
    for (;;) {
      auto [ec, message] = co_await queue->async_receive(asio::as_tuple(use_awaitable));
      if (ec) co_return;
      ws.text(true);
      co_await ws.async_write(asio::buffer(message), use_awaitable);
    }
  };
  auto reader = [&]() -> awaitable<void> {
    beast::flat_buffer incoming;
    for (;;) {
      co_await ws.async_read(incoming, use_awaitable);  // the front end sends nothing that matters
      incoming.consume(incoming.size());
    }
  };
  try {
    co_await (writer() || reader());
  } catch (const std::exception&) {
  }
  b->door.remove_event_sink(sink);
  b->event_clients.fetch_sub(1);
  queue->close();
}

// The account holding the most connections that have not shown the token, other than the user:
// theirs are closed first when room must be made. None when only the user's own are such.
std::optional<std::optional<uid_t>> most_holding_account(const Bridge& b) {
  std::map<std::optional<uid_t>, std::size_t> held;
  for (const auto& c : b.connections)
    if (!c->shown_token && !c->own()) ++held[c->owner];
  auto most =
      std::max_element(held.begin(), held.end(), [](const auto& x, const auto& y) { return x.second < y.second; });
  if (most == held.end()) return std::nullopt;
  return most->first;
}

// Makes room for one more connection when the cap is reached. Any local account can connect, so a
// new connection is never refused: the oldest one that has not shown the token is closed, taken
// from the account that holds the most of them (the user's own only when no other account holds
// any, since a browser opens connections before it has a request to send), else the oldest idle
// one, so that a request with the token always gets its answer. Connections busy with a command
// are never closed; with nothing to close the cap is passed, by token holders only.
void make_room(Bridge& b) {
  if (b.connections.size() < kConnectionLimit) return;
  auto pick = [&](auto&& suits) {
    return std::find_if(b.connections.begin(), b.connections.end(), [&](const auto& c) { return suits(*c); });
  };
  const auto account = most_holding_account(b);
  auto tokenless = [&account](const BridgeHeldConnection& c) {
    return !c.shown_token && (account ? c.owner == *account : c.own());
  };
  // A head that arrived but was not read yet may carry the token: silent ones go first.
  auto victim = pick([&tokenless](const BridgeHeldConnection& c) {
    boost::system::error_code unknown;
    return tokenless(c) && c.stream->socket().available(unknown) == 0;
  });
  if (victim == b.connections.end()) victim = pick(tokenless);
  if (victim == b.connections.end()) victim = pick([](const BridgeHeldConnection& c) { return c.idle; });
  if (victim == b.connections.end()) return;
  (*victim)->closed_for_room = true;
  boost::system::error_code ignored;
  (*victim)->stream->socket().close(ignored);
  b.connections.erase(victim);
}

awaitable<void> serve_connection(std::shared_ptr<Bridge> b, tcp::socket socket, std::optional<uid_t> owner) {
  beast::tcp_stream stream(std::move(socket));
  auto mark = std::make_shared<BridgeHeldConnection>();
  mark->stream = &stream;
  mark->owner = owner;
  b->connections.push_back(mark);
  struct Held {
    Bridge& bridge;
    std::shared_ptr<BridgeHeldConnection> mark;
    ~Held() {
      if (!mark->closed_for_room) bridge.connections.remove(mark);
    }
  } held{*b, mark};
  beast::flat_buffer buffer;
  // Kept open between requests only once a request showed the token.
  bool authenticated = false;
  for (;;) {
    auto head = std::make_unique<http::request_parser<http::empty_body>>();
    head->header_limit(16 * 1024);
    stream.expires_after(kHeadDeadline);
    mark->idle = true;
    auto [ec, n] = co_await http::async_read_header(stream, buffer, *head, asio::as_tuple(use_awaitable));
    mark->idle = false;
    if (ec || mark->closed_for_room) break;
    const Request& req = head->get();

    auto send = [&](http::response<http::string_body> res) -> awaitable<bool> {
      bool keep = res.keep_alive();
      auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(use_awaitable));
      co_return !wec && keep;
    };

    // Which host a request with two is meant for is for each reader to guess: none is served.
    if (req.count(http::field::host) > 1) {
      co_await send(error_response(req, http::status::bad_request, "more than one Host header"));
      break;
    }
    auto host = req.find(http::field::host);
    if (host == req.end() || !allowed_host(*b, host->value())) {
      co_await send(error_response(req, http::status::forbidden, "forbidden host"));
      break;
    }
    if (!allowed_origin(*b, req)) {
      co_await send(error_response(req, http::status::forbidden, "forbidden origin"));
      break;
    }

    auto url = boost::urls::parse_origin_form(req.target());
    if (!url) {
      co_await send(error_response(req, http::status::bad_request, "bad request target"));
      break;
    }
    std::string path = url->path();

    if (path == "/ipc/events") {
      std::string given;
      for (auto param : url->params())
        if (param.key == "token" && param.has_value) given = param.value;
      if (!same_token(*b, given)) {
        co_await send(error_response(req, http::status::unauthorized, "missing or wrong token"));
        break;
      }
      mark->shown_token = true;
      if (!websocket::is_upgrade(req)) {
        co_await send(error_response(req, http::status::bad_request, "expected a WebSocket upgrade"));
        break;
      }
      stream.expires_never();
      websocket::stream<beast::tcp_stream> ws(std::move(stream));
      mark->stream = &ws.next_layer();
      mark->idle = true;  // an event door waits; the front end opens a new one when it is closed
      ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
      auto [aec] = co_await ws.async_accept(req, asio::as_tuple(use_awaitable));
      if (!aec) co_await serve_events(b, ws);
      co_return;
    }

    if (starts_with(path, "/ipc/")) {
      auto auth = req.find(http::field::authorization);
      std::string_view given = auth == req.end() ? std::string_view{} : std::string_view(auth->value());
      if (!starts_with(given, "Bearer ") || !same_token(*b, given.substr(7))) {
        co_await send(error_response(req, http::status::unauthorized, "missing or wrong token"));
        break;
      }
      authenticated = true;
      mark->shown_token = true;
      if (req.method() != http::verb::post) {
        co_await send(error_response(req, http::status::method_not_allowed, "commands take POST"));
        break;
      }
      http::request_parser<http::string_body> full(std::move(*head));
      full.body_limit(kBodyLimit);
      auto [bec, bn] = co_await http::async_read(stream, buffer, full, asio::as_tuple(use_awaitable));
      if (bec) break;
      const auto& request = full.get();
      Answer answer = co_await run_command(b, path.substr(5), request.body());
      Request plain_head{request.method(), request.target(), request.version()};
      plain_head.keep_alive(request.keep_alive());
      if (!co_await send(text_response(plain_head, answer.status, "application/json", std::move(answer.body)))) break;
      continue;
    }

    auto asset = asset_response(*b, req);
    if (!authenticated) asset.keep_alive(false);
    if (!co_await send(std::move(asset))) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

awaitable<void> accept_loop(std::shared_ptr<Bridge> b) {
  asio::steady_timer pause(b->io);
  for (;;) {
    auto [ec, socket] = co_await b->acceptor.async_accept(asio::as_tuple(use_awaitable));
    if (ec) {
      if (!b->acceptor.is_open()) co_return;
      pause.expires_after(kAcceptRetryPause);
      co_await pause.async_wait(asio::as_tuple(use_awaitable));
      continue;
    }
    boost::system::error_code remote_unknown, local_unknown;
    const auto remote = socket.remote_endpoint(remote_unknown);
    const auto local = socket.local_endpoint(local_unknown);
    std::optional<uid_t> owner;
    if (!remote_unknown && !local_unknown)
      owner = tcp_peer_uid({remote.address().to_string(), remote.port()}, {local.address().to_string(), local.port()});
    make_room(*b);
    asio::co_spawn(b->io, serve_connection(b, std::move(socket), owner), asio::detached);
  }
}

}  // namespace

std::string new_bridge_token() {
  unsigned char bytes[32];
  for (std::size_t done = 0; done < sizeof bytes;) {
    const ssize_t n = ::getrandom(bytes + done, sizeof bytes - done, 0);
    if (n < 0 && errno != EINTR) throw std::runtime_error("no secure random source");
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

Result<std::shared_ptr<Bridge>> start_bridge(asio::io_context& io, BridgeDoor door, std::uint16_t port) {
  auto b = std::make_shared<Bridge>(io, std::move(door));
  b->token = new_bridge_token();
  boost::system::error_code ec;
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  b->acceptor.open(endpoint.protocol(), ec);
  if (!ec) b->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) b->acceptor.bind(endpoint, ec);
  if (!ec) b->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("Cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message());
  b->port = b->acceptor.local_endpoint().port();
  asio::co_spawn(io, accept_loop(b), asio::detached);
  return b;
}

std::uint16_t bridge_port(const Bridge& bridge) { return bridge.port; }
const std::string& bridge_token(const Bridge& bridge) { return bridge.token; }

std::string bridge_ui_address(const Bridge& bridge) {
  return "http://127.0.0.1:" + std::to_string(bridge.port) + "/#token=" + bridge.token;
}

std::size_t bridge_event_clients(const Bridge& bridge) { return bridge.event_clients.load(); }

void stop_bridge(Bridge& bridge) {
  asio::post(bridge.io, [&bridge] {
    boost::system::error_code ec;
    bridge.acceptor.close(ec);
  });
}

}  // namespace kh::platform
