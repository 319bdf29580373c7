/*
 * Tests the background tick: the order in which its steps run, where an offline tick or a broken
 * tick memory stops it, and that a throwing step is logged while the tick goes on. It also checks
 * that the background loop keeps ticking and stops on request. StepRecorder replaces every tick
 * hook and the emit callback with recorders that write to one vector, so hook names and published
 * event names show up interleaved in the order they happened. The TickWithClock tests install the
 * device-ops hooks instead and run against a simulated clock.
 */
#include "app/background_tick.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "state/app_state.h"
#include "state/hooks.h"
#include "device_config/device_config_store.h"
#include "device_ops/device_ops_commands.h"
#include "support/hub_fixture.h"
#include "support/live_clock.h"

namespace kh {
namespace {

using J = nlohmann::json;

// Every hook records its step (and throws after it when told to); the status refresh answers a
// scripted snapshot.
struct StepRecorder {
  // Shared log of hook names and emitted event names in call order; tests clear it between ticks
  // so each expectation covers one tick.
  std::vector<std::string> steps;
  // Snapshot the refresh hook returns; its connected, fw_variant, role and decision fields decide
  // which later steps the tick runs.
  GlintState answer;
  bool refresh_throws = false;
  // Each note hook and the mirror capture record their name before throwing, so a throwing step
  // still shows up in the log.
  bool steps_throw = false;

