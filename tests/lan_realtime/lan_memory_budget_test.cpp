// The bytes LAN peers really send (audio, unfinished fragments, large frames) against the budget all
// sessions share, through real sockets: past it the owner holding the most gives up its largest
// session, the user's own come last and the connected clock's never end, and a handled frame
// leaves nothing held behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "lan_realtime/lan_limits.h"
#include "lan_realtime/lan_memory.h"
#include "lan_server_fixture.h"
#include "link/base64.h"
#include "lan_turn_fakes.h"
#include "lan_realtime/lan_turn.h"
#include "state/runtime.h"
#include "state/app_state.h"
#include "support/other_account.h"
#include "support/private_network.h"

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
  std::size_t audio_frame_mib = 0;    // after a listen start, in one frame: held at exactly its size
  uid_t uid = 0;                      // another account's connection, from a loopback address
};

class HeldSession {
 public:
  HeldSession(unsigned short port, const Holder& holder) : holder_(holder) {
    if (holder.uid != 0) {
      const int fd = test::connect_as(port, holder.uid, holder.from.c_str());
      if (fd < 0) throw std::runtime_error("cannot connect as another account from " + holder.from);
      c_ = RawConnection::adopt(fd);
    } else {
      c_ = std::make_unique<RawConnection>(port, holder.from);
    }
    c_->send(lan_test::upgrade_request());
    const std::string head = c_->read_head();
    EXPECT_EQ(head.substr(0, head.find("\r\n")), "HTTP/1.1 101 Switching Protocols") << holder.from;
  }

  // Sends everything the holder holds until the server ends the session.
  void fill() {
    if (holder_.dropped_frame_mib > 0 && !step(client_frame(2, std::string(holder_.dropped_frame_mib * kMiB, 'd'))))
      return;
    if (holder_.audio_mib + holder_.audio_frame_mib > 0 &&
        !step(client_frame(1, R"({"type":"listen","state":"start"})")))
      return;
    if (holder_.audio_frame_mib > 0 && !step(client_frame(2, std::string(holder_.audio_frame_mib * kMiB, 'a')))) return;
    for (std::size_t i = 0; i < holder_.audio_mib; ++i)
      if (!step(client_frame(2, std::string(kMiB, 'a')))) return;
    for (std::size_t i = 0; i < holder_.fragment_mib; ++i)
      if (!step(client_frame(i == 0 ? 2 : 0, std::string(kMiB, 'f'), false))) return;
  }

