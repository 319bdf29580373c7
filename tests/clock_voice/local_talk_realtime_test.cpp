/*
 * Runs local-talk turns end to end through the OpenAI Realtime service. A simulated clock on USB
 * supplies the recording, a fake OpenAI server replays scripted Realtime events, and the answer is
 * pushed back to the clock. The turn reads its key from the system credential store, so the test
 * first starts a private keyring under a fresh home. It then runs three turns: sequence 5 with no
 * key stored, 6 with a full scripted answer, and 7 against a service that sends nothing.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "state/app_state.h"
#include "chat/intercom_key.h"
#include "conversation/local_talk_host.h"
#include "conversation/local_talk_turn.h"
#include "core/builtin_characters.h"
#include "link/base64.h"
#include "support/audio_tools.h"
#include "support/fake_openai.h"
#include "support/keyring.h"
#include "support/link_fixtures.h"
#include "support/sim_clock.h"
#include "support/sim_clock_voice.h"
#include "support/temp_home.h"
#include "support/ws_client.h"

namespace kh {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Each scripted Realtime event is handed to the fake server as serialised JSON text.
std::string event(Json e) { return e.dump(); }

// With "openai" as the AI service a local-talk turn is one exchange with the Realtime service: no
// recognition, chat or synthesis of its own. The credential store holds the key, and a process can
// reach only the first private keyring it starts: this is the only test here that starts one.
TEST(LocalTalkRealtime, OneExchangeAnswersTheTurnWithinItsBudget) {
  test::TempHome home;
  std::string runtime = (home.path() / "run").string();
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  test::PrivateKeyring keyring(runtime);
  ASSERT_TRUE(keyring.running()) << "no Secret Service for this test: " << keyring.failure();

  test::ScratchDir scratch;
  test::SimClock sim;
  test::SimClockVoice voice{sim};
  test::FakeOpenAi openai;
  auto state = std::make_shared<AppState>();
  state->link = test::loopback_link_state(scratch.path());
  DesktopSettings settings = test::usb_sim_clock_settings(sim);
  settings.ai_service = "openai";
  settings.cloud_base_url = test::refusing_url();
  state->settings.set(settings);
  const std::string clock_key = "AA:BB:CC:DD:EE:01";
  const ClockIntercomLink usb{sim.pty_path(), std::nullopt};
  LocalTalkEndpoints endpoints;
  endpoints.chat = ChatEndpoints{openai.base_url()};
  endpoints.realtime_url = openai.realtime_url();

  const std::string recording = test::pcm_bytes(test::sine_samples(300, 16000, 0.1, 1000.0));
  // Readies the simulated clock for the turn with the given sequence, using the same sine-wave
  // recording every time.
  auto clock_waits = [&](std::uint64_t seq) {
    test::parley_waits_for_answer(voice, sim, *state, clock_key, seq, recording);
  };

  // Without a stored key the turn ends before any connection, and the clock is told "not ready".
  clock_waits(5);
  // The missing key is reported before any connection, so no Realtime upgrade is recorded.
  auto no_key = run_local_talk_turn_at(*state, settings, clock_key, usb, 5, endpoints);
  EXPECT_EQ(no_key ? "" : no_key.error(), "OpenAI key unavailable in system credential store");
  EXPECT_TRUE(openai.realtime_upgrades().empty());
  // The host state follows the stored key: model_unavailable without it, and ready once it is
  // saved.
  EXPECT_EQ(decide_local_talk_host_state(*state, settings), "model_unavailable");
  ASSERT_TRUE(save_intercom_openai_key("sk-intercom"));
  EXPECT_EQ(decide_local_talk_host_state(*state, settings), "ready");

  openai.set_realtime_events({
      event({{"type", "conversation.item.input_audio_transcription.completed"}, {"transcript", "what time is it"}}),
      event({{"type", "response.output_audio.delta"}, {"delta", base64_encode(std::string(4800, '\x10'))}}),
      event({{"type", "response.output_audio_transcript.done"}, {"transcript", "Nine."}}),
      event({{"type", "response.done"}, {"response", {{"status", "completed"}}}}),
  });
  clock_waits(6);
  auto answered = run_local_talk_turn_at(*state, settings, clock_key, usb, 6, endpoints);
  ASSERT_TRUE(answered) << answered.error();
  auto played = voice.played();
  ASSERT_EQ(played.size(), 1u);
  EXPECT_EQ(played[0].seq, 6u);
  EXPECT_EQ(played[0].bytes.size(), 4u + 800u) << "2400 samples at 24 kHz, 1600 at 16 kHz";
  auto upgrades = openai.realtime_upgrades_at_least(1);
  ASSERT_EQ(upgrades.size(), 1u);
  // The saved key authorises the Realtime upgrade as a bearer token.
  EXPECT_EQ(upgrades[0].headers["authorization"], "Bearer sk-intercom");
  const auto sent = openai.realtime_messages();
  ASSERT_FALSE(sent.empty());
  // The first message sent configures the session, and its instructions must open with the default
  // character's nickname.
  const std::string instructions = sent[0]["session"]["instructions"];
  const CharacterProfile character = default_character_profile();
  EXPECT_EQ(instructions.rfind("You are " + character.nickname + ". Reply briefly in the user's language. ", 0), 0u)
      << instructions;
  EXPECT_TRUE(openai.chat_requests().empty()) << "no chat of its own";
  auto memory = state->local_talk.memory.read();
  ASSERT_TRUE(memory);
  // The exchange is remembered under the clock, character and service as one pair of user
  // transcript and reply transcript.
  EXPECT_EQ(memory->key, clock_key + "/" + character.id + "/openai");
  EXPECT_EQ(memory->pairs, (std::vector<std::pair<std::string, std::string>>{{"what time is it", "Nine."}}));

  // A service that takes the audio and never answers: the turn ends when its budget is spent.
  openai.set_realtime_events({});
  endpoints.realtime_budget = 500ms;
  clock_waits(7);
  const auto began = std::chrono::steady_clock::now();
  auto silent = run_local_talk_turn_at(*state, settings, clock_key, usb, 7, endpoints);
  EXPECT_EQ(silent ? "" : silent.error(), "OpenAI Realtime timed out");
  // The elapsed time must reach the budget, showing the turn waited it out. No new clip is played,
  // and the remembered pair from turn 6 is kept.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 500ms);
  EXPECT_EQ(voice.played().size(), 1u);
  EXPECT_EQ(state->local_talk.memory.read()->pairs.size(), 1u) << "a failed turn leaves the memory";
}

}  // namespace
}  // namespace kh
