// A LAN session's text messages against hostile peers, through real sockets: a message is read
// only up to a small number of values, and what is read counts in the sessions' memory budget, so
// 16 MiB of JSON neither fills the computer nor holds the I/O thread that the UI's bridge shares.
#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "lan_realtime/lan_limits.h"
#include "lan_server_fixture.h"
#include "state/runtime_asio.h"

namespace kh {
namespace {

using lan_test::client_frame;
using lan_test::RawConnection;
using nlohmann::json;
using namespace std::chrono_literals;

// A hello whose "x" is an array of `count` copies of `item`: count + 3 values in all.
std::string hello_with_items(const std::string& item, std::size_t count) {
  std::string m = R"({"type":"hello","x":[)";
  m.reserve(m.size() + count * (item.size() + 1) + 2);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) m += ',';
    m += item;
  }
  return m + "]}";
}

// The same, as many items as fill a frame of the largest size.
std::string hello_filling_a_frame(const std::string& item) {
  const std::size_t around = hello_with_items(item, 0).size();
  std::string m = hello_with_items(item, (kWsFrameLimit - around + 1) / (item.size() + 1));
  return m;
}

// Sends a ping after what was sent before and reads up to its pong: the types of the messages
// that came first, or nothing when the session ended.
std::optional<std::vector<std::string>> answers_before_pong(RawConnection& c) {
  if (!c.send(client_frame(1, R"({"type":"ping","ts":"after"})"))) return std::nullopt;
  std::vector<std::string> types;
  for (;;) {
    auto f = lan_test::read_server_frame(c);
    if (!f) return std::nullopt;
    if (f->opcode != 1) continue;
    const json m = json::parse(f->payload);
    if (m == json{{"ts", "after"}, {"type", "pong"}}) return types;
    types.push_back(m.value("type", ""));
  }
}

TEST(LanTextMessage, AMessagePastTheBoundOfValuesIsIgnoredLikeInvalidJson) {
  static_assert(kWsMessageValues > 3);
  const std::size_t most = kWsMessageValues - 3;  // the object, "hello" and the array are three
  struct Case {
    std::string name, message;
    bool answered;
  };
  const std::vector<Case> cases{
      {"numbers up to the bound", hello_with_items("0", most), true},
      {"numbers past the bound", hello_with_items("0", most + 1), false},
      {"empty objects up to the bound", hello_with_items("{}", most), true},
      {"empty objects past the bound", hello_with_items("{}", most + 1), false},
      // Members the session never reads count as well.
      {"unread members past the bound", R"({"type":"hello","y":)" + hello_with_items("[]", most) + "}", false},
  };
  lan_test::LanServerFixture server;
  auto c = lan_test::session_or_refused(server.port(), "127.0.0.1");
  ASSERT_TRUE(c);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(c->send(client_frame(1, k.message)));
    auto before = answers_before_pong(*c);
    ASSERT_TRUE(before) << "the session ended";
    EXPECT_EQ(*before, k.answered ? std::vector<std::string>{"hello"} : std::vector<std::string>{});
  }
}

// The CPU clock of the hub's I/O thread (the one the LAN server and the bridge share): the time it
// has really run, however long the machine kept it waiting.
clockid_t io_thread_clock(test::HubFixture& hub) {
  std::promise<clockid_t> clock;
  boost::asio::post(server_io(*hub.hub().runtime), [&clock] {
    clockid_t id{};
    ::pthread_getcpuclockid(::pthread_self(), &id);
    clock.set_value(id);
  });
  return clock.get_future().get();
}

std::chrono::nanoseconds cpu_time(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Two peers send frames of 16 MiB of JSON values, three each, while the UI asks the bridge for the
// settings over and over: the hub (in this process) stays within its budget above where it
// started, and the bridge is answered throughout.
TEST(LanTextMessage, FramesOfManyValuesStayInTheBudgetAndLeaveTheBridgeFree) {
  lan_test::LanServerFixture server;
  // Built and masked before the hub's memory is measured, and sent as they are: the peers' own
  // copies are no part of what the hub takes.
  const std::vector<std::string> frames{client_frame(1, hello_filling_a_frame("{}")),
                                        client_frame(1, hello_filling_a_frame("0"))};
  ASSERT_TRUE(server.hub().call("get_settings").ok());
  const lan_test::HeldMemory held;

  // What the bridge waits behind is the I/O thread's own work: its CPU time during one request,
  // which a busy machine does not stretch the way it stretches the request's wall time.
  const clockid_t io_clock = io_thread_clock(server.hub());
  std::atomic<bool> done{false};
  std::mutex mutex;
  std::chrono::milliseconds worst{0};
  int bridge_failures = 0;
  std::thread bridge([&] {
    while (!done) {
      const auto asked = cpu_time(io_clock);
      auto answer = server.hub().call("get_settings");
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(cpu_time(io_clock) - asked);
      std::lock_guard lock(mutex);
      worst = std::max(worst, took);
      if (!answer.ok() || answer->status != 200) ++bridge_failures;
    }
  });

  std::vector<std::thread> peers;
  std::atomic<int> sent{0};
  for (std::size_t p = 0; p < frames.size(); ++p)
    peers.emplace_back([&, p] {
      const std::string from = "127.0.0." + std::to_string(2 + p);
      std::unique_ptr<RawConnection> c;
      // A session the budget ends is opened again, and its frame sent again.
      for (int whole = 0, tries = 0; whole < 3 && tries < 10; ++tries) {
        if (!c) c = lan_test::session_or_refused(server.port(), from);
        if (!c) continue;
        std::optional<std::vector<std::string>> before;
        if (c->send(frames[p])) before = answers_before_pong(*c);
        if (!before) {
          c.reset();
          continue;
        }
        ++whole;
        ++sent;
        EXPECT_EQ(*before, std::vector<std::string>{}) << "a message past the bound was answered";
      }
    });
  for (auto& t : peers) t.join();
  done = true;
  bridge.join();

  EXPECT_EQ(sent.load(), 6);
  const std::size_t grew = held.resident_peak();
  std::printf("the hub grew by at most %zu MiB, the bridge waited behind at most %lld ms of the I/O thread's work\n", grew >> 20,
              static_cast<long long>(worst.count()));
  EXPECT_LE(grew, kLanMemoryBudget) << "the hub grew by " << (grew >> 20) << " MiB";
  // Reading a 16 MiB frame off the socket (unmasking it, growing and freeing its buffer) costs the
  // I/O thread some milliseconds of its own, whatever the frame holds; a message read whole held
  // it for more than a second.
  EXPECT_LT(worst, 500ms) << "the bridge waited behind " << worst.count() << " ms of the I/O thread's work";
  EXPECT_EQ(bridge_failures, 0);
}

}  // namespace
}  // namespace kh
