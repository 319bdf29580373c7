/*
 * Tests the clock audio commands through the command table, calling them by name as the app would.
 * They run against a live simulated clock, a fake speech service and a second simulated clock that
 * never answers. `call()` dispatches a command and blocks until its reply callback fires. Tests
 * then check the set_config commands the clock received, the stored clock state and device config,
 * and the events emitted.
 */
#include <gtest/gtest.h>

#include <future>

#include "state/commands.h"
#include "audio/toolkit.h"
#include "clock_voice/clock_audio_settings.h"
#include "device_config/device_config_store.h"
#include "speech/synthesis.h"
#include "support/fake_speech_service.h"
#include "support/live_clock.h"
#include "support/sim_clock_voice.h"
#include "app/registry.h"

namespace kh {
namespace {

using J = nlohmann::json;

class ClockAudio : public ::testing::Test, protected test::LiveClock {
 protected:
  test::SimClockVoice voice{sim};
  test::FakeSpeechService cloud;
  // A pseudo-terminal with nothing that answers behind it.
  test::SimClock silent;

  ClockAudio() {
    // An empty reply to PING leaves the port open but silent, which the deferred-sync checks need.
    silent.on_serial("PING", [](const test::SimSerialRequest&) -> test::SimReply { return {}; });
    state->settings.write([&](DesktopSettings& s) {
      s.cloud_base_url = cloud.base_url();
      s.cloud_api_token = "tok";
      s.cloud_fallback_to_local = false;
    });
  }

