/*
 * Tests how clock events become spoken announcements. tick_announcements is checked as a pure
 * function: the pending confirmation comes first, then new stop rows newest first, then hook
 * events in their given order, with PreToolUse dropped. The Announcing fixture swaps the player
 * for a recorder that stores each item with the thread that played it. That lets tests tell
 * playback on the calling tick from playback on the queue's own thread. announce_clock_events is
 * then driven under different device configs to see when the queue appears, how the digest flag is
 * set and when rich-card events are emitted.
 */
#include "copilot/announcements.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "state/app_state.h"
#include "copilot/announcement_queue.h"
#include "copilot/assistant_feed.h"
#include "speech/playback_queue.h"
#include "core/events.h"
#include "state/device_config.h"
#include "support/temp_home.h"

namespace kh {
namespace {

// Repo is derived from the agent, so a test can tell which row an announcement came from.
GlintSession stop_row(const std::string& agent, const std::string& summary, const std::string& detail,
                      const std::string& risk) {
  GlintSession row;
  row.agent = agent;
  row.repo = agent + "-repo";
  row.event = "Stop";
  row.summary = summary;
  row.detail = detail;
  row.risk_level = risk;
  return row;
}

// Agent and repo are fixed, so only the event kind, texts and risk vary.
HookTaskEvent hook(const std::string& event, const std::string& summary, const std::string& detail,
                   const std::string& risk = "LOW") {
  HookTaskEvent e;
  e.event = event;
  e.agent = "codex";
  e.repo = "api";
  e.summary = summary;
  e.detail = detail;
  e.risk_level = risk;
  return e;
}

TEST(Announcements, OrderScenesAndTexts) {
  ClockChangeMarks marks;
  marks.pending_announcement = ClockAnnouncement{"claude", "web", "Run npm test?", "HIGH", AnnouncementScene::confirm};
  marks.new_stop_rows = {stop_row("first", " done one ", "  ", "HIGH"), stop_row("second", "s", "  details  ", "critical")};
  // PreToolUse yields no announcement. The other four follow the stop rows in input order.
  const std::vector<HookTaskEvent> events = {
      hook("PreToolUse", "skipped", ""),        hook("Notification", "needs input", ""),
      hook("Stop", " summary ", "   ", "Critical"), hook("PermissionRequest", "", " rm -rf build "),
      hook("Stop", "finished", "", "HIGH"),
  };
  const auto list = tick_announcements(marks, events);
  struct Expected {
    std::string agent, text;
    AnnouncementScene scene;
  };
  // As listed, a stop with critical risk in any case becomes notify and one with HIGH becomes
  // done. A row's non-blank detail is used trimmed, and a blank one falls back to its trimmed
  // summary. Hook events use the summary untouched, and the detail only when the summary is empty.
  const std::vector<Expected> expected = {
      {"claude", "Run npm test?", AnnouncementScene::confirm},
      {"second", "details", AnnouncementScene::notify},  // the later row first, trimmed
      {"first", "done one", AnnouncementScene::done},
      {"codex", "needs input", AnnouncementScene::notify},
      {"codex", " summary ", AnnouncementScene::notify},  // hook texts stay as written
      {"codex", " rm -rf build ", AnnouncementScene::confirm},
      {"codex", "finished", AnnouncementScene::done},
  };
  ASSERT_EQ(list.size(), expected.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].agent, expected[i].agent) << i;
    EXPECT_EQ(list[i].text, expected[i].text) << i;
    EXPECT_EQ(list[i].scene, expected[i].scene) << i;
  }
  // Fields other than the text are copied from the source row, with the case of the risk kept.
  EXPECT_EQ(list[1].repo, "second-repo");
  EXPECT_EQ(list[1].risk_level, "critical");
}

// The player records what it plays and on which thread.
class Announcing : public ::testing::Test {
 protected:
  test::TempHome home;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  RecordedEvents events;
  std::mutex mutex;
  std::condition_variable changed;
  // Each played item paired with its playing thread's id, guarded by mutex and signalled through
  // changed.
  std::vector<std::pair<TtsPlaybackItem, std::thread::id>> played;
  DesktopSettings settings;

  void SetUp() override {
    // Captures emitted events so rich-card triggers can be counted and inspected.
    state->emit = events.emitter();
    state->device_config.set(default_device_config());
    // The recorder wakes played_at_least whichever thread does the playing.
    set_announcement_player([this](AppState&, const TtsPlaybackItem& item, bool) {
      std::lock_guard lock(mutex);
      played.emplace_back(item, std::this_thread::get_id());
      changed.notify_all();
    });
  }
  void TearDown() override {
    // Clears the queue and the player so neither outlives this fixture's members.
    queue().set(nullptr);
    set_announcement_player(nullptr);
  }
  // Empty until announce_clock_events decides to create a queue.
  Cell<std::shared_ptr<TtsPlaybackQueue>>& queue() { return assistant_state(*state).tts_queue; }

