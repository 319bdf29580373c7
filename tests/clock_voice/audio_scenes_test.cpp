/*
 * Tests the scene player against a simulated clock on USB, a simulated voice channel and a
 * loopback HTTP server that stands in for cloud speech and chat. The fixture points the settings
 * at that server and selects a cloned voice. `request()` builds a scene request from the state at
 * that moment. Each test then reads what the simulators recorded: chime commands, audio-test
 * modes, pushed clips and played clips. The TTS handler counts its calls and can hold or fail one
 * chosen call, which lets the segmented tests change the clock's state between parts and force the
 * whole-line fallback. The last test drives the announcement queue through the player the hub
 * installs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "state/commands.h"
#include "audio/toolkit.h"
#include "audio/tones.h"
#include "clock_voice/audio_scenes.h"
#include "clock_voice/scene_helpers.h"
#include "clock_voice/speech_push.h"
#include "copilot/announcement_queue.h"
#include "copilot/assistant_feed.h"
#include "device_config/device_config_store.h"
#include "device_ops/status_refresh.h"
#include "speech/playback_queue.h"
#include "support/audio_tools.h"
#include "support/http_server.h"
#include "support/live_clock.h"
#include "support/sim_clock_uploads.h"
#include "support/sim_clock_voice.h"
#include "support/temp_home.h"

namespace kh {
namespace {

using J = nlohmann::json;

// A clock on USB, the vendor cloud's speech and chat on loopback, and no desktop sound server, so
// that desktop playback fails the same way on every machine.
class AudioScenes : public ::testing::Test, protected test::LiveClock {
 protected:
  test::ScopedEnv no_server{"PULSE_SERVER", "unix:/nonexistent/kalvory-pulse"};
  test::ScopedEnv no_config{"PULSE_CLIENTCONFIG", "/nonexistent"};
  test::SimClockVoice voice{sim};
  test::SimClockDevices devices{sim};
  // Every TTS reply returns these bytes: one second of a 440 Hz sine at 16 kHz (16000 samples), so
  // the expected clip bytes can be computed by encoding this same WAV.
  std::string tts_wav = build_wav(16000, test::sine_samples(440, 16000, 0.25));
  // Counts TTS requests; the handler pre-increments it, so the first call is 1.
  std::atomic<int> tts_calls{0};
  std::promise<void> release_tts;
  // Shared so the server's handler thread can wait on it; the promise can be set only once, which
  // the Release guard in StopsWhenTheClockStartsRecording enforces.
  std::shared_future<void> tts_released = release_tts.get_future().share();
  std::atomic<int> hold_tts_call{0};  // the TTS call (1-based) that waits for release_tts; 0: none
  // The 1-based TTS call that answers 503; 0 matches no call, because the counter is incremented
  // before it is compared.
  std::atomic<int> failing_tts_call{0};
  test::HttpServer cloud{[this](const test::ServedRequest& r) -> test::ServedResponse {
    if (r.target == "/api/v1/cloud/tts") {
      const int call = ++tts_calls;
      // The hold is checked before the failure, so a call chosen for both waits first and then
      // fails.
      if (call == hold_tts_call) tts_released.wait();
      if (call == failing_tts_call) return {503, "application/json", R"({"error":"busy"})"};
      return {200, "audio/wav", tts_wav};
    }
    // The reply carries markdown bold; the smart-scene check expects it stripped to "All green,
    // ship it.".
    if (r.target == "/api/v1/cloud/chat") return {200, "application/json", R"({"reply":"All **green**, ship it."})"};
    return {404, "application/json", "{}"};
  }};

  // Local fallback is off, so a failed cloud TTS call cannot be covered by a desktop voice, and
  // the cloned sound mode sends speech through the cloud voice.
  AudioScenes() {
    state->settings.write([&](DesktopSettings& s) {
      s.cloud_base_url = cloud.base_url();
      s.cloud_api_token = "tok";
      s.cloud_fallback_to_local = false;
      s.ai_service = "kalvory";
    });
    state->device_config.write([](DeviceConfigV1& c) {
      c.audio.sound_mode = "cloned";
      c.audio.tts_voice_id = "en-US-Voice";
    });
  }

  // Settings and the config snapshot are read at call time, so any configuration write must come
  // before this call. The clock is forced to connected whatever the stored state holds. The plan
  // is resolved from this same snapshot.
  AudioSceneRequest request(AnnouncementScene scene, const std::string& level = "LOW") {
    AudioSceneRequest r;
    r.agent = "claude";
    r.level = level;
    r.settings = settings();
    r.config = device_config_snapshot(*state);
    r.clock = state->glint_state.read_or(GlintState{});
    r.clock.connected = true;
    r.scene = scene;
    r.try_clock = true;
    r.plan = resolve_audio_scene(scene, r.config, false, false);
    return r;
  }
  // Returns the kind of every MCP chime command, in the order the simulator recorded them.
  std::vector<std::string> chimes_sent() const {
    std::vector<std::string> out;
    for (const auto& record : sim.mcp_commands())
      if (record.command.value("action", "") == "chime") out.push_back(record.command.value("kind", ""));
    return out;
  }
  // The devices recorder keeps audio tests across cases, so ChimeRouteTree slices this list from a
  // count taken before each case.
  std::vector<std::string> audio_test_modes() const {
    std::vector<std::string> out;
    for (const auto& test : devices.audio_tests()) out.push_back(test.value("mode", ""));
    return out;
  }
  // Rejects audio_test on both the MCP and the serial path, so the scene cannot run the clock's
  // signature test by either route.
  void refuse_audio_test() {
    sim.on_mcp("audio_test", [](const J&) { return J{{"ok", false}, {"error", "unknown action"}}; });
    sim.on_serial("MCP:audio_test", [](const test::SimSerialRequest&) -> test::SimReply {
      return {test::sim_hil_err("Unknown action: audio_test")};
    });
  }
};

// Each case resets the config to the default with an English UI, applies its edit and sets a voice
// fault. It then checks which route sounded: the clock's audio test, a chime command or a pushed
// clip. For example, in "confirm alert refused" the voice refuses the push, so a "confirm" chime
// command is sent, and the outcome still names "double_beep".
TEST_F(AudioScenes, ChimeRouteTree) {
  struct Case {
    const char* name;
    AnnouncementScene scene;
    std::function<void(DeviceConfigV1&)> edit;
    std::string level;
    bool preview, try_clock;
    test::SimVoiceFault voice_fault;
    std::vector<std::string> audio_tests, chimes;
    // Renders the samples expected for the pushed clip from the config the request actually
    // carried.
    std::function<std::vector<std::int16_t>(const DeviceConfigV1&)> pushed;  // the clip's samples, if one
    std::optional<std::string> chime_used;
    bool played;
  };
  using F = test::SimVoiceFault;
  // Builds a renderer that captures the preset name, so each case can render its signature from
  // its own config later.
  const auto signature = [](const char* preset) {
    return [preset](const DeviceConfigV1& c) { return render_signature_sound(c, preset); };
  };
  const auto preset = [](const char* name) { return [name](const DeviceConfigV1&) { return render_chime_preset(name); }; };
  const std::vector<Case> cases = {
      {"done: the clock's signature test", AnnouncementScene::done, [](auto& c) { c.audio.on_done_mode = "chime"; },
       "LOW", false, true, F::none, {"signature"}, {}, nullptr, "done", true},
      {"notify critical: the clock's critical chime", AnnouncementScene::notify, [](auto&) {}, "Critical", false, true,
       F::none, {}, {"critical"}, nullptr, "critical", true},
      {"notify, replaced signature: pushed crystal chord", AnnouncementScene::notify,
       [](auto& c) { c.audio.signature_sound = "none"; }, "LOW", false, true, F::none, {}, {},
       signature("crystal_chord"), "done", true},
      {"notify, replaced signature, critical: the clock's chime", AnnouncementScene::notify,
       [](auto& c) { c.audio.signature_sound = "none"; }, "CRITICAL", false, true, F::none, {}, {"critical"}, nullptr,
       "critical", true},
      {"confirm alert: pushed preset", AnnouncementScene::confirm,
       [](auto& c) {
         c.audio.on_confirm_mode = "chime";
         c.audio.confirm_alert_sound = "radar_ping";
       },
       "LOW", false, true, F::none, {}, {}, preset("radar_ping"), "radar_ping", true},
      {"confirm alert refused: last try chime", AnnouncementScene::confirm,
       [](auto& c) { c.audio.on_confirm_mode = "chime"; }, "LOW", false, true, F::refuse_begin, {}, {"confirm"},
       nullptr, "double_beep", true},
      {"preview: pushed signature", AnnouncementScene::done, [](auto& c) { c.audio.on_done_mode = "chime"; }, "LOW",
       true, true, F::none, {}, {}, signature("crystal_chord"), "done", true},
      {"imported chime: pushed signature", AnnouncementScene::done,
       [](auto& c) {
         c.audio.on_done_mode = "chime";
         c.imported_chime = "AAAAAA==";
       },
       "LOW", false, true, F::none, {}, {}, signature("crystal_chord"), "done", true},
      {"no clock", AnnouncementScene::notify, [](auto&) {}, "LOW", false, false, F::none, {}, {}, nullptr, "done",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state->device_config.write([&](DeviceConfigV1& config) {
      config = default_device_config();
      config.system.ui_lang = "en";
      c.edit(config);
    });
    voice.set_options({.fault = c.voice_fault});
    sim.clear_records();
    // Taken before playing, so the checks below compare only what this case added.
    const std::size_t tests_before = devices.audio_tests().size();
    const std::size_t clips_before = voice.clips().size();
    AudioSceneRequest r = request(c.scene, c.level);
    r.preview = c.preview;
    r.try_clock = c.try_clock;
    const AudioSceneOutcome outcome = play_audio_scene(*state, r);

    auto tests = audio_test_modes();
    // Drops the audio tests recorded by earlier cases.
    EXPECT_EQ(std::vector<std::string>(tests.begin() + static_cast<long>(tests_before), tests.end()), c.audio_tests);
    EXPECT_EQ(chimes_sent(), c.chimes);
    const auto clips = voice.clips();
    if (c.pushed) {
      ASSERT_EQ(clips.size(), clips_before + 1);
      // The pushed clip must be the IMA ADPCM encoding of exactly the samples rendered from this
      // request's config.
      if (c.voice_fault == F::none) EXPECT_EQ(clips.back().bytes, encode_ima_adpcm(c.pushed(r.config)));
    } else if (c.voice_fault == F::none) {
      EXPECT_EQ(clips.size(), clips_before);
    }
    EXPECT_EQ(outcome.chime_used, c.chime_used);
    EXPECT_EQ(outcome.played_on_clock, c.played);
    // No case in this table should use the desktop or a spoken voice; only the clock's chime
    // routes are exercised.
    EXPECT_FALSE(outcome.played_on_mac);
    EXPECT_FALSE(outcome.voice_used);
  }
}

// With the audio test refused on both paths, a done-chime scene falls back to a "done" chime
// command and still counts as played on the clock.
TEST_F(AudioScenes, FailedSignatureTestFallsBackToTheChime) {
  refuse_audio_test();
  state->device_config.write([](DeviceConfigV1& c) { c.audio.on_done_mode = "chime"; });
  const AudioSceneOutcome outcome = play_audio_scene(*state, request(AnnouncementScene::done));
  EXPECT_EQ(chimes_sent(), std::vector<std::string>{"done"});
  EXPECT_TRUE(outcome.played_on_clock);
}

// Two ways to silence a scene: notify mode set to "off", and a chime-only request whose plan has
// chime_first cleared. Both must report the same detail and send nothing to the clock.
TEST_F(AudioScenes, GateAndSilentScenes) {
  state->device_config.write([](DeviceConfigV1& c) { c.audio.on_notify_mode = "off"; });
  AudioSceneRequest off = request(AnnouncementScene::notify);
  AudioSceneRequest chime_only = request(AnnouncementScene::done);
  chime_only.plan.chime_first = false;
  chime_only.chime_only = true;
  for (const auto* r : {&off, &chime_only}) {
    const AudioSceneOutcome outcome = play_audio_scene(*state, *r);
    EXPECT_EQ(outcome.detail, "Muted or scene disabled");
    EXPECT_FALSE(outcome.played_on_clock || outcome.chime_used || outcome.text_used);
  }
  EXPECT_TRUE(sim.mcp_commands().empty());
  EXPECT_TRUE(voice.clips().empty());
}

TEST_F(AudioScenes, SpokenScenesPushTheLineWithItsPrelude) {
  // Content on a confirm scene: the event's text, the alert in front; the completion-voice route
  // is not taken on the parley-clock edition, so a done phrase is spoken the same way.
  AudioSceneRequest confirm = request(AnnouncementScene::confirm);
  // Leading and trailing spaces and the bold markers are expected to be stripped, giving "Run
  // migrations now?".
  confirm.event_text = "  Run **migrations** now?  ";
  const AudioSceneOutcome spoken = play_audio_scene(*state, confirm);
  EXPECT_EQ(spoken.text_used, "Run migrations now?");
  EXPECT_EQ(spoken.chime_used, "double_beep");
  EXPECT_TRUE(spoken.played_on_clock) << spoken.detail;
  ASSERT_TRUE(spoken.voice_used);
  ASSERT_EQ(voice.played().size(), 1u);
  // The expected clip is the TTS WAV encoded with the double_beep preset in front as its prelude.
  auto expected = encode_wav_to_adpcm(tts_wav, render_chime_preset("double_beep"));
  ASSERT_TRUE(expected);
  EXPECT_EQ(voice.played()[0].bytes, *expected);

  AudioSceneRequest parley = request(AnnouncementScene::done);
  // This firmware variant makes the done scene speak its plan text as a pushed clip, which the
  // check on the next line relies on.
  parley.clock.fw_variant = "parley-clock";
  const AudioSceneOutcome phrase = play_audio_scene(*state, parley);
  EXPECT_EQ(phrase.text_used, parley.plan.text);
  EXPECT_TRUE(devices.audio_tests().empty()) << "no completion-voice test";
  EXPECT_EQ(voice.played().size(), 2u);

  // Smart: the chat's answer made speakable; without event text the fallback line, no chat.
  state->device_config.write([](DeviceConfigV1& c) { c.audio.on_notify_mode = "smart"; });
  AudioSceneRequest smart = request(AnnouncementScene::notify);
  smart.event_text = "Deploy finished";
  EXPECT_EQ(play_audio_scene(*state, smart).text_used, "All green, ship it.");
  smart.event_text = "   ";
  // Blank event text yields the fixed fallback line without asking the chat, which is why only one
  // chat body is expected below.
  EXPECT_EQ(play_audio_scene(*state, smart).text_used, "There is a new notification. Check Desktop for details.");
  std::vector<std::string> chats;
  for (const auto& q : cloud.requests())
    if (q.target == "/api/v1/cloud/chat") chats.push_back(q.body);
  ASSERT_EQ(chats.size(), 1u);
  // The chat request must carry a task_text field, the event text and the word "notification".
  EXPECT_NE(chats[0].find("task_text"), std::string::npos);
  EXPECT_NE(chats[0].find("Deploy finished"), std::string::npos);
  EXPECT_NE(chats[0].find("notification"), std::string::npos);
}

// Streaming TTS is on, the done scene speaks content and the signature is removed. The stored
// clock status comes from the live simulator, because scene_streaming_allowed reads it.
class SegmentedScenes : public AudioScenes {
 protected:
  // Long enough for split_speech_segments to give at least two parts, which
  // StopsWhenTheClockStartsRecording asserts.
  const std::string line =
      "Build finished cleanly on the main branch. All four hundred unit tests passed without a single warning, "
      "and the release notes were written for the team to review tomorrow morning before the deploy.";

  SegmentedScenes() {
    state->device_config.write([](DeviceConfigV1& c) {
      c.audio.stream_tts = true;
      c.audio.on_done_mode = "content";
      c.audio.signature_sound = "none";
    });
    state->glint_state.set(refresh_device_status(*state, settings()));
  }
};

TEST_F(SegmentedScenes, StopsWhenTheClockStartsRecording) {
  ASSERT_TRUE(state->glint_state.read()->connected);
  ASSERT_GE(split_speech_segments(line).size(), 2u);
  // The clock starts recording while it plays the first part; the second part's synthesis is
  // held until the hub has seen that.
  std::promise<void> first_played;
  std::atomic<bool> signalled{false};
  // Every played clip turns the simulated clock to RECORDING; exchange lets only the first play
  // set the promise, because a second set_value would throw.
  voice.on_play([&](const test::SimVoiceClip&) {
    model.update([](test::SimClockStatus& s) { s.voice_state = "RECORDING"; });
    if (!signalled.exchange(true)) first_played.set_value();
  });
  // Holding the second TTS call keeps the second part from being synthesised until the test has
  // refreshed the status.
  hold_tts_call = 2;
  AudioSceneRequest r = request(AnnouncementScene::done);
  r.event_text = line;
  // Runs on its own thread so this thread can act while the scene waits on the held call.
  auto scene = std::async(std::launch::async, [&] { return play_audio_scene(*state, r); });
  // Whatever fails below, the held synthesis is let go before the scene's thread is joined.
  struct Release {
    std::promise<void>& promise;
    bool done = false;
    void now() {
      if (!std::exchange(done, true)) promise.set_value();
    }
    ~Release() { now(); }
  } release{release_tts};

  ASSERT_EQ(first_played.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // Refreshing makes the hub see RECORDING; the next line confirms that streaming is refused
  // before the held call resumes.
  state->glint_state.set(refresh_device_status(*state, settings()));
  EXPECT_FALSE(scene_streaming_allowed(*state));
  release.now();
  const AudioSceneOutcome outcome = scene.get();

  EXPECT_EQ(voice.played().size(), 1u) << "no part after the clock started recording";
  EXPECT_EQ(voice.clips().size(), 1u);
  EXPECT_TRUE(outcome.played_on_clock);
  EXPECT_TRUE(outcome.voice_used);
  EXPECT_EQ(outcome.text_used, line);
  // The second call may still reach the server after its release, but its audio must not be
  // played.
  EXPECT_LE(tts_calls.load(), 2);
}

// The first part's synthesis fails, so the scene gives up on segments and synthesises the whole
// line once, making two TTS calls.
TEST_F(SegmentedScenes, FailedFirstPartFallsBackToWholePlayback) {
  failing_tts_call = 1;
  AudioSceneRequest r = request(AnnouncementScene::done);
  r.event_text = line;
  const AudioSceneOutcome outcome = play_audio_scene(*state, r);
  EXPECT_EQ(tts_calls.load(), 2) << "the failed part, then the whole line";
  ASSERT_EQ(voice.played().size(), 1u);
  // The signature is "none", so the whole clip has no prelude in front of the speech.
  auto whole = encode_wav_to_adpcm(tts_wav);
  ASSERT_TRUE(whole);
  EXPECT_EQ(voice.played()[0].bytes, *whole);
  EXPECT_TRUE(outcome.played_on_clock);
  const auto tts = [&] {
    std::vector<std::string> bodies;
    for (const auto& q : cloud.requests())
      if (q.target == "/api/v1/cloud/tts") bodies.push_back(q.body);
    return bodies;
  }();
  ASSERT_EQ(tts.size(), 2u);
  // The line's last words appear only in the full text, so finding them shows the second request
  // carried the whole line.
  EXPECT_NE(tts[1].find("review tomorrow morning"), std::string::npos) << "the second request speaks the whole line";
}

// Every segment is synthesised and played in turn. Each play starts no sooner than the previous
// clip's play time, computed from its ADPCM byte size, after that clip's start.
TEST_F(SegmentedScenes, PartsFollowEachOtherOnTheClock) {
  AudioSceneRequest r = request(AnnouncementScene::done);
  r.event_text = line;
  const AudioSceneOutcome outcome = play_audio_scene(*state, r);
  const auto parts = split_speech_segments(line);
  EXPECT_EQ(voice.played().size(), parts.size());
  EXPECT_EQ(tts_calls.load(), static_cast<int>(parts.size()));
  EXPECT_TRUE(outcome.played_on_clock);
  const auto played = voice.played();
  for (std::size_t i = 1; i < played.size(); ++i)
    EXPECT_GE(played[i].played_at - played[i - 1].played_at,
              std::chrono::duration_cast<std::chrono::steady_clock::duration>(adpcm_play_time(played[i - 1].bytes.size())))
        << "part " << i << " waits for the one before";
}

}  // namespace
}  // namespace kh

namespace kh {
namespace {

TEST_F(AudioScenes, AnnouncementQueuePlaysItemsInTurnAndSkipsPartnerDialogue) {
  // The live simulator's status is stored here because queue dispatch reads the state rather than
  // a request with a forced connection.
  state->glint_state.set(refresh_device_status(*state, settings()));
  ASSERT_TRUE(state->glint_state.read()->connected) << state->glint_state.read()->last_error.value_or("");
  // The hub's own queue, with the player the hub installs at start-up.
  set_announcement_player(dispatch_tts_playback_item);
  for (const char* text : {"Approve the migration?", "Approve the deploy?"})
    ASSERT_TRUE(queue_announcement(*state, AnnouncementPlayback{"codex", text, "LOW", 1}));
  assistant_state(*state).tts_queue.set(nullptr);  // closing the queue plays what waits
  // The player is set without a state argument, so it is cleared here before any other test runs.
  set_announcement_player(nullptr);
  const auto played = voice.played();
  ASSERT_EQ(played.size(), 2u);
  EXPECT_GE(played[1].played_at - played[0].played_at,
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(adpcm_play_time(played[0].bytes.size())))
      << "a queued clip is waited for before the next announcement";

  // An interactive partner dialogue in progress drops the announcement without a sound.
  state->device_config.write([](DeviceConfigV1& c) { c.audio.partner_mode = "interactive"; });
  // The interactive partner mode and a LISTENING dialogue together are expected to drop the
  // announcement.
  state->glint_state.write([](GlintState& g) { g.partner_dialogue_state = "LISTENING"; });
  sim.clear_records();
  dispatch_tts_playback_item(*state, TtsPlaybackItem{"codex", "Approve?", "LOW", std::nullopt, false, false,
                                                     AnnouncementScene::confirm},
                             false);
  // Still only the two clips from the queue above, and no clock command since the records were
  // cleared.
  EXPECT_EQ(voice.played().size(), 2u);
  EXPECT_TRUE(sim.mcp_commands().empty());
}

}  // namespace
}  // namespace kh