  // The table is built once and shared by every test. The reply may arrive on any thread; get()
  // blocks until the callback sets the promise.
  CommandReply call(const std::string& name, J args) {
    static const auto table = build_command_table();
    std::promise<CommandReply> answer;
    EXPECT_TRUE(dispatch_command(*table, state, name, CommandPayload{std::move(args)},
                                 [&](CommandReply reply) { answer.set_value(std::move(reply)); }));
    return answer.get_future().get();
  }
  // Also turns speech on, so tests that change volume start with tts_enabled set.
  void set_connected(bool connected) {
    state->glint_state.write([&](GlintState& g) {
      g.connected = connected;
      g.tts_enabled = true;
    });
  }
  std::vector<J> set_configs() const {
    std::vector<J> out;
    for (const auto& record : sim.mcp_commands())
      if (record.command.value("action", "") == "set_config") out.push_back(record.command);
    return out;
  }
  void use_cloned_voice() {
    state->device_config.write([](DeviceConfigV1& c) {
      c.audio.sound_mode = "cloned";
      c.audio.tts_voice_id = "en-US-Voice";
    });
  }
};

// A volume of 150 is capped to 100 in the set_config command, the clock state, the device config
// and the state event.
TEST_F(ClockAudio, VolumeIsCappedStoredAndPushed) {
  set_connected(true);
  auto reply = call("set_clock_audio", {{"volume", 150}, {"muted", false}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["ok"], true);
  EXPECT_EQ((*reply)["via"], "usb");
  ASSERT_EQ(set_configs().size(), 1u);
  EXPECT_EQ(set_configs()[0]["volume"], 100);
  EXPECT_EQ(set_configs()[0]["muted"], false);
  EXPECT_EQ(state->glint_state.read()->volume, 100);
  EXPECT_EQ(device_config_snapshot(*state).audio.volume_pct, 100);
  EXPECT_EQ(events.payloads("glint://state").back()["volume"], 100);
  EXPECT_FALSE(events.payloads("glint://device-config").empty());

  // 256 is refused as an argument error rather than capped, and no command reaches the clock.
  auto refused = call("set_clock_audio", {{"volume", 256}, {"muted", false}});
  EXPECT_FALSE(refused);
  EXPECT_EQ(set_configs().size(), 1u) << "an argument error changes nothing";
}

// Disconnected, the command answers "local", stores mute and the speech flag, and sends no
// set_config.
TEST_F(ClockAudio, AudioConfigAnswersLocallyUnlessTheClockIsRequired) {
  set_connected(false);
  auto local = call("set_audio_config", {{"volume", 150}, {"muted", true}, {"ttsEnabled", false}});
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ((*local)["via"], "local");
  EXPECT_EQ((*local)["detail"], "Updated local audio: volume=100%, muted=true");
  EXPECT_TRUE((*local)["data"].is_null());
  EXPECT_TRUE(set_configs().empty());
  EXPECT_FALSE(state->glint_state.read()->tts_enabled);
  EXPECT_TRUE(device_config_snapshot(*state).audio.muted);

  // Absent: the speech flag stays as it is; the clock gets volume and mute alone.
  set_connected(true);
  auto pushed = call("set_audio_config", {{"volume", 40}, {"muted", false}});
  ASSERT_TRUE(pushed) << pushed.error();
  EXPECT_TRUE(state->glint_state.read()->tts_enabled);
  ASSERT_EQ(set_configs().size(), 1u);
  EXPECT_FALSE(set_configs()[0].contains("tts_enabled"));

  // A connected clock that does not answer: deferred, or a failure when the clock is required.
  state->settings.write([&](DesktopSettings& s) { s.preferred_usb_port = silent.pty_path(); });
  auto deferred = call("set_audio_config", {{"volume", 30}, {"muted", false}});
  ASSERT_TRUE(deferred) << deferred.error();
  EXPECT_EQ((*deferred)["via"], "local");
  // rfind with position 0 only matches at the start, so this is a prefix check on the deferred
  // detail.
  EXPECT_EQ((*deferred)["detail"].get<std::string>().rfind("Updated local audio (clock sync deferred: ", 0), 0u);
  // With requireDevice the same timeout becomes an error, yet the next checks show the local
  // stores were still updated.
  auto required = call("set_audio_config", {{"volume", 20}, {"muted", false}, {"requireDevice", true}});
  ASSERT_FALSE(required);
  EXPECT_EQ(state->glint_state.read()->volume, 20) << "the local stores hold the new values";
  EXPECT_EQ(device_config_snapshot(*state).audio.volume_pct, 20);
}

TEST_F(ClockAudio, TrayHookTogglesMuteTwiceBackToStart) {
  set_connected(false);
  state->glint_state.write([](GlintState& g) {
    g.volume = 60;
    g.muted = false;
  });
  std::vector<bool> checks;
  state->tray_mute_item.set(TrayItem{[](const std::string&) {}, [&](bool on) { checks.push_back(on); }});
  SubsystemHooks hooks;
  install_subsystem_hooks(hooks);
  ASSERT_TRUE(hooks.apply_audio_settings);
  for (int i = 0; i < 2; ++i) {
    const GlintState now = *state->glint_state.read();
    // Each call flips mute from the current state while keeping the volume, so two calls go true
    // then false and end where they began.
    hooks.apply_audio_settings(state, now.volume, std::nullopt, !now.muted, false);
  }
  EXPECT_EQ(checks, (std::vector<bool>{true, false}));
  EXPECT_FALSE(state->glint_state.read()->muted);
  EXPECT_EQ(state->glint_state.read()->volume, 60);
}

TEST_F(ClockAudio, TypedTextIsSpokenOnTheClock) {
  // Half a second (11025 samples at 22050 Hz) of a constant level, served for every TTS call.
  const std::string wav = build_wav(22050, std::vector<std::int16_t>(11025, 900));
  cloud.reply("/api/v1/cloud/tts", {200, "audio/wav", wav});
  use_cloned_voice();
  auto reply = call("speak_tts_to_clock", {{"text", "Build finished"}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["via"], "usb");
  auto played = voice.played();
  ASSERT_EQ(played.size(), 1u);

  // The clip the clock assembled is the encoding of what synthesis gave.
  auto synthesised = synthesize_tts("Build finished", settings(), device_config_snapshot(*state), std::nullopt);
  ASSERT_TRUE(synthesised) << synthesised.error();
  auto expected = encode_wav_to_adpcm(synthesised->wav);
  ASSERT_TRUE(expected);
  EXPECT_EQ(played[0].bytes, *expected);
  EXPECT_EQ((*reply)["detail"], "USB ADPCM 语音已提交 (" + std::to_string(expected->size()) + " B) (Voice: " +
                                    synthesised->label + ")");
  EXPECT_TRUE(events.payloads("glint://voice-fallback").empty());

  // Text that is only spaces is rejected before any synthesis.
  EXPECT_EQ(call("speak_tts_to_clock", {{"text", "   "}}).error(), "TTS text is empty");
}

// A 402 from the cloud with local fallback on makes the command use a fallback voice, announce it
// in one voice-fallback event and name it in the detail. The clip travels over HTTP, as selected
// with use("http").
TEST_F(ClockAudio, FallbackVoiceIsAnnouncedAndNamed) {
  cloud.reply("/api/v1/cloud/tts", {402, "application/json", "{}"});
  state->settings.write([](DesktopSettings& s) { s.cloud_fallback_to_local = true; });
  use_cloned_voice();
  use("http");
  auto reply = call("speak_tts_to_clock", {{"text", "Hello there"}});
  ASSERT_TRUE(reply) << reply.error();
  auto fallback = events.payloads("glint://voice-fallback");
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0]["kind"], "tts");
  const std::string label = fallback[0]["voice"];
  EXPECT_EQ(label.rfind("macos-fallback", 0), 0u);
  const std::string detail = (*reply)["detail"];
  const std::string ending = " (Voice: " + label + ")";
  EXPECT_EQ(detail.substr(detail.size() - ending.size()), ending);
  EXPECT_EQ(voice.played().size(), 1u);
  EXPECT_EQ(voice.played()[0].via, "http");
}

TEST_F(ClockAudio, AuditionNeedsAReadySpeaker) {
  const std::string wav = build_wav(16000, std::vector<std::int16_t>(8000, 500));
  test::ServedResponse audio{200, "audio/wav", wav};
  audio.headers = {{"X-Provider", "fake-tts"}};
  cloud.reply("/api/v1/cloud/tts", audio);
  state->glint_state.write([](GlintState& g) {
    g.connected = true;
    g.audio_ready = true;
    g.tts_enabled = true;
    g.muted = false;
    g.volume = 50;
    // The clock reports RECORDING, so the audition must be refused before any synthesis.
    g.voice_state = "RECORDING";
  });
  // The 130-character voice id checks truncation: the request body must hold 128 'v's in a row but
  // not 129.
  const J args = {{"ttsVoiceId", std::string(130, 'v')}, {"ttsProviderId", "auto"}, {"locale", "en-US"}};
  EXPECT_EQ(call("audition_cloud_voice_on_clock", args).error(),
            "Device audio is unavailable. Check the connection, volume and TTS settings.");
  EXPECT_TRUE(cloud.requests().empty()) << "nothing is synthesised";

  state->glint_state.write([](GlintState& g) { g.voice_state = "idle"; });
  auto reply = call("audition_cloud_voice_on_clock", args);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["provider_used"], "fake-tts");
  EXPECT_EQ((*reply)["via"], "usb");
  ASSERT_EQ(cloud.requests().size(), 1u);
  EXPECT_NE(cloud.requests()[0].body.find(std::string(128, 'v')), std::string::npos);
  EXPECT_EQ(cloud.requests()[0].body.find(std::string(129, 'v')), std::string::npos);
  EXPECT_EQ(voice.played().size(), 1u);
}

}  // namespace
}  // namespace kh