  // True while the session answers a ping.
  bool alive() { return !ended_ && step(""); }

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

// Fills the holders' sessions one after the other, then tells which of them ended (by place).
std::set<std::size_t> ended_after_filling(lan_test::LanServerFixture& server, const std::vector<Holder>& holders) {
  std::vector<std::unique_ptr<HeldSession>> sessions;
  for (const auto& holder : holders) {
    sessions.push_back(std::make_unique<HeldSession>(server.port(), holder));
    sessions.back()->fill();
  }
  std::set<std::size_t> ended;
  for (std::size_t i = 0; i < sessions.size(); ++i)
    if (!sessions[i]->alive()) ended.insert(i);
  return ended;
}

// The cases are sized for a budget of 64 MiB.
static_assert(kLanMemoryBudget == 64 * kMiB);
struct FillCase {
  const char* name;
  std::vector<Holder> holders;  // in the order they fill
  std::set<std::size_t> ended;  // by place
};

TEST(LanMemoryBudget, PastTheBudgetTheSessionHoldingTheMostEndsButNeverTheClocks) {
  const std::vector<FillCase> cases{
      // 16 + 28 + 8, then the fourth's 16 MiB of room for its ninth piece passes the budget.
      {"another session holding the most ends",
       {{kClockAddress, 0, 0, 16}, {"127.0.0.2", 0, 12, 16}, {"127.0.0.3", 0, 0, 8}, {"127.0.0.4", 0, 0, 12}},
       {1}},
      {"the sending session holding the most ends",
       {{kClockAddress, 0, 0, 16}, {"127.0.0.2", 0, 0, 8}, {"127.0.0.3", 0, 0, 16}, {"127.0.0.4", 0, 12, 16}},
       {3}},
      // The clock holds the most, 28 MiB: the largest of the others ends in its place.
      {"the clock holding the most is spared",
       {{kClockAddress, 0, 12, 16}, {"127.0.0.2", 0, 4, 16}, {"127.0.0.3", 0, 0, 8}, {"127.0.0.4", 0, 0, 8}},
       {1}},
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
    EXPECT_EQ(ended_after_filling(server, c.holders), c.ended);
  }
}

// A text message's bytes count once: the frame that carried it is freed as soon as what it holds
// is read out. The connected clock holds 28 MiB (it never gives way); the user's own session then
// sends 9 MiB of audio as one Base64 chunk. Counted twice while handled (the frame and what is read
// out of it, then the decoded audio and the session's copy), the 12 MiB message would pass the
// budget and end the user's session.
TEST(LanMemoryBudget, ALargeTextMessageIsCountedOnceAndTheUsersSessionStays) {
  lan_test::LanServerFixture server;
  server.hub().state().glint_state.write([](GlintState& g) {
    g.connected = true;
    g.wifi_ip = kClockAddress;
  });
  HeldSession clock(server.port(), Holder{kClockAddress, 0, 12, 16});
  clock.fill();
  ASSERT_TRUE(clock.alive());
  // From 127.0.0.2: 127.0.0.1 is the simulated clock's address, so the clock's too.
  auto user = lan_test::session_or_refused(server.port(), "127.0.0.2");
  ASSERT_TRUE(user);
  const std::string chunk = nlohmann::json{{"type", "listen"},
                                           {"state", "chunk"},
                                           {"audio", base64_encode(std::string(9 * kMiB, 'u'))}}
                                .dump();
  ASSERT_GT(chunk.size(), 12 * kMiB);
  user->send(client_frame(1, R"({"type":"listen","state":"start"})"));
  user->send(client_frame(1, chunk));
  user->send(client_frame(9, "after"));
  auto answer = read_server_frame(*user);
  ASSERT_TRUE(answer) << "the user's own session was ended for its message";
  EXPECT_EQ(answer->opcode, 10);
  EXPECT_TRUE(clock.alive());
}

// Peers from LAN addresses (a network of the test's own) and another account on loopback, each
// session holding an unfinished message a little smaller than the user's own listen audio: past the
// budget the owner holding the most in all gives up its largest session, and the user's own session
// stays whoever holds the single largest one.
TEST(LanMemoryBudget, PeersGiveWayByOwnerAndNeverPushOutTheUsersOwnSession) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network of its own and another account";
  constexpr uid_t kNobody = 65534;
  auto lan = [](int host, std::size_t fragment_mib) {
    return Holder{"10.200.0." + std::to_string(host), 0, 0, fragment_mib};
  };
  auto nobody = [&](const char* from, std::size_t fragment_mib) {
    return Holder{from, 0, 0, fragment_mib, 0, kNobody};
  };
  auto user = [](std::size_t audio_mib) { return Holder{"127.0.0.1", 0, 0, 0, audio_mib}; };
  const std::vector<FillCase> cases{
      // 10 + 7 x 8 MiB: 10.200.0.2 holds the most, 24 MiB; its oldest of equals gives way.
      {"LAN peers each just below the user's",
       {user(10), lan(2, 8), lan(2, 8), lan(3, 8), lan(3, 8), lan(4, 8), lan(2, 8), lan(4, 8)},
       {1}},
      // 5 + 15 x 4 MiB, every session the total allows.
      {"fifteen small LAN sessions",
       {user(5), lan(2, 4), lan(3, 4), lan(4, 4), lan(5, 4), lan(2, 4), lan(3, 4), lan(4, 4), lan(5, 4), lan(2, 4),
        lan(3, 4), lan(4, 4), lan(5, 4), lan(2, 4), lan(3, 4), lan(4, 4)},
       {1}},
      // Another account is one owner on every loopback address: its 32 MiB give way first.
      {"another account and LAN peers",
       {user(10), nobody("127.0.0.1", 8), nobody("127.0.0.2", 8), lan(2, 8), nobody("127.0.0.3", 8),
        nobody("127.0.0.1", 8), lan(3, 8), lan(4, 8)},
       {1}},
      // The largest session is 10.200.0.2's, but 10.200.0.3 holds the most in all.
      {"the owner holding the most, not the largest session",
       {user(10), lan(2, 16), lan(3, 8), lan(3, 8), lan(3, 8), lan(4, 8), lan(5, 8)},
       {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::PrivateNetwork network({"10.200.0.2", "10.200.0.3", "10.200.0.4", "10.200.0.5"});
    ASSERT_EQ(network.error(), "");
    lan_test::LanServerFixture server;
    EXPECT_EQ(ended_after_filling(server, c.holders), c.ended);
  }
}

// A session ended for room frees its buffers at once, but audio it handed to a turn stays until the
// turn's job frees it (the job may wait in the lane long after): it counts until then.
TEST(LanMemoryBudget, AudioHandedToATurnCountsUntilFreedThoughItsSessionEnded) {
  auto budget = std::make_shared<LanMemoryBudget>(64 * kMiB);
  std::set<std::string> ended;
  auto join = [&](const std::string& owner, LanOwnerRank rank) {
    return LanMemoryCharge(budget, budget->join(owner, rank, [&ended, owner] { ended.insert(owner); }));
  };
  LanMemoryCharge a = join("10.0.0.2", LanOwnerRank::peer);
  LanMemoryCharge b = join("10.0.0.3", LanOwnerRank::peer);
  LanMemoryCharge c = join("10.0.0.4", LanOwnerRank::peer);
  LanMemoryCharge user = join("127.0.0.1", LanOwnerRank::own);
  ASSERT_TRUE(a.set(24 * kMiB));
  auto turn_audio = std::make_shared<LanMemoryCharge>(a.split(12 * kMiB));
  ASSERT_TRUE(b.set(20 * kMiB));
  // 68 MiB: 10.0.0.2 and 10.0.0.4 hold 24 MiB each, the older gives way.
  ASSERT_TRUE(c.set(24 * kMiB));
  EXPECT_EQ(ended, std::set<std::string>{"10.0.0.2"});
  EXPECT_EQ(budget->total(), 56 * kMiB);  // the ended session's turn audio is still there
  ASSERT_TRUE(user.set(8 * kMiB));
  EXPECT_EQ(ended.size(), 1u);
  ASSERT_TRUE(user.set(9 * kMiB));
  EXPECT_EQ(ended, (std::set<std::string>{"10.0.0.2", "10.0.0.4"}));
  turn_audio.reset();  // the turn's job ran
  EXPECT_EQ(budget->total(), 29 * kMiB);
}

// Past the budget the owner holding the most gives up what can really be freed first: its turns
// still waiting in the lane, the largest first, then its sessions; the user's own session stays
// while a peer has anything that can be freed. A turn whose job has just started cannot be dropped.
TEST(LanMemoryBudget, WaitingTurnsGoBeforeSessionsAndTheUsersOwn) {
  auto budget = std::make_shared<LanMemoryBudget>(64 * kMiB);
  std::set<std::string> ended, dropped;
  auto join = [&](const std::string& owner, LanOwnerRank rank) {
    return LanMemoryCharge(budget, budget->join(owner, rank, [&ended, owner] { ended.insert(owner); }));
  };
  auto waiting_turn = [&](LanMemoryCharge& session, std::size_t mib, const std::string& name, bool still_waiting) {
    EXPECT_TRUE(session.set(session.bytes() + mib * kMiB));
    auto turn = std::make_shared<LanMemoryCharge>(session.split(mib * kMiB));
    turn->set_waiting([&dropped, name, still_waiting] {
      if (still_waiting) dropped.insert(name);
      return still_waiting;
    });
    return turn;
  };
  LanMemoryCharge a = join("10.0.0.2", LanOwnerRank::peer);
  LanMemoryCharge b = join("10.0.0.3", LanOwnerRank::peer);
  LanMemoryCharge user = join("127.0.0.1", LanOwnerRank::own);
  auto a_small = waiting_turn(a, 12, "a-12", true);
  auto a_large = waiting_turn(a, 20, "a-20", true);
  auto b_started = waiting_turn(b, 8, "b-8", false);
  ASSERT_TRUE(b.set(10 * kMiB));
  // 50 MiB, then the user's 20: 10.0.0.2 holds the most and drops its larger waiting turn.
  ASSERT_TRUE(user.set(20 * kMiB));
  EXPECT_EQ(dropped, std::set<std::string>{"a-20"});
  EXPECT_TRUE(ended.empty());
  EXPECT_EQ(budget->total(), 50 * kMiB);
  a_large.reset();  // the dropped turn frees its audio: already off the count
  EXPECT_EQ(budget->total(), 50 * kMiB);
  // 70 MiB: 10.0.0.3 holds the most now (18 MiB), but its turn's job has just started: its session
  // gives way.
  ASSERT_TRUE(user.set(40 * kMiB));
  EXPECT_EQ(ended, std::set<std::string>{"10.0.0.3"});
  EXPECT_EQ(dropped, std::set<std::string>{"a-20"});
  // 68 MiB: 10.0.0.2's other waiting turn goes; the user's own session stays.
  ASSERT_TRUE(user.set(48 * kMiB));
  EXPECT_EQ(dropped, (std::set<std::string>{"a-20", "a-12"}));
  EXPECT_EQ(ended, std::set<std::string>{"10.0.0.3"});
  EXPECT_EQ(budget->total(), 56 * kMiB);  // the user's 48 and the running turn's 8
}

// Peers from LAN addresses (a network of the test's own) hold every place peers may run in with
// recordings the recogniser holds, and five sessions' long recordings wait behind them, 55 MiB in
// all. The user's own session then records 12 MiB: the peers' waiting turns make room (answered
// as turns with no place), no session ends, and the user's turn is heard.
TEST(LanMemoryBudget, TurnAudioWaitingInTheLaneGivesWayToTheUsersOwnSession) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network of its own";
  test::PrivateNetwork network({"10.200.0.2", "10.200.0.3", "10.200.0.4"});
  ASSERT_EQ(network.error(), "");
  lan_test::HeldRecogniser asr(static_cast<int>(kLanTurnLaneRunning));
  lan_test::LanServerFixture server(nlohmann::json{{"whisper_base_url", asr.server.base_url()}}.dump());
  lan_test::ReleasedAtEnd release_asr{asr};
  // Sends `mib` MiB of audio in frames of 1 MiB and stops listening, a ping after each frame so that
  // each is taken before the next; the text messages seen, or nothing when the session ended.
  auto record = [](RawConnection& c, std::size_t mib) -> std::optional<std::vector<std::string>> {
    std::vector<std::string> texts;
    auto step = [&](const std::string& frame) {
      if (!c.send(frame) || !c.send(client_frame(9, "held"))) return false;
      for (;;) {
        auto f = read_server_frame(c);
        if (!f || f->opcode == 8) return false;
        if (f->opcode == 10) return true;
        if (f->opcode == 1) texts.push_back(f->payload);
      }
    };
    if (!step(client_frame(1, R"({"type":"listen","state":"start"})"))) return std::nullopt;
    for (std::size_t i = 0; i < mib; ++i)
      if (!step(client_frame(2, std::string(kMiB, 'a')))) return std::nullopt;
    if (!step(client_frame(1, R"({"type":"listen","state":"stop"})"))) return std::nullopt;
    return texts;
  };

  std::vector<std::unique_ptr<RawConnection>> running, waiting;
  for (std::size_t i = 0; i < kLanTurnLaneRunning; ++i) {
    running.push_back(lan_test::session_or_refused(server.port(), "10.200.0.2"));
    ASSERT_TRUE(running.back());
    lan_test::record_a_turn(*running.back());
  }
  ASSERT_TRUE(asr.wait_for_requests(static_cast<int>(kLanTurnLaneRunning)));
  for (const char* from : {"10.200.0.3", "10.200.0.3", "10.200.0.3", "10.200.0.3", "10.200.0.4"}) {
    waiting.push_back(lan_test::session_or_refused(server.port(), from));
    ASSERT_TRUE(waiting.back());
    ASSERT_TRUE(record(*waiting.back(), 11)) << "a waiting peer's session ended while the budget had room";
  }

  auto user = lan_test::session_or_refused(server.port(), "127.0.0.1");
  ASSERT_TRUE(user);
  auto seen = record(*user, 12);
  ASSERT_TRUE(seen) << "the user's own session was ended while peers' waiting turns held the budget";
  EXPECT_TRUE(lan_test::heard_hello(*user));
  // The peers' sessions are all still there; the turns dropped for room were told so.
  std::size_t told = 0;
  for (auto* group : {&running, &waiting})
    for (auto& c : *group) {
      auto texts = record(*c, 0);
      ASSERT_TRUE(texts) << "a peer's session was ended though dropping its waiting turns made room";
      for (const auto& t : *texts) told += t == lan_stt_message("");
    }
  EXPECT_GE(told, 1u);
  asr.release();
}

}  // namespace
}  // namespace kh
