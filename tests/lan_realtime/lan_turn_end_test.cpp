// Turns that outlive their sessions, through real sockets: a LAN peer that opens a session, starts
// a turn and leaves, over and over, against a local model that never answers. Each turn's model
// request ends with its session, and a session's place is free again only once its turns have
// ended, so the peer holds no more than its sessions allow while the UI and the status route answer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "lan_realtime/lan_limits.h"
#include "lan_server_fixture.h"
#include "lan_turn_fakes.h"
#include "state/runtime.h"
#include "state/app_state.h"
#include "support/http_server.h"
#include "support/private_network.h"

namespace kh {
namespace {

using lan_test::client_frame;
using lan_test::RawConnection;
using namespace std::chrono_literals;

// A local model server that reads requests and answers none: each is held until the hub closes
// its connection. Connections that never send a byte (reachability probes) are not requests.
class SilentModel {
 public:
  SilentModel() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 512) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0)
      throw std::runtime_error("the silent model cannot listen");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      try {
        serve();
      } catch (...) {
        ADD_FAILURE() << "the silent model failed";
      }
    });
  }
  ~SilentModel() {
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Requests held now, the most ever held at once, and all ever received.
  std::size_t held() {
    std::lock_guard lock(mutex_);
    return held_;
  }
  std::size_t peak() {
    std::lock_guard lock(mutex_);
    return peak_;
  }
  std::size_t received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  // True once `n` requests have been received in all (false after the guard).
  bool wait_for_received(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return received_ >= n; });
  }
  // True once no request is held (false after the guard).
  bool wait_until_none_held() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return held_ == 0; });
  }

 private:
  struct Connection {
    int fd;
    bool asked;
  };

  void serve() {
    std::vector<Connection> connections;
    for (;;) {
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      for (const auto& c : connections) fds.push_back({c.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) break;
      std::vector<Connection> still;
      for (std::size_t i = 0; i < connections.size(); ++i) {
        Connection c = connections[i];
        if (fds[i + 2].revents != 0) {
          char buf[65536];
          const ssize_t got = ::recv(c.fd, buf, sizeof buf, 0);
          if (got <= 0) {
            ::close(c.fd);
            if (c.asked) note(-1, false);
            continue;
          }
          if (!c.asked) {
            c.asked = true;
            note(+1, true);
          }
        }
        still.push_back(c);
      }
      connections.swap(still);
      if (fds[1].revents != 0) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) connections.push_back({fd, false});
      }
    }
    for (const auto& c : connections) ::close(c.fd);
  }
  void note(int change, bool asked) {
    std::lock_guard lock(mutex_);
    held_ = static_cast<std::size_t>(static_cast<long>(held_) + change);
    peak_ = std::max(peak_, held_);
    if (asked) ++received_;
    changed_.notify_all();
  }

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  unsigned short port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t held_ = 0, peak_ = 0, received_ = 0;
  std::thread thread_;
};

