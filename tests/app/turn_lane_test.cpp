// The LAN turn lane on a real runtime: peers' jobs that never end fill it, yet the user's own and
// the clock's jobs run at once, go before peers' waiting jobs, and push out a peer's waiting job
// rather than be refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "state/runtime.h"

namespace kh {
namespace {

using namespace std::chrono_literals;

// Far longer than any machine needs to start a job that has a free place.
constexpr auto kLanePatience = 60s;

// Jobs that hold their thread until the gate opens.
struct JobGate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  void wait() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return open; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

// One job as the test sees it: started, finished and evicted are recorded in order.
struct JobRecord {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> started, evicted;
  void note(std::vector<std::string>& list, const std::string& name) {
    std::lock_guard lock(mutex);
    list.push_back(name);
    changed.notify_all();
  }
  bool wait_started(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kLanePatience, [&] { return started.size() >= n; });
  }
  bool has_started(const std::string& name) {
    std::lock_guard lock(mutex);
    return std::find(started.begin(), started.end(), name) != started.end();
  }
};

class TurnLane : public ::testing::Test {
 protected:
  std::shared_ptr<Runtime> runtime = start_runtime({4, 32});
  JobGate peers_gate, kept_gate;
  JobRecord record;
  ~TurnLane() override {
    peers_gate.release();
    kept_gate.release();
    stop_runtime(*runtime);
  }

  bool spawn(const std::string& name, const std::string& owner, bool kept) {
    JobGate& gate = kept ? kept_gate : peers_gate;
    return spawn_lan_turn_blocking(*runtime, LaneJob{[this, name, &gate] {
                                                       record.note(record.started, name);
                                                       gate.wait();
                                                     },
                                                     {},
                                                     [this, name] { record.note(record.evicted, name); },
                                                     owner,
                                                     kept});
  }
};

TEST_F(TurnLane, KeptJobsRunAndWaitAheadOfPeersThatFillTheLane) {
  static_assert(kLanTurnLaneRunning == 4 && kLanTurnLaneKeptRunning == 2 && kLanTurnLaneQueue == 12);
  // Running: a, a, b, b. Waiting: a x3, b x3, c x6, so c holds the most places (6 against 5).
  for (const char* owner : {"a", "a", "b", "b"}) ASSERT_TRUE(spawn(std::string("run-") + owner, owner, false));
  ASSERT_TRUE(record.wait_started(4));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(spawn("wait-a" + std::to_string(i), "a", false));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(spawn("wait-b" + std::to_string(i), "b", false));
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(spawn("wait-c" + std::to_string(i), "c", false));
  EXPECT_FALSE(spawn("refused-d", "d", false)) << "a peer past the full queue";

  // The user's and the clock's jobs take the places peers cannot.
  ASSERT_TRUE(spawn("user-1", "127.0.0.1", true));
  ASSERT_TRUE(spawn("clock-1", "clock 10.0.0.9", true));
  ASSERT_TRUE(record.wait_started(6));
  EXPECT_TRUE(record.has_started("user-1") && record.has_started("clock-1"));

  // Every place is taken and the queue is full of peers: the owner holding the most places gives
  // up the job it queued last, and the user's job waits in its place.
  ASSERT_TRUE(spawn("user-2", "127.0.0.1", true));
  {
    std::lock_guard lock(record.mutex);
    EXPECT_EQ(record.evicted, std::vector<std::string>{"wait-c5"});
  }
  EXPECT_FALSE(spawn("refused-e", "e", false));

  // A kept place frees: the user's waiting job goes before the peers that waited longer.
  kept_gate.release();
  ASSERT_TRUE(record.wait_started(7));
  {
    std::lock_guard lock(record.mutex);
    EXPECT_EQ(record.started[6], "user-2");
  }
  // Peers' places free: their waiting jobs run in order, the evicted one never.
  peers_gate.release();
  ASSERT_TRUE(record.wait_started(7 + 11));
  EXPECT_FALSE(record.has_started("wait-c5"));
  EXPECT_FALSE(record.has_started("refused-d"));
  EXPECT_FALSE(record.has_started("refused-e"));
}

// Kept jobs fill the queue themselves only to its size: then they are refused too, and no kept
// job is ever evicted.
TEST_F(TurnLane, KeptJobsAreRefusedOnlyWhenOnlyKeptJobsWait) {
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(spawn("user-run" + std::to_string(i), "127.0.0.1", true));
  ASSERT_TRUE(record.wait_started(6));
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(spawn("user-wait" + std::to_string(i), "127.0.0.1", true));
  EXPECT_FALSE(spawn("user-over", "127.0.0.1", true));
  EXPECT_FALSE(spawn("peer", "10.0.0.2", false));
  std::lock_guard lock(record.mutex);
  EXPECT_TRUE(record.evicted.empty());
}

}  // namespace
}  // namespace kh
