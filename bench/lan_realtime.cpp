// LAN voice sessions: with the 16 sessions the server allows open (four from each of 127.0.0.1 to
// 127.0.0.4), one ping -> pong round trip through one of them, beside a bare Beast WebSocket echo
// server measured in the same run with the same client; and the same while further connections are
// refused meanwhile. The goals: the LAN server's round trip stays within 1.5x of the bare echo, and
// the process's resident memory (the "rss_mb" counter) stays under 64 MB.
// Then the same sixteen sessions sending at their limits (a listen start, twelve 1 MiB audio frames,
// a 16 MiB message whose last part never comes, then pings), all from one shared buffer so that the
// process's memory is the server's: the goals are under 160 MB while they send ("rss_mb") and under
// 40 MB once they have closed ("rss_closed_mb").
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <atomic>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "state/runtime.h"
#include "core/cell.h"
#include "core/settings.h"
#include "lan_realtime/lan_limits.h"
#include "lan_realtime/lan_memory.h"
#include "lan_realtime/lan_server.h"
#include "lan_realtime/lan_ws.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

constexpr int kPeers = 4;
constexpr int kSessionsPerPeer = 4;
constexpr int kOpenSessions = kPeers * kSessionsPerPeer;
constexpr int kRefusedConnections = 200;
const std::string kPing = R"({"type":"ping","ts":1})";

int listen_loopback(unsigned short& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0)
    throw std::runtime_error("listen failed");
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// A blocking WebSocket client on a raw socket, the same for both servers.
class Client {
 public:
  Client(unsigned short port, const std::string& target, const std::string& from = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &source.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) throw std::runtime_error("bind");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    send_all("GET " + target +
             " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) head += read_exact(1);
    if (head.rfind("HTTP/1.1 101", 0) != 0) throw std::runtime_error("no upgrade: " + head);
    // One masked text frame, built once.
    frame_ = kh::ws_frame_header(1, kPing.size());
    frame_[1] = static_cast<char>(frame_[1] | 0x80);
    const unsigned char key[4] = {1, 2, 3, 4};
    frame_.append(reinterpret_cast<const char*>(key), 4);
    std::string body = kPing;
    kh::ws_unmask(body.data(), body.size(), key);
    frame_ += body;
  }
  ~Client() { ::close(fd_); }

  // Sends one unmasked client frame (the server takes those too) whose payload is `payload`, not
  // copied; false once the server has ended the session.
  bool send_frame(int opcode, bool fin, std::string_view payload) {
    std::string header = kh::ws_frame_header(opcode, payload.size());
    if (!fin) header[0] = static_cast<char>(header[0] & 0x7F);
    return try_send(header) && try_send(payload);
  }

  // Sends the ping and reads one whole answer frame; its payload size.
  std::size_t round_trip() {
    send_all(frame_);
    std::string head = read_exact(2);
    std::size_t len = static_cast<unsigned char>(head[1]) & 0x7F;
    if (len == 126) len = kh::ws_read_be(read_exact(2));
    return read_exact(len).size();
  }

 private:
  void send_all(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send");
      sent += static_cast<std::size_t>(n);
    }
  }
  bool try_send(std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  std::string read_exact(std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) throw std::runtime_error("recv");
      got += static_cast<std::size_t>(r);
    }
    return out;
  }
  int fd_ = -1;
  std::string frame_;
};

// The resident memory of this process, where the server runs, in MB.
double resident_mb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

std::string peer_address(int n) { return "127.0.0." + std::to_string(n); }

std::vector<std::unique_ptr<Client>> open_sessions(unsigned short port, const std::string& target) {
  std::vector<std::unique_ptr<Client>> open;
  for (int peer = 1; peer <= kPeers; ++peer)
    for (int i = 0; i < kSessionsPerPeer; ++i) open.push_back(std::make_unique<Client>(port, target, peer_address(peer)));
  return open;
}

// Upgrade attempts past the server's total, each closed at once, from a peer of their own.
int refuse_connections(unsigned short port, int count) {
  int refused = 0;
  for (int i = 0; i < count; ++i) {
    try {
      Client over(port, "/api/v1/realtime/ws", peer_address(kPeers + 1));
    } catch (const std::runtime_error&) {
      ++refused;
    }
  }
  return refused;
}

// The LAN server on a loopback port of its own, with the hub's defaults and `memory` (none: no
// shared budget).
std::shared_ptr<kh::Runtime> start_lan_server(unsigned short& port, std::shared_ptr<kh::LanMemoryBudget> memory) {
  auto runtime = kh::start_runtime();
  int fd = listen_loopback(port);
  kh::LanServerContext context;
  context.bridge.settings = [] { return kh::DesktopSettings{}; };
  context.bridge.runtime = std::make_shared<kh::Cell<kh::LanRealtimeRuntime>>();
  context.memory = std::move(memory);
  kh::run_lan_accept_loop(*runtime, fd, context);
  return runtime;
}