  void configure(const std::function<void(DeviceConfigV1&)>& change) {
    state->device_config.write(change);
  }
  void announce(const std::vector<HookTaskEvent>& hooks, bool speak_confirm_summary = false) {
    // Passes empty marks, so only the hook events are announced. settings is the fixture's own, so
    // a test can change it between calls.
    announce_clock_events(*state, settings, ClockChangeMarks{}, hooks, speak_confirm_summary);
  }
  // Waits until `count` items were played (the queue plays on its own thread).
  std::vector<std::pair<TtsPlaybackItem, std::thread::id>> played_at_least(std::size_t count) {
    std::unique_lock lock(mutex);
    // Times out after 20 seconds instead of hanging. The returned copy holds every item so far,
    // possibly more than count.
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return played.size() >= count; }));
    return played;
  }
};

TEST_F(Announcing, PlaysInTheTickUntilTheQueueExistsThenAlwaysQueues) {
  const auto tick_thread = std::this_thread::get_id();
  announce({hook("Stop", "one", "")});
  auto seen = played_at_least(1);
  EXPECT_EQ(seen[0].second, tick_thread);
  EXPECT_FALSE(*queue().read());

  // smart mode creates the queue. Once it exists, it keeps taking announcements even after the
  // mode returns to chime.
  configure([](DeviceConfigV1& c) { c.audio.on_notify_mode = "smart"; });
  announce({hook("Stop", "two", "")});
  configure([](DeviceConfigV1& c) { c.audio.on_notify_mode = "chime"; });
  announce({hook("Stop", "three", "")});
  seen = played_at_least(3);
  ASSERT_TRUE(*queue().read());
  EXPECT_EQ(seen[1].first.summary, "two");
  EXPECT_EQ(seen[2].first.summary, "three");
  EXPECT_NE(seen[1].second, tick_thread);
  EXPECT_NE(seen[2].second, tick_thread) << "once made, the queue takes every announcement";
}

TEST_F(Announcing, StreamingSpeechQueuesFromTheStart) {
  // With stream_tts on, the very first announcement already plays on the queue thread.
  configure([](DeviceConfigV1& c) { c.audio.stream_tts = true; });
  announce({hook("Notification", "n", "")});
  auto seen = played_at_least(1);
  EXPECT_NE(seen[0].second, std::this_thread::get_id());
}

TEST_F(Announcing, DigestFlagAndRichCards) {
  struct Case {
    std::string on_confirm_mode;
    std::string event;
    bool flag;
    bool spoken_by_digest;
  };
  // Columns: confirm mode, event, the speak_confirm_summary flag, and the expected
  // summary_spoken_by_digest. A permission request is left to the digest only when the flag is
  // set. A notification never is.
  const Case cases[] = {
      {"content", "PermissionRequest", true, true},
      {"content", "PermissionRequest", false, false},
      {"phrase", "PermissionRequest", true, true},
      {"content", "Notification", true, false},
  };
  for (const auto& c : cases) {
    configure([&](DeviceConfigV1& config) { config.audio.on_confirm_mode = c.on_confirm_mode; });
    announce({hook(c.event, "", "")}, c.flag);
  }
  // Items are compared by position, so this relies on them playing in call order.
  auto seen = played_at_least(std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(seen[i].first.summary_spoken_by_digest, cases[i].spoken_by_digest) << i;
  // Every announcement got its card, the empty texts too.
  auto cards = events.payloads("glint://rich-card-trigger");
  ASSERT_EQ(cards.size(), std::size(cases));
  // The first card carries agent, repo, summary and risk in that order, even with an empty
  // summary.
  EXPECT_EQ(events.ordered_payloads("glint://rich-card-trigger")[0].dump(),
            R"({"agent":"codex","repo":"api","summary":"","risk_level":"LOW"})");

  // "smart" confirmations are never left to the digest (and make the queue).
  configure([](DeviceConfigV1& config) { config.audio.on_confirm_mode = "smart"; });
  announce({hook("PermissionRequest", "s", "")}, true);
  seen = played_at_least(std::size(cases) + 1);
  EXPECT_FALSE(seen.back().first.summary_spoken_by_digest);

  // With this off, the Stop is still spoken but emits no card. The count stays at the four cases
  // plus the smart confirmation's card.
  settings.auto_rich_card_on_reply = false;
  announce({hook("Stop", "quiet card", "")});
  played_at_least(std::size(cases) + 2);
  EXPECT_EQ(events.payloads("glint://rich-card-trigger").size(), std::size(cases) + 1);
}

}  // namespace
}  // namespace kh
