// The bytes LAN peers really send (audio, unfinished fragments, large frames) against the budget all
// sessions share, through real sockets: past it the session holding the most ends, never the
// connected clock's, and a handled frame leaves nothing held behind.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "lan_realtime/lan_limits.h"
#include "lan_server_fixture.h"
#include "state/app_state.h"

namespace kh {
namespace {

using lan_test::client_frame;
using lan_test::RawConnection;
using lan_test::read_server_frame;

constexpr std::size_t kMiB = 1024 * 1024;
const std::string kClockAddress = "127.0.0.9";

// What one peer makes its session hold, sent in pieces of 1 MiB with a WebSocket ping after each
// piece (between a fragment's parts too), so that every piece has been taken (or the session
// ended) before the next is sent.
struct Holder {
  std::string from;
  std::size_t dropped_frame_mib = 0;  // one binary frame while not listening: dropped once read
  std::size_t audio_mib = 0;          // after a listen start
  std::size_t fragment_mib = 0;       // a binary message whose last part never comes
};

class HeldSession {
 public:
  HeldSession(unsigned short port, const Holder& holder) : holder_(holder) {
    c_ = std::make_unique<RawConnection>(port, holder.from);
    c_->send(lan_test::upgrade_request());
    const std::string head = c_->read_head();
    EXPECT_EQ(head.substr(0, head.find("\r\n")), "HTTP/1.1 101 Switching Protocols") << holder.from;
  }

  // Sends everything the holder holds until the server ends the session.
  void fill() {
    if (holder_.dropped_frame_mib > 0 && !step(client_frame(2, std::string(holder_.dropped_frame_mib * kMiB, 'd'))))
      return;
    if (holder_.audio_mib > 0 && !step(client_frame(1, R"({"type":"listen","state":"start"})"))) return;
    for (std::size_t i = 0; i < holder_.audio_mib; ++i)
      if (!step(client_frame(2, std::string(kMiB, 'a')))) return;
    for (std::size_t i = 0; i < holder_.fragment_mib; ++i)
      if (!step(client_frame(i == 0 ? 2 : 0, std::string(kMiB, 'f'), false))) return;
  }

  // True while the session answers a ping.
  bool alive() { return !ended_ && step(""); }
  const std::string& from() const { return holder_.from; }

 private:
  bool step(const std::string& frame) {
    if (ended_) return false;
    const bool sent = (frame.empty() || c_->send(frame)) && c_->send(client_frame(9, "held"));
    auto answer = sent ? read_server_frame(*c_) : std::nullopt;
    ended_ = !answer || answer->opcode != 10 || answer->payload != "held";
    return !ended_;
  }

  Holder holder_;
  std::unique_ptr<RawConnection> c_;
  bool ended_ = false;
};

TEST(LanMemoryBudget, PastTheBudgetTheSessionHoldingTheMostEndsButNeverTheClocks) {
  static_assert(kLanMemoryBudget == 64 * kMiB, "the cases are sized for a budget of 64 MiB");
  struct Case {
    const char* name;
    std::vector<Holder> holders;  // in the order they fill
    std::set<std::string> ended;
  };
  const std::vector<Case> cases{
      // 16 + 28 + 8, then the fourth's 16 MiB of room for its ninth piece passes the budget.
      {"another session holding the most ends",
       {{kClockAddress, 0, 0, 16}, {"127.0.0.2", 0, 12, 16}, {"127.0.0.3", 0, 0, 8}, {"127.0.0.4", 0, 0, 12}},
       {"127.0.0.2"}},
      {"the sending session holding the most ends",
       {{kClockAddress, 0, 0, 16}, {"127.0.0.2", 0, 0, 8}, {"127.0.0.3", 0, 0, 16}, {"127.0.0.4", 0, 12, 16}},
       {"127.0.0.4"}},
      // The clock holds the most, 28 MiB: the largest of the others ends in its place.
      {"the clock holding the most is spared",
       {{kClockAddress, 0, 12, 16}, {"127.0.0.2", 0, 4, 16}, {"127.0.0.3", 0, 0, 8}, {"127.0.0.4", 0, 0, 8}},
       {"127.0.0.2"}},
      // Each frame is dropped once read; a buffer kept at its size would hold 75 MiB in all.
      {"handled large frames leave nothing held",
       {{"127.0.0.2", 15}, {"127.0.0.3", 15}, {"127.0.0.4", 15}, {"127.0.0.5", 15}, {"127.0.0.6", 15, 4, 4}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lan_test::LanServerFixture server;
    server.hub().state().glint_state.write([](GlintState& g) {
      g.connected = true;
      g.wifi_ip = kClockAddress;
    });
    std::vector<std::unique_ptr<HeldSession>> sessions;
    for (const auto& holder : c.holders) {
      sessions.push_back(std::make_unique<HeldSession>(server.port(), holder));
      sessions.back()->fill();
    }
    std::set<std::string> ended;
    for (auto& s : sessions)
      if (!s->alive()) ended.insert(s->from());
    EXPECT_EQ(ended, c.ended);
  }
}

}  // namespace
}  // namespace kh