void lan_ping_pong(benchmark::State& state, bool with_refusals) {
  unsigned short port = 0;
  auto runtime = start_lan_server(port, nullptr);
  {
    auto open = open_sessions(port, "/api/v1/realtime/ws");
    Client& client = *open[kOpenSessions / 2];
    std::atomic<bool> done{false};
    std::atomic<int> refused{0};
    std::thread refusals;
    if (with_refusals)
      refusals = std::thread([&] {
        while (!done.load()) refused += refuse_connections(port, kRefusedConnections);
      });
    for (auto _ : state) benchmark::DoNotOptimize(client.round_trip());
    done.store(true);
    if (refusals.joinable()) refusals.join();
    state.counters["rss_mb"] = resident_mb();
    if (with_refusals) state.counters["refused"] = refused.load();
  }
  kh::stop_runtime(*runtime);
}

void BM_LanSessionPingPong(benchmark::State& state) { lan_ping_pong(state, false); }
BENCHMARK(BM_LanSessionPingPong)->UseRealTime();

void BM_LanSessionPingPongWhileRefusing(benchmark::State& state) { lan_ping_pong(state, true); }
BENCHMARK(BM_LanSessionPingPongWhileRefusing)->UseRealTime();

// Everything one session may hold at its limits, sent from `shared`; pings keep it from idling.
void send_at_limits(Client& client, std::string_view shared) {
  constexpr std::size_t kMiB = 1024 * 1024;
  if (!client.send_frame(1, true, R"({"type":"listen","state":"start"})")) return;
  for (int i = 0; i < 12; ++i)
    if (!client.send_frame(2, true, shared.substr(0, kMiB))) return;
  if (!client.send_frame(2, false, shared.substr(0, 8 * kMiB))) return;
  if (!client.send_frame(0, false, shared.substr(0, 8 * kMiB))) return;
  for (int i = 0; i < 4; ++i)
    if (!client.send_frame(9, true, "held")) return;
}

void BM_LanSessionsAtTheirLimits(benchmark::State& state) {
  const std::string shared(16 * 1024 * 1024, '\x01');
  unsigned short port = 0;
  auto memory = std::make_shared<kh::LanMemoryBudget>(kh::kLanMemoryBudget);
  auto runtime = start_lan_server(port, memory);
  double peak = 0;
  for (auto _ : state) {
    auto open = open_sessions(port, "/api/v1/realtime/ws");
    std::vector<std::thread> senders;
    std::atomic<bool> sending{true};
    for (auto& client : open) senders.emplace_back([&client, &shared] { send_at_limits(*client, shared); });
    std::thread sampler([&] {
      while (sending.load()) {
        peak = std::max(peak, resident_mb());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    for (auto& t : senders) t.join();
    sending.store(false);
    sampler.join();
    peak = std::max(peak, resident_mb());
    open.clear();
    // The server has ended every session once the budget holds nothing (bounded wait).
    for (int i = 0; i < 1000 && memory->total() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  state.counters["rss_mb"] = peak;
  state.counters["rss_closed_mb"] = resident_mb();
  kh::stop_runtime(*runtime);
}
BENCHMARK(BM_LanSessionsAtTheirLimits)->Iterations(1)->UseRealTime();

asio::awaitable<void> echo_session(tcp::socket socket) {
  beast::websocket::stream<beast::tcp_stream> ws(std::move(socket));
  beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
  auto [aec] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
  if (aec) co_return;
  beast::flat_buffer buffer;
  for (;;) {
    auto [rec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return;
    ws.text(ws.got_text());
    auto [wec, m] = co_await ws.async_write(buffer.data(), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
    buffer.consume(buffer.size());
  }
}

asio::awaitable<void> echo_accept(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), echo_session(std::move(socket)), asio::detached);
  }
}

void BM_BareBeastEcho(benchmark::State& state) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const unsigned short port = acceptor.local_endpoint().port();
  asio::co_spawn(io, echo_accept(acceptor), asio::detached);
  std::thread thread([&io] { io.run(); });
  {
    auto open = open_sessions(port, "/");
    Client& client = *open[kOpenSessions / 2];
    for (auto _ : state) benchmark::DoNotOptimize(client.round_trip());
  }
  io.stop();
  thread.join();
}
BENCHMARK(BM_BareBeastEcho)->UseRealTime();

}  // namespace