std::size_t descriptors_open() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// While it lives: the bridge's settings and the LAN status route asked for over and over, each
// answer's wait kept, and the process's open descriptors counted. A busy machine may hold back any
// one answer past a second by itself; what the peer's turns must not do is hold the answers back as
// a rule, so the waits are judged by the one that nine in ten stay within.
class UiWatch {
 public:
  explicit UiWatch(lan_test::LanServerFixture& server) : server_(server) {
    threads_.emplace_back([this] {
      while (!stop_) {
        const auto asked = std::chrono::steady_clock::now();
        auto settings = server_.hub().call("get_settings");
        note(bridge_waits_, asked, settings.ok() && settings->status == 200);
      }
    });
    threads_.emplace_back([this] {
      while (!stop_) {
        const auto asked = std::chrono::steady_clock::now();
        auto status =
            lan_test::http_exchange(server_.port(), "GET /api/v1/lan/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        note(status_waits_, asked, status.status_line == "HTTP/1.1 200 OK");
      }
    });
    threads_.emplace_back([this] {
      while (!stop_) {
        const std::size_t n = descriptors_open();
        {
          std::lock_guard lock(mutex_);
          descriptors_peak_ = std::max(descriptors_peak_, n);
        }
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  ~UiWatch() { stop(); }
  void stop() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  // The wait that nine in ten answers stayed within, and the longest.
  std::chrono::milliseconds bridge_nine_in_ten() { return share_within(bridge_waits_, 9, 10); }
  std::chrono::milliseconds bridge_worst() { return share_within(bridge_waits_, 1, 1); }
  std::chrono::milliseconds status_nine_in_ten() { return share_within(status_waits_, 9, 10); }
  std::chrono::milliseconds status_worst() { return share_within(status_waits_, 1, 1); }
  std::size_t descriptors_peak() {
    std::lock_guard lock(mutex_);
    return descriptors_peak_;
  }
  int failures() {
    std::lock_guard lock(mutex_);
    return failures_;
  }

 private:
  void note(std::vector<std::chrono::milliseconds>& waits, std::chrono::steady_clock::time_point asked, bool ok) {
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    std::lock_guard lock(mutex_);
    waits.push_back(took);
    if (!ok) ++failures_;
  }
  // The shortest wait that `part` of `whole` answers stayed within (0 when none came).
  std::chrono::milliseconds share_within(const std::vector<std::chrono::milliseconds>& waits, std::size_t part,
                                         std::size_t whole) {
    std::lock_guard lock(mutex_);
    if (waits.empty()) return std::chrono::milliseconds(0);
    std::vector<std::chrono::milliseconds> sorted = waits;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t within = (sorted.size() * part + whole - 1) / whole;  // rounded up
    return sorted[std::max<std::size_t>(within, 1) - 1];
  }

  lan_test::LanServerFixture& server_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::chrono::milliseconds> bridge_waits_, status_waits_;
  std::size_t descriptors_peak_ = 0;
  int failures_ = 0;
  std::vector<std::thread> threads_;
};

// A session from `from` once the server has a place for it (nothing after the guard).
std::unique_ptr<RawConnection> session_once_free(unsigned short port, const std::string& from) {
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    if (auto c = lan_test::session_or_refused(port, from)) return c;
    std::this_thread::sleep_for(20ms);
  }
  return nullptr;
}

TEST(LanTurnEnd, APeerLeavingMidTurnOverAndOverHoldsNoMoreThanItsSessionsAllow) {
  SilentModel model;
  lan_test::LanServerFixture server(nlohmann::json{
      {"local_brain_target", "ollama"},
      {"ollama_base_url", model.base_url()},
      {"ollama_model", "held"}}.dump());
  const std::string detect = client_frame(1, R"({"type":"listen","state":"detect","text":"think it over"})");
  // What one peer may have in flight: its sessions' turns, each one model request.
  const std::size_t allowed = kSessionsPerPeer * kTurnsPerSession;
  constexpr int kRounds = 300;
  struct Peer {
    std::string address;
    bool waits_for_the_model;  // else it leaves right after asking
  };
  const std::vector<Peer> peers{{"127.0.0.2", true}, {"127.0.0.3", false}};

  const std::size_t descriptors_before = descriptors_open();
  UiWatch watch(server);
  int refused = 0;
  for (const auto& peer : peers)
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(peer.address + " round " + std::to_string(round));
      auto c = lan_test::session_or_refused(server.port(), peer.address);
      if (!c) {
        ++refused;
        continue;
      }
      const std::size_t before = model.received();
      c->send(detect);
      if (peer.waits_for_the_model)
        ASSERT_TRUE(model.wait_for_received(before + 1)) << "the turn never asked the model";
      ASSERT_LE(model.held(), allowed);
    }
  watch.stop();

  EXPECT_LE(model.peak(), allowed) << "model requests held at once";
  // The peer's own connection, the model's and the hub's ends of each request, a session being set
  // up, and the watchers' requests: bounded by the turns allowed, not by the rounds.
  const std::size_t descriptor_room = 2 * allowed + 2 * kSessionsPerPeer + 16;
  EXPECT_LE(watch.descriptors_peak(), descriptors_before + descriptor_room)
      << "open descriptors went from " << descriptors_before << " to " << watch.descriptors_peak();
  EXPECT_LT(watch.bridge_nine_in_ten(), 1s)
      << "nine in ten of the bridge's settings waited up to " << watch.bridge_nine_in_ten().count() << " ms";
  EXPECT_LT(watch.status_nine_in_ten(), 1s)
      << "nine in ten LAN statuses waited up to " << watch.status_nine_in_ten().count() << " ms";
  EXPECT_EQ(watch.failures(), 0);
  std::printf(
      "rounds %d, refused %d, model requests %zu, held at most %zu, descriptors %zu -> %zu, bridge %lld ms (nine in "
      "ten) and %lld ms (worst), status %lld ms and %lld ms\n",
      kRounds * static_cast<int>(peers.size()), refused, model.received(), model.peak(), descriptors_before,
      watch.descriptors_peak(), static_cast<long long>(watch.bridge_nine_in_ten().count()),
      static_cast<long long>(watch.bridge_worst().count()), static_cast<long long>(watch.status_nine_in_ten().count()),
      static_cast<long long>(watch.status_worst().count()));

  // Every request has ended with its session, and the peer's places are free again.
  EXPECT_TRUE(model.wait_until_none_held()) << model.held() << " model requests still held";
  for (const auto& peer : peers) {
    std::vector<std::unique_ptr<RawConnection>> again;
    for (std::size_t i = 0; i < kSessionsPerPeer; ++i) {
      again.push_back(session_once_free(server.port(), peer.address));
      EXPECT_TRUE(again.back()) << peer.address << ": session " << i << " refused after the turns ended";
    }
  }
}

// One LAN peer's recognitions hold every thread of the LAN turn lane that peers may take, and the
// sessions of three more peers wait there for one (LAN addresses in a network of the test's own).
// Every one of them leaves. The first peer's places stay taken until its recognitions have ended;
// the waiting jobs leave the lane at once, so a new session's turn still finds room to wait and is
// heard once the lane frees.
TEST(LanTurnEnd, APlaceIsHeldUntilItsTurnEndsAndJobsOfEndedSessionsLeaveTheLane) {
  static_assert(kLanTurnLaneRunning == kSessionsPerPeer && kLanTurnLaneQueue == 3 * kSessionsPerPeer &&
                    kSessionsTotal == 4 * kSessionsPerPeer,
                "the peers below fill the lane's threads, then its queue, with every session there is");
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network of its own";
  auto peer = [](int n) { return "10.200.0." + std::to_string(n); };
  test::PrivateNetwork network({peer(2), peer(3), peer(4), peer(5), peer(6)});
  ASSERT_EQ(network.error(), "");
  lan_test::HeldRecogniser asr;
  lan_test::LanServerFixture server(nlohmann::json{{"whisper_base_url", asr.server.base_url()}}.dump());
  lan_test::ReleasedAtEnd release_asr{asr};

  std::vector<std::unique_ptr<RawConnection>> running, waiting;
  for (std::size_t i = 0; i < kSessionsPerPeer; ++i) {
    running.push_back(lan_test::session_or_refused(server.port(), peer(2)));
    ASSERT_TRUE(running.back());
    lan_test::record_a_turn(*running.back());
  }
  ASSERT_TRUE(asr.wait_for_requests(static_cast<int>(kLanTurnLaneRunning)));
  for (int p = 3; p <= 5; ++p)
    for (std::size_t i = 0; i < kSessionsPerPeer; ++i) {
      waiting.push_back(lan_test::session_or_refused(server.port(), peer(p)));
      ASSERT_TRUE(waiting.back());
      lan_test::record_a_turn(*waiting.back());
      // Answered once the stop is taken, its job then waiting in the lane.
      waiting.back()->send(client_frame(1, R"({"type":"ping","ts":"queued"})"));
      lan_test::read_until(*waiting.back(), [](const nlohmann::json& m) { return m.value("type", "") == "pong"; });
    }
  // Every session has ended on the server's side.
  for (auto* group : {&running, &waiting})
    for (auto& c : *group) {
      c->shutdown_write();
      EXPECT_TRUE(c->wait_until_server_end_closed(server.port()));
    }
  running.clear();
  waiting.clear();

  // The recognitions still run: the first peer has no place for a session.
  EXPECT_FALSE(lan_test::session_or_refused(server.port(), peer(2)))
      << "a session's place was freed while its turn ran";

  // The ended sessions' places free as their dropped jobs end; a new peer's session then gets one.
  auto fresh = session_once_free(server.port(), peer(6));
  ASSERT_TRUE(fresh) << "the sessions of dropped turns kept their places";
  lan_test::record_a_turn(*fresh);
  fresh->send(client_frame(1, R"({"type":"ping","ts":"queued"})"));
  auto before = lan_test::read_until(*fresh, [](const nlohmann::json& m) { return m.value("type", "") == "pong"; });
  for (const auto& m : before) EXPECT_NE(m.value("type", ""), "stt") << "the turn found no room in the lane";

  asr.release();
  EXPECT_TRUE(lan_test::heard_hello(*fresh));
  // Only the first peer's recognitions and the new one ran; the dropped jobs never did.
  EXPECT_EQ(asr.server.requests().size(), kLanTurnLaneRunning + 1);
  EXPECT_TRUE(session_once_free(server.port(), peer(2))) << "the first peer's places stay taken after its turns";
}

// Sixteen sessions of four LAN peers fill the LAN turn lane with recordings the recogniser holds:
// every place peers may run in, and every waiting place. The user's own turn and the connected
// clock's are still heard at once.
TEST(LanTurnEnd, PeersFillingTheLaneNeverHoldUpTheUsersOrTheClocksTurns) {
  static_assert(kLanTurnLaneRunning + kLanTurnLaneQueue == kSessionsTotal,
                "one recording of every session there is fills the lane");
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network of its own";
  auto peer = [](int n) { return "10.200.0." + std::to_string(n); };
  test::PrivateNetwork network({peer(2), peer(3), peer(4), peer(5), peer(6)});
  ASSERT_EQ(network.error(), "");
  lan_test::HeldRecogniser asr(static_cast<int>(kLanTurnLaneRunning));
  lan_test::LanServerFixture server(nlohmann::json{{"whisper_base_url", asr.server.base_url()}}.dump());
  lan_test::ReleasedAtEnd release_asr{asr};
  auto queued = [](RawConnection& c) {
    c.send(client_frame(1, R"({"type":"ping","ts":"queued"})"));
    auto seen = lan_test::read_until(c, [](const nlohmann::json& m) { return m.value("type", "") == "pong"; });
    return std::none_of(seen.begin(), seen.end(), [](const nlohmann::json& m) { return m.value("type", "") == "stt"; });
  };

  std::vector<std::unique_ptr<RawConnection>> peers;
  for (int p = 2; p <= 5; ++p)
    for (std::size_t i = 0; i < kSessionsPerPeer; ++i) {
      peers.push_back(lan_test::session_or_refused(server.port(), peer(p)));
      ASSERT_TRUE(peers.back());
      lan_test::record_a_turn(*peers.back());
      if (peers.size() == kLanTurnLaneRunning) ASSERT_TRUE(asr.wait_for_requests(static_cast<int>(kLanTurnLaneRunning)));
      EXPECT_TRUE(queued(*peers.back())) << "peer session " << peers.size() << " found no place in the lane";
    }

  // The user's own session takes the place of a peer's, and its turn is heard at once.
  auto user = lan_test::session_or_refused(server.port(), "127.0.0.1");
  ASSERT_TRUE(user);
  lan_test::record_a_turn(*user);
  EXPECT_TRUE(lan_test::heard_hello(*user)) << "the user's turn waited behind the peers'";
  // So is the connected clock's.
  server.hub().state().glint_state.write([](GlintState& g) {
    g.connected = true;
    g.wifi_ip = "127.0.0.9";
  });
  auto clock = lan_test::session_or_refused(server.port(), "127.0.0.9");
  ASSERT_TRUE(clock);
  lan_test::record_a_turn(*clock);
  EXPECT_TRUE(lan_test::heard_hello(*clock)) << "the clock's turn waited behind the peers'";
  EXPECT_EQ(asr.server.requests().size(), kLanTurnLaneRunning + 2);
  // The peers' held turns are heard once the recogniser lets them go (the first session gave way
  // to the user's).
  asr.release();
  EXPECT_TRUE(lan_test::heard_hello(*peers[1]));
}

}  // namespace
}  // namespace kh
