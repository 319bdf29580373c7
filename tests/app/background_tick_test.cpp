#include "app/background_tick.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/app_state.h"
#include "app/hooks.h"
#include "device_config/device_config_store.h"
#include "device_ops/device_ops_commands.h"
#include "support/live_clock.h"

namespace kh {
namespace {

using J = nlohmann::json;

// Every hook records its step; the status refresh answers a scripted snapshot.
struct StepRecorder {
  std::vector<std::string> steps;
  GlintState answer;

  void install(AppState& state) {
    TickStepHooks& t = state.hooks.tick;
    auto note = [this](const char* name) { return [this, name](auto&&...) { steps.push_back(name); }; };
    t.refresh_device_status = [this](AppState&, const DesktopSettings&) {
      steps.push_back("refresh");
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
      return ForwardedFrame{"00000001", J::object()};
    };
    t.copilot_digest = note("digest");
    t.announcements = note("announcements");
    t.voice_clips = note("voice_clips");
    t.send_decision = note("send_decision");
    state.emit = [this](const std::string& name, const nlohmann::ordered_json&) -> Status {
      steps.push_back(name);
      return {};
    };
    state.shell.main_window_visible = [] { return true; };
  }
};

TEST(BackgroundTick, StepsRunInTheirOrderAndAnOfflineTickEndsAfterPublishing) {
  test::TempHome home;
  auto state = std::make_shared<AppState>();
  auto config = default_device_config();
  config.audio.volume_pct = 42;
  config.audio.muted = true;
  state->device_config.set(config);
  StepRecorder rec;
  rec.install(*state);

  rec.answer.connected = true;
  rec.answer.fw_variant = "parley-clock";
  rec.answer.local_talk_role = "coder";
  rec.answer.voice_decision_seq = 0;
  background_tick(*state);
  EXPECT_EQ(rec.steps, (std::vector<std::string>{"refresh", "local_talk_host", "role", "hook_events", "turn",
                                                 "task_list", "glint://state", "persona", "language",
                                                 "glint://device-config", "mirror", "glint://mirror", "digest",
                                                 "announcements", "voice_clips"}));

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

class TickWithClock : public ::testing::Test, protected test::LiveClock {
 protected:
  void SetUp() override {
    install_device_ops_hooks(state->hooks);
    state->shell.main_window_visible = [this] { return window_visible; };
  }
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
  window_visible = false;
  model.update([](test::SimClockStatus& c) { c.clock_hhmm = "10:16"; });
  background_tick(*state);
  EXPECT_EQ(events.payloads("glint://mirror").size(), 2u) << "no frames while the window is hidden";

  unplug();
  background_tick(*state);
  s = glint_state_snapshot(*state);
  EXPECT_FALSE(s.connected);
  EXPECT_EQ(s.volume, 75) << "the configuration's volume while offline";
  EXPECT_EQ(events.payloads("glint://state").back()["connected"], false);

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
  model.update([](test::SimClockStatus& c) { c.avatar_id = "neko"; });
  state->tick_memory.write([](TickMemory& m) { *m.persona.last_push_at -= std::chrono::seconds(30); });
  background_tick(*state);
  ASSERT_EQ(mcp_count("set_persona"), 2u);
  J last_persona;
  for (const auto& record : sim.mcp_commands())
    if (record.command.value("action", "") == "set_persona") last_persona = record.command;
  EXPECT_EQ(last_persona["avatar_id"], "neko") << "a repeat keeps the clock's character";
  EXPECT_EQ(model.languages_pushed().size(), 2u) << "the language follows every push";
}

TEST_F(TickWithClock, TheLoopTicksUntilStopped) {
  auto loop = start_background_loop(state, TickTiming{std::chrono::milliseconds(1), std::chrono::milliseconds(1)});
  for (int i = 0; i < 2000 && events.payloads("glint://state").size() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  loop.request_stop();
  loop.join();
  EXPECT_GE(events.payloads("glint://state").size(), 3u);
  EXPECT_EQ(mcp_count("set_persona"), 1u);
}

}  // namespace
}  // namespace kh
