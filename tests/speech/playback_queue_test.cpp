// The announcement queue: one consumer in order, a waiting send when full, draining on close; the
// partner-dialogue and try-clock rules.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "speech/playback_queue.h"

namespace kh {
namespace {

TEST(PlaybackQueue, OneAtATimeInOrderAndWaitingSend) {
  std::mutex mutex;
  std::vector<std::string> played;
  std::atomic<int> playing{0};
  std::atomic<int> overlap{0};
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::promise<void> first_started;
  {
    TtsPlaybackQueue queue([&](const TtsPlaybackItem& item) {
      if (++playing > 1) ++overlap;
      if (item.summary == "0") {
        first_started.set_value();
        gate.wait();  // the first scene holds the consumer until the test lets it go
      }
      {
        std::lock_guard lock(mutex);
        played.push_back(item.summary);
      }
      --playing;
    });
    ASSERT_TRUE(queue.send({"claude", "0"}));
    first_started.get_future().wait();
    // The consumer holds item 0; eight more fill the queue, the ninth waits for room.
    for (int i = 1; i <= 8; ++i) ASSERT_TRUE(queue.send({"claude", std::to_string(i)}));
    // The ninth sender is known to be running; a send that did not wait for room would return at
    // once. The consumer stays held, so a correct send cannot return however long this takes.
    std::promise<void> ninth_started;
    std::atomic<bool> ninth_returned{false};
    auto ninth = std::async(std::launch::async, [&] {
      ninth_started.set_value();
      const bool sent = queue.send({"claude", "9"});
      ninth_returned = true;
      return sent;
    });
    ninth_started.get_future().wait();
    EXPECT_EQ(ninth.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_FALSE(ninth_returned.load()) << "a send into a full queue returned without waiting";
    release.set_value();
    EXPECT_TRUE(ninth.get());
  }  // closing lets the consumer play what waits, then ends it
  std::vector<std::string> expected;
  for (int i = 0; i <= 9; ++i) expected.push_back(std::to_string(i));
  EXPECT_EQ(played, expected);
  EXPECT_EQ(overlap, 0);
}

TEST(PlaybackQueue, ClosedQueueRefusesAndTimingScopeApplies) {
  std::promise<std::optional<std::uint64_t>> seen;
  TtsPlaybackQueue queue([&](const TtsPlaybackItem&) {
    auto t = current_voice_timing();
    seen.set_value(t ? std::optional<std::uint64_t>(t->seq) : std::nullopt);
  });
  TtsPlaybackItem item;
  item.timing = VoiceTimingContext{std::chrono::steady_clock::now(), 42, 0};
  ASSERT_TRUE(queue.send(item));
  EXPECT_EQ(seen.get_future().get(), 42u);
  queue.close();
  EXPECT_FALSE(queue.send({}));
}

// A player may drop the queue's last owner (the state that holds the queue ending while it plays):
// the queue then ends on its own thread instead of joining itself.
TEST(PlaybackQueue, ThePlayerMayDropTheLastOwner) {
  std::shared_ptr<TtsPlaybackQueue> owner;
  std::promise<void> dropped;
  owner = std::make_shared<TtsPlaybackQueue>([&](const TtsPlaybackItem&) {
    owner.reset();
    dropped.set_value();
  });
  std::weak_ptr<TtsPlaybackQueue> watch = owner;
  ASSERT_TRUE(owner->send({"claude", "bye"}));
  dropped.get_future().wait();
  EXPECT_TRUE(watch.expired());
}

TEST(PlaybackQueue, PartnerAndTryClockRules) {
  EXPECT_TRUE(partner_dialogue_blocks("interactive", "LISTENING"));
  EXPECT_FALSE(partner_dialogue_blocks("interactive", "IDLE"));
  EXPECT_FALSE(partner_dialogue_blocks("Interactive", "WAITING"));
  struct Case {
    AnnouncementScene scene;
    ScenePlanMode mode;
    bool connected;
    const char* fw;
    bool tried;
  };
  for (const auto& c : std::vector<Case>{{AnnouncementScene::done, ScenePlanMode::phrase, true, "v2.4.1", false},
                                         {AnnouncementScene::done, ScenePlanMode::phrase, true, "2.4.0", true},
                                         {AnnouncementScene::done, ScenePlanMode::chime, false, "2.5.0", true},
                                         {AnnouncementScene::done, ScenePlanMode::content, true, "3.0.0", true},
                                         {AnnouncementScene::confirm, ScenePlanMode::chime, true, "3.0.0", true}}) {
    SCOPED_TRACE(c.fw);
    EXPECT_EQ(try_clock_for_scene(c.scene, c.mode, c.connected, c.fw), c.tried);
  }
}

}  // namespace
}  // namespace kh
