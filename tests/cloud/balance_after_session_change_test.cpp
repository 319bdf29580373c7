// A sign-out or sign-in made while a cloud service call waits for its reply is the user's latest
// word: the balance the reply reports belongs to a session that is gone.
#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "audio/toolkit.h"
#include "clock_voice/clock_audio_settings.h"
#include "cloud/session.h"
#include "cloud_services/realtime.h"
#include "cloud_services/remote_agent.h"
#include "cloud_services/studio_proxy.h"
#include "cloud_fixture.h"
#include "recorder/recorder_fixture.h"
#include "support/audio_tools.h"
#include "support/fake_cloud.h"
#include "support/served_json.h"

namespace kh {
namespace {

using nlohmann::json;

constexpr std::int64_t kReported = 4321;

// The simulated clock (minutes fetch their recording from it, speech is pushed to it) with the
// fake cloud as the account's cloud.
struct Rig : test::RecorderClock {
  test::FakeCloud cloud;

  Rig() {
    recorder.add_recorder_file({"talk.wav", build_wav(16000, test::sine_samples(200, 16000, 1)), 1});
    cloud.add_account("ann@example.com", "password123", "Ann", 10);
    state->characters.write([](CharacterStore& c) { c.active_avatar_id = "bmo"; });
    state->device_config.write([](DeviceConfigV1& config) {
      config.audio.sound_mode = "human";
      config.audio.voice_engine = "cloud";
    });
    state->settings.write([&](DesktopSettings& s) {
      s.cloud_base_url = cloud.base_url();
      s.asr_mode = "kalvory_cloud";
      s.tts_mode = "kalvory_cloud";
      s.cloud_fallback_to_local = false;
      s.ai_service = "kalvory";
    });
  }

  void sign_in() {
    const std::string token = cloud.sign_in_token("ann@example.com");
    state->settings.write([&](DesktopSettings& s) {
      s.cloud_api_token = token;
      s.cloud_user_email = "ann@example.com";
      s.cloud_user_name = "Ann";
      s.cloud_credits_balance = 10;
    });
  }
};

struct ServiceCall {
  const char* name;
  std::string method;
  std::string path;                                                  // the call this case holds
  std::vector<std::pair<std::string, test::ServedResponse>> before;  // "METHOD path" answered first
  test::ServedResponse reply;                                        // carries the balance
  std::function<void(Rig&)> call;
};

std::vector<ServiceCall> service_calls() {
  const json balance_reply{{"ok", true}, {"credits_remaining", kReported}};
  auto speech = test::sox_tone_wav(0.4, 16000, 440);
  test::ServedResponse spoken = test::body_reply(200, speech, {{"x-credits-remaining", std::to_string(kReported)}});
  spoken.content_type = "audio/wav";
  return {
      {"studio proxy", "GET", "/api/v1/cloud/voices", {}, test::json_reply(200, balance_reply),
       [](Rig& t) {
         CloudStudioRequest request;
         request.path = "/api/v1/cloud/voices";
         request.method = "GET";
         (void)cloud_studio_request(*t.state, request);
       }},
      {"remote agent", "POST", "/api/v1/remote-agent/run", {},
       test::json_reply(200, {{"ok", true}, {"text", "Done."}, {"credits_remaining", kReported}}),
       [](Rig& t) {
         RemoteAgentRequest request{"remote_intercom", "Dinner", {}, {}, {}, {}, {}};
         (void)run_cloud_remote_agent(*t.state, request, nullptr);
       }},
      {"realtime ticket", "POST", "/api/v1/realtime/session", {},
       test::json_reply(200, {{"ticket", "tk-1"}, {"credits_balance", kReported}}),
       [](Rig& t) { (void)create_realtime_session(*t.state); }},
      {"realtime agent", "POST", "/api/v1/realtime/agora/start", {},
       test::json_reply(200, {{"provider", "agora"}, {"credits_remaining", kReported}}),
       [](Rig& t) { (void)start_agora_rtc_agent(*t.state, "", std::nullopt); }},
      {"minutes", "POST", "/api/v1/cloud/chat",
       {{"POST /api/v1/cloud/asr", test::json_reply(200, {{"text", "We ship on Friday."}})}},
       test::json_reply(200, {{"reply", "## Summary\nShip."}, {"credits_remaining", kReported}}),
       [](Rig& t) {
         (void)t.call("recorder_transcribe_and_summarize", {{"fileName", "talk.wav"}, {"useCloudLlm", true}});
       }},
      {"speech on the clock", "POST", "/api/v1/cloud/tts", {}, spoken,
       [](Rig& t) { (void)speak_text_on_clock(*t.state, "Tea is ready"); }},
      {"copilot push-to-talk", "POST", "/api/v1/cloud/asr", {},
       test::json_reply(200, {{"text", "What is next?"}, {"credits_remaining", kReported}}),
       [speech](Rig& t) {
         (void)t.call("assistant_voice_ptt_turn_cmd",
                      {{"wavBytes", std::vector<std::uint8_t>(speech.begin(), speech.end())}, {"speakReply", false}});
       }},
  };
}

void script(test::FakeCloud& cloud, const ServiceCall& c) {
  for (const auto& [route, response] : c.before) {
    const auto space = route.find(' ');
    cloud.fault(route.substr(0, space), route.substr(space + 1), response, 1);
  }
  cloud.fault(c.method, c.path, c.reply, 1);
}

// Runs the call signed in as Ann, holds its request at the cloud while `meanwhile` changes the
// session, then lets the reply (with its balance) through and waits for the call to end.
void across_a_session_change(Rig& rig, const ServiceCall& c, std::size_t held_so_far,
                             const std::function<void()>& meanwhile) {
  rig.sign_in();
  script(rig.cloud, c);
  rig.cloud.hold(c.method, c.path);
  struct ReleaseFirst {  // a failed assertion must not leave the call held while it is awaited
    test::FakeCloud& cloud;
    ~ReleaseFirst() { cloud.release_all(); }
  } release_first{rig.cloud};
  auto call = std::async(std::launch::async, [&] { c.call(rig); });
  ASSERT_TRUE(rig.cloud.wait_for_requests(c.method, c.path, held_so_far, std::chrono::seconds(60)));
  meanwhile();
  rig.cloud.release_all();
  call.get();
}

TEST(BalanceAfterSessionChange, ReplyArrivingAfterSignOutOrSignInStoresNothing) {
  for (const auto& c : service_calls()) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.cloud.add_account("bob@example.com", "password456", "Bob", 77);
    // Undisturbed, the reply's balance is stored: the call does read the balance it reports.
    rig.sign_in();
    script(rig.cloud, c);
    c.call(rig);
    ASSERT_EQ(rig.settings().cloud_credits_balance, kReported);

    across_a_session_change(rig, c, 2, [&] { ASSERT_TRUE(cloud_logout(*rig.state)); });
    test::expect_signed_out(rig.settings(), rig.home, rig.events);

    // Ann's balance must not land on the account signed in meanwhile either.
    across_a_session_change(rig, c, 3, [&] {
      auto signed_in = cloud_login_email(*rig.state, "bob@example.com", "password456");
      ASSERT_TRUE(signed_in) << signed_in.error();
    });
    EXPECT_EQ(rig.settings().cloud_user_email, "bob@example.com");
    EXPECT_EQ(rig.settings().cloud_credits_balance, 77);
    EXPECT_EQ(json::parse(rig.home.read(".kalvory/desktop_config.json"))["cloud_credits_balance"], 77);
    EXPECT_EQ(rig.events.payloads("glint://settings").back()["cloud_credits_balance"], 77);
  }
}

}  // namespace
}  // namespace kh
