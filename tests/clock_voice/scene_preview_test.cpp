/*
 * Tests the preview_audio_scene_cmd command end to end through the app's command table, against a
 * simulated live clock. The fixture points PulseAudio at a server path that doesn't exist, so
 * desktop playback is unavailable, and it serves cloud TTS from a local HTTP server with fallback
 * to local speech turned off. Tests that call connect() see a reachable clock and expect one clip
 * per preview. NowhereToPlay skips it and so has no clock at all.
 */
#include <gtest/gtest.h>

#include <future>

#include "state/commands.h"
#include "audio/toolkit.h"
#include "clock_voice/scene_preview.h"
#include "state/device_config.h"
#include "device_config/device_config_store.h"
#include "device_ops/status_refresh.h"
#include "support/audio_tools.h"
#include "support/http_server.h"
#include "support/live_clock.h"
#include "support/sim_clock_voice.h"
#include "support/temp_home.h"
#include "app/registry.h"

namespace kh {
namespace {

using J = nlohmann::json;

class ScenePreview : public ::testing::Test, protected test::LiveClock {
 protected:
  // With no reachable sound server, the local playback path fails and every reply expects
  // "played_on_mac" false.
  test::ScopedEnv no_server{"PULSE_SERVER", "unix:/nonexistent/kalvory-pulse"};
  test::ScopedEnv no_config{"PULSE_CLIENTCONFIG", "/nonexistent"};
  test::SimClockVoice voice{sim};
  std::string tts_wav = build_wav(16000, test::sine_samples(330, 16000, 0.2));
  // Only the cloud TTS path returns the prepared WAV; every other request gets a 404 with an empty
  // JSON object.
  test::HttpServer cloud{[this](const test::ServedRequest& r) -> test::ServedResponse {
    if (r.target == "/api/v1/cloud/tts") return {200, "audio/wav", tts_wav};
    return {404, "application/json", "{}"};
  }};

  // Runs before every test body, so all cloud speech requests go to the server above with token
  // "tok".
  ScenePreview() {
    state->settings.write([&](DesktopSettings& s) {
      s.cloud_base_url = cloud.base_url();
      s.cloud_api_token = "tok";
      s.cloud_fallback_to_local = false;
    });
  }
  // Stores a fresh device status read from the simulator so later previews can reach the clock.
  void connect() { state->glint_state.set(refresh_device_status(*state, settings())); }
  // Builds the default config with an English UI, the cloned sound mode and a fixed voice id,
  // applies the edit, and returns the JSON that the command receives.
  static J config_with(const std::function<void(DeviceConfigV1&)>& edit) {
    DeviceConfigV1 config = default_device_config();
    config.system.ui_lang = "en";
    config.audio.sound_mode = "cloned";
    config.audio.tts_voice_id = "en-US-Voice";
    edit(config);
    return J::parse(device_config_to_json(config));
  }
  // The command table is built once for all tests. The reply arrives through the callback, so the
  // future blocks until dispatch has answered.
  CommandReply preview(J args) {
    static const auto table = build_command_table();
    std::promise<CommandReply> answer;
    EXPECT_TRUE(dispatch_command(*table, state, "preview_audio_scene_cmd", CommandPayload{std::move(args)},
                                 [&](CommandReply reply) { answer.set_value(std::move(reply)); }));
    return answer.get_future().get();
  }
  // Counts both MCP commands and staged clips, so zero means the preview touched the clock in no
  // way at all.
  std::size_t clock_traffic() const { return sim.mcp_commands().size() + voice.clips().size(); }
};

TEST_F(ScenePreview, OffSceneAnswersWithoutTheClock) {
  connect();
  // Records from connect() are cleared so only the preview's own traffic is counted.
  sim.clear_records();
  auto reply = preview({{"scene", "done"}, {"config", config_with([](auto& c) { c.audio.on_done_mode = "off"; })}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->dump(),
            R"js({"ok":true,"scene":"done","mode_applied":"off","played_on_clock":false,"played_on_mac":false,)js"
            R"js("voice_used":null,"text_used":null,"chime_used":null,"detail":"Scene is set to off (silent)"})js");
  EXPECT_EQ(clock_traffic(), 0u);
}

TEST_F(ScenePreview, MutedConfigurationPlaysOnTheClock) {
  connect();
  struct Case {
    const char* scene;
    std::function<void(DeviceConfigV1&)> edit;
    const char* scene_key;
    const char* mode_applied;
    bool spoken;
  };
  // Scene names are trimmed and case-folded, and an unknown name becomes "done". A muted
  // configuration still plays its chime on the clock, and the mechanical sound mode is reported as
  // mode "mechanical". Only the spoken cases report a voice.
  const std::vector<Case> cases = {
      {" NOTIFY ", [](auto& c) { c.audio.muted = true; }, "notify", "chime", false},
      {"whatever", [](auto& c) { c.audio.sound_mode = "mechanical"; }, "done", "mechanical", false},
      {"Confirm", [](auto&) {}, "confirm", "content", true},
      {"done", [](auto&) {}, "done", "phrase", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scene);
    const std::size_t before = voice.played().size();
    auto reply = preview({{"scene", c.scene}, {"config", config_with(c.edit)}});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["scene"], c.scene_key);
    EXPECT_EQ((*reply)["mode_applied"], c.mode_applied);
    EXPECT_EQ((*reply)["played_on_clock"], true);
    EXPECT_EQ((*reply)["played_on_mac"], false);
    EXPECT_EQ((*reply)["voice_used"].is_string(), c.spoken);
    ASSERT_EQ(voice.played().size(), before + 1) << "every preview is pushed as one clip";
    const std::string detail = (*reply)["detail"];
    EXPECT_NE(detail.find("USB ADPCM"), std::string::npos) << detail;
  }
  // The confirm sample goes to the clock as the content line.
  auto confirm = preview({{"scene", "confirm"}, {"config", nullptr}});
  ASSERT_TRUE(confirm) << confirm.error();
  EXPECT_EQ((*confirm)["text_used"],
            "Claude is requesting permission to run database migration in workspace. Press knob to approve.");
  for (const auto& record : sim.mcp_commands())
    EXPECT_NE(record.command.value("action", ""), "audio_test") << "a preview never runs the clock's test";
}

TEST_F(ScenePreview, NowhereToPlay) {
  // No clock and no desktop speaker: an error, unless the configuration's volume is 0.
  auto failed = preview({{"scene", "notify"}, {"config", config_with([](auto&) {})}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Audio scene preview failed (clock unreachable and local playback unavailable)");

  // Volume 0 turns the failure into a silent success that still names its chime and pushes no
  // clip.
  auto silent = preview({{"scene", "confirm"}, {"config", config_with([](auto& c) { c.audio.volume_pct = 0; })}});
  ASSERT_TRUE(silent) << silent.error();
  EXPECT_EQ((*silent)["detail"], "Volume is 0% (silent preview)");
  EXPECT_EQ((*silent)["played_on_clock"], false);
  EXPECT_EQ((*silent)["chime_used"], "double_beep");
  EXPECT_EQ(voice.clips().size(), 0u);

  // A non-numeric volume and a missing scene are both rejected.
  EXPECT_FALSE(preview({{"scene", "done"}, {"config", {{"audio", {{"volume_pct", "loud"}}}}}}));
  EXPECT_FALSE(preview({{"config", nullptr}}));
}

}  // namespace
}  // namespace kh