  void install(AppState& state) {
    TickStepHooks& t = state.hooks.tick;
    // One factory serves hooks with differing signatures because the inner lambda is generic over
    // its arguments. It keeps the name pointer, so callers pass string literals.
    auto note = [this](const char* name) {
      return [this, name](auto&&...) {
        steps.push_back(name);
        if (steps_throw) throw std::runtime_error(std::string(name) + " broke");
      };
    };
    t.refresh_device_status = [this](AppState&, const DesktopSettings&) {
      steps.push_back("refresh");
      if (refresh_throws) throw std::runtime_error("refresh broke");
      return answer;
    };
    t.sync_local_talk_host = note("local_talk_host");
    t.push_local_talk_role = note("role");
    t.merge_hook_events = note("hook_events");
    t.serve_local_talk_turn = note("turn");
    t.sync_clock_task_list = note("task_list");
    t.clock_offline = note("offline");
    t.send_persona_with_time = note("persona");
    t.apply_clock_language = note("language");
    t.capture_screen_mirror = [this](AppState&, const DesktopSettings&) -> Result<ForwardedFrame> {
      steps.push_back("mirror");
      if (steps_throw) throw std::runtime_error("mirror broke");
      return ForwardedFrame{"00000001", J::object()};
    };
    t.copilot_digest = note("digest");
    t.announcements = note("announcements");
    t.voice_clips = note("voice_clips");
    t.send_decision = note("send_decision");
    // Published event names go into the same log, so their place among the hook steps is part of
    // every expected sequence.
    state.emit = [this](const std::string& name, const nlohmann::ordered_json&) -> Status {
      steps.push_back(name);
      return {};
    };
    // A visible window lets the mirror capture run; TickWithClock shows a hidden window suppresses
    // frames.
    state.shell.main_window_visible = [] { return true; };
  }
};

// Expected sequence for a connected parley-clock tick with no pending decision: neither offline
// nor send_decision appears.
const std::vector<std::string> kConnectedParleySteps = {
    "refresh", "local_talk_host", "role", "hook_events", "turn", "task_list", "glint://state", "persona",
    "language", "glint://device-config", "mirror", "glint://mirror", "digest", "announcements", "voice_clips"};

TEST(BackgroundTick, StepsRunInTheirOrderAndAnOfflineTickEndsAfterPublishing) {
  test::TempHome home;
  auto state = std::make_shared<AppState>();
  auto config = default_device_config();
  // Volume 42 and muted are checked after the offline tick, which shows the configuration's audio
  // rather than the clock's.
  config.audio.volume_pct = 42;
  config.audio.muted = true;
  state->device_config.set(config);
  StepRecorder rec;
  rec.install(*state);

  rec.answer.connected = true;
  rec.answer.fw_variant = "parley-clock";
  rec.answer.local_talk_role = "coder";
  // The first connected tick only records the decision counter, so seq 0 here and seq 1 with
  // "send" later gives exactly one new decision.
  rec.answer.voice_decision_seq = 0;
  background_tick(*state);
  EXPECT_EQ(rec.steps, kConnectedParleySteps);

  // The clock's decision "send" reaches the last step.
  rec.steps.clear();
  rec.answer.voice_decision_seq = 1;
  rec.answer.voice_decision = "send";
  background_tick(*state);
  EXPECT_EQ(rec.steps.back(), "send_decision");

  rec.steps.clear();
  rec.answer = GlintState{};
  background_tick(*state);
  EXPECT_EQ(rec.steps,
            (std::vector<std::string>{"refresh", "local_talk_host", "turn", "task_list", "glint://state", "offline"}));
  GlintState shown = glint_state_snapshot(*state);
  EXPECT_EQ(shown.volume, 42) << "offline, the configuration's audio is shown";
  EXPECT_TRUE(shown.muted);
  // The offline tick clears the persona-pushed mark, so a later reconnect counts as a first sync.
  EXPECT_FALSE(state->tick_memory.read()->persona.pushed);
}

TEST(BackgroundTick, ABrokenMemoryEndsTheConnectedTickAfterPublishing) {
  test::TempHome home;
  auto state = std::make_shared<AppState>();
  StepRecorder rec;
  rec.install(*state);
  rec.answer.connected = true;
  state->tick_memory.mark_broken();
  background_tick(*state);
  EXPECT_EQ(rec.steps.back(), "glint://state");
}

TEST(BackgroundTick, AStepThatThrowsIsLoggedAndTheTickGoesOn) {
  test::TempHome home;
  auto state = std::make_shared<AppState>();
  StepRecorder rec;
  rec.install(*state);
  rec.answer.connected = true;
  rec.answer.fw_variant = "parley-clock";
  rec.answer.local_talk_role = "coder";
  rec.steps_throw = true;

  // A failed refresh: the tick goes on offline with the refresh's error.
  rec.refresh_throws = true;
  ASSERT_NO_THROW(background_tick(*state));
  EXPECT_EQ(rec.steps,
            (std::vector<std::string>{"refresh", "local_talk_host", "turn", "task_list", "glint://state", "offline"}));
  EXPECT_FALSE(glint_state_snapshot(*state).connected);
  EXPECT_EQ(glint_state_snapshot(*state).last_error, std::optional<std::string>("refresh broke"));

  // Every later step throws: each still runs in turn (the failed capture forwards no frame).
  rec.refresh_throws = false;
  rec.steps.clear();
  ASSERT_NO_THROW(background_tick(*state));
  std::vector<std::string> expected = kConnectedParleySteps;
  std::erase(expected, "glint://mirror");
  EXPECT_EQ(rec.steps, expected);
}

// Runs the real loop through a hub fixture whose offline hook throws on each tick. After at least
// three offline ticks the hub must still answer get_settings with 200.
TEST(BackgroundTick, AThrowingHookLeavesTheHubAnsweringAndTicking) {
  std::mutex mutex;
  std::condition_variable ticked;
  int offline_ticks = 0;
  SubsystemHooks hooks;
  hooks.tick.clock_offline = [&](AppState&) {
    {
      // The counter is raised under the lock and the lock is released before notify_all, so the
      // waiting test thread can take it right away.
      std::lock_guard lock(mutex);
      ++offline_ticks;
    }
    ticked.notify_all();
    throw std::runtime_error("offline step broke");
  };
  test::HubFixture hub(hooks);
  // Both timings are 1 ms so several ticks pass quickly.
  auto loop = start_background_loop(hub.hub().state, TickTiming{std::chrono::milliseconds(1), std::chrono::milliseconds(1)});
  {
    std::unique_lock lock(mutex);
    // The 30-second cap turns a stalled loop into a failure instead of a hang.
    ASSERT_TRUE(ticked.wait_for(lock, std::chrono::seconds(30), [&] { return offline_ticks >= 3; }))
        << "the loop went on after the hook threw";
  }
  auto answer = hub.call("get_settings");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 200);
  // The loop is stopped and joined before hub and state go out of scope.
  loop.request_stop();
  loop.join();
}

class TickWithClock : public ::testing::Test, protected test::LiveClock {
 protected:
  void SetUp() override {
    // The real device-ops hooks let the tick talk to the simulated clock that LiveClock sets up.
    install_device_ops_hooks(state->hooks);
    state->shell.main_window_visible = [this] { return window_visible; };
  }
  // Points both the USB port and the HTTP address at places where no clock answers, so the next
  // tick goes offline.
  void unplug() {
    state->settings.write([](DesktopSettings& s) {
      s.preferred_usb_port = "/nonexistent/tty";
      s.clock_url = "http://127.0.0.1:9";
    });
  }
  bool window_visible = true;
};

TEST_F(TickWithClock, ConnectsPushesOnceMirrorsChangesAndGoesOffline) {
  background_tick(*state);
  GlintState s = glint_state_snapshot(*state);
  EXPECT_TRUE(s.connected);
  EXPECT_EQ(mcp_count("set_persona"), 1u);
  EXPECT_EQ(model.languages_pushed(), std::vector<std::string>{"en"});
  auto identity = state->device_config.read()->device;
  EXPECT_EQ(identity.device_id, "AABBCCDDEE01");
  EXPECT_EQ(identity.fw_version, "2.4.1");
  EXPECT_EQ(events.payloads("glint://device-config").size(), 1u);
  ASSERT_EQ(events.payloads("glint://mirror").size(), 1u);
  EXPECT_EQ(events.payloads("glint://mirror")[0]["width"], 320);
  EXPECT_EQ(events.payloads("glint://state").size(), 1u);

  // The face now shows the pushed time; a fixed face keeps the test away from minute changes.
  model.update([](test::SimClockStatus& c) { c.clock_hhmm = "10:15"; });
  background_tick(*state);
  background_tick(*state);
  EXPECT_EQ(mcp_count("set_persona"), 1u) << "once per connection";
  EXPECT_EQ(events.payloads("glint://mirror").size(), 2u) << "one frame for the changed face, none for the same";
  // With the window hidden, even a changed face (10:16) yields no frame.
  window_visible = false;
  model.update([](test::SimClockStatus& c) { c.clock_hhmm = "10:16"; });
  background_tick(*state);
  EXPECT_EQ(events.payloads("glint://mirror").size(), 2u) << "no frames while the window is hidden";

  unplug();
  background_tick(*state);
  s = glint_state_snapshot(*state);
  EXPECT_FALSE(s.connected);
  // 75 is the default configuration's volume, shown while offline.
  EXPECT_EQ(s.volume, 75) << "the configuration's volume while offline";
  EXPECT_EQ(events.payloads("glint://state").back()["connected"], false);

  // Switching back to the USB link reconnects, and the persona is pushed again because the offline
  // tick reset it.
  use("usb");
  background_tick(*state);
  EXPECT_EQ(mcp_count("set_persona"), 2u) << "a reconnected clock is a first sync again";
  EXPECT_EQ(events.payloads("glint://device-config").size(), 1u) << "nothing of the identity changed";
}

TEST_F(TickWithClock, AClockShowing0730IsPushedAgainEvery30Seconds) {
  model.update([](test::SimClockStatus& c) { c.clock_hhmm = "07:30"; });
  background_tick(*state);
  background_tick(*state);
  EXPECT_EQ(mcp_count("set_persona"), 1u);
  // The clock's character changes before the repeat, so the test can check that the repeated push
  // carries the clock's current avatar.
  model.update([](test::SimClockStatus& c) { c.avatar_id = "neko"; });
  // Moving the last push 30 seconds into the past makes the repeat due on the next tick without
  // waiting in real time.
  state->tick_memory.write([](TickMemory& m) { *m.persona.last_push_at -= std::chrono::seconds(30); });
  background_tick(*state);
  ASSERT_EQ(mcp_count("set_persona"), 2u);
  J last_persona;
  for (const auto& record : sim.mcp_commands())
    if (record.command.value("action", "") == "set_persona") last_persona = record.command;
  EXPECT_EQ(last_persona["avatar_id"], "neko") << "a repeat keeps the clock's character";
  EXPECT_EQ(model.languages_pushed().size(), 2u) << "the language follows every push";
}

// A clock that vanishes (it stays silent on its terminal and its LAN address) shows offline on
// the very next tick, whichever link it was on.
TEST_F(TickWithClock, AVanishedClockShowsOfflineOnTheNextTick) {
  // Each link mode connects first, so the offline checks after sim.unplug start from a connected
  // state in every mode.
  for (const char* mode : {"usb", "auto", "http"}) {
    SCOPED_TRACE(mode);
    use(mode);
    background_tick(*state);
    ASSERT_TRUE(glint_state_snapshot(*state).connected);
  }
  sim.unplug();
  for (const char* mode : {"usb", "auto", "http"}) {
    SCOPED_TRACE(mode);
    use(mode);
    background_tick(*state);
    EXPECT_FALSE(glint_state_snapshot(*state).connected);
  }
}

TEST_F(TickWithClock, TheLoopTicksUntilStopped) {
  auto loop = start_background_loop(state, TickTiming{std::chrono::milliseconds(1), std::chrono::milliseconds(1)});
  // Polls for up to 2000 × 5 ms = 10 s until three state events have been published.
  for (int i = 0; i < 2000 && events.payloads("glint://state").size() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  loop.request_stop();
  loop.join();
  EXPECT_GE(events.payloads("glint://state").size(), 3u);
  // Many ticks on one connection still push the persona only once.
  EXPECT_EQ(mcp_count("set_persona"), 1u);
}

}  // namespace
}  // namespace kh
