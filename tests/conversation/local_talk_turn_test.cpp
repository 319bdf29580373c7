/*
 * Tests cover the gain applied to quiet recordings and full local talk turns run over USB. The
 * fixture puts a simulated clock with a voice channel on a pseudo-terminal and a loopback server
 * that stands in for the cloud's recognition, chat and speech. clock_waits loads a recording for a
 * sequence number. run_local_talk_turn then returns the turn's result or its error text.
 * run_local_talk_task instead tells the waiting clock the turn failed when the turn does not
 * succeed. A test can hold the chat answer back to let a newer recording overtake a turn in
 * flight.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "state/app_state.h"
#include "audio/toolkit.h"
#include "conversation/local_talk_turn.h"
#include "core/character_store.h"
#include "support/audio_tools.h"
#include "link/base64.h"
#include "support/http_server.h"
#include "support/link_fixtures.h"
#include "support/sim_clock.h"
#include "support/sim_clock_voice.h"
#include "support/temp_home.h"

namespace kh {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// The 44-byte header is skipped, and each byte pair is read as a little-endian 16-bit sample; a
// trailing odd byte is ignored. For example, bytes 0x10 0x27 give 0x2710, which is 10000.
std::vector<std::int16_t> wav_samples(const std::string& wav) {
  std::vector<std::int16_t> out;
  for (std::size_t i = 44; i + 1 < wav.size(); i += 2) {
    out.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(wav[i]) | (static_cast<std::uint8_t>(wav[i + 1]) << 8)));
  }
  return out;
}

// The cases fit a gain of min(12, 15000 / peak) that never lowers a sample. Peak 1000 gives ×12,
// peak 3000 gives ×5 (3000 becomes 15000), and peaks of 15999 and above are left unchanged.
// Silence and an empty buffer stay as they are.
TEST(LocalTalkGain, QuietRecordingsAreRaisedAtMostTwelvefold) {
  struct Case {
    std::vector<std::int16_t> in, out;
  } cases[] = {
      {{1000, -500}, {12000, -6000}},
      {{3000, -10}, {15000, -50}},
      {{-16000, 5}, {-16000, 5}},
      {{0, 0}, {0, 0}},
      {{-32768, 1}, {-32768, 1}},
      {{15999, 1}, {15999, 1}},
      {{1}, {12}},
      {{}, {}},
  };
  // c is a copy, so the gain applied in place changes only this case's input.
  for (auto c : cases) {
    apply_local_talk_gain(c.in);
    EXPECT_EQ(c.in, c.out);
  }
}

// A parley clock on USB holding a recording, the vendor cloud's speech and chat on loopback.
class LocalTalkTurn : public ::testing::Test {
 protected:
  test::TempHome home;
  test::ScratchDir scratch;
  test::SimClock sim;
  test::SimClockVoice voice{sim};
  // The server thread waits on the shared future while hold_chat is true. Setting the promise lets
  // the held chat answer go out.
  std::promise<void> release_chat;
  std::shared_future<void> chat_released = release_chat.get_future().share();
  bool hold_chat = false;
  // The reply's ** markers are removed before it is kept in the conversation memory.
  test::ServedResponse chat_answer{200, "application/json", R"({"reply":"It is **nine** o'clock."})"};
  std::string tts_wav = build_wav(16000, test::sine_samples(440, 16000, 0.3));
  // The vendor cloud: recognition, chat (which a test may hold back) and speech.
  test::HttpServer cloud{[this](const test::ServedRequest& r) -> test::ServedResponse {
    if (r.target == "/api/v1/cloud/asr") return {200, "application/json", R"({"ok":true,"text":"what time is it"})"};
    if (r.target == "/api/v1/cloud/tts") return {200, "audio/wav", tts_wav};
    if (r.target != "/api/v1/cloud/chat") return {404, "application/json", "{}"};
    if (hold_chat) chat_released.wait();
    return chat_answer;
  }};
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  DesktopSettings settings;

  void SetUp() override {
    state->link = test::loopback_link_state(scratch.path());
    settings = test::usb_sim_clock_settings(sim);
    settings.cloud_base_url = cloud.base_url();
    // Fallback to local is off, and this same settings object is passed to each turn directly as
    // well as stored in state.
    settings.cloud_fallback_to_local = false;
    settings.asr_locale = "en-US";
    state->settings.set(settings);
  }
  void clock_waits(std::uint64_t seq, const std::string& pcm) {
    test::parley_waits_for_answer(voice, sim, *state, "AA:BB:CC:DD:EE:01", seq, pcm);
  }
  // USB only, with no LAN target.
  ClockIntercomLink usb() const { return ClockIntercomLink{sim.pty_path(), std::nullopt}; }
  std::vector<Json> finishes() const {
    std::vector<Json> out;
    for (const auto& record : sim.mcp_commands()) {
      if (record.command.value("action", "") == "local_talk_finish") out.push_back(record.command);
    }
    return out;
  }
  // The first turn sends the bare transcript as the message. Later turns send a JSON-encoded
  // string holding the history plus the new transcript.
  std::vector<Json> chat_messages() const {
    std::vector<Json> out;
    for (const auto& r : cloud.requests()) {
      if (r.target == "/api/v1/cloud/chat") out.push_back(Json::parse(r.body)["message"]);
    }
    return out;
  }
};


TEST_F(LocalTalkTurn, AnswersOverUsbThenKeepsTheConversation) {
  // A quiet recording (peak 1000) is raised twelvefold before recognition.
  std::vector<std::int16_t> quiet = test::sine_samples(300, 16000, 0.1, 1000.0);
  clock_waits(5, test::pcm_bytes(quiet));
  auto turn = run_local_talk_turn(*state, settings, "AA:BB:CC:DD:EE:01", usb(), 5);
  ASSERT_TRUE(turn) << turn.error();

  auto replies = voice.played();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].seq, 5u);
  EXPECT_GT(replies[0].bytes.size(), 4u);
  // Pulls are the recording's bytes divided by 960, rounded up. For example, 3200 bytes gives
  // (3200 + 959) / 960 = 4 pulls.
  EXPECT_EQ(voice.pulls().size(), (quiet.size() * 2 + 959) / 960);
  EXPECT_TRUE(finishes().empty());

  std::string uploaded;
  for (const auto& r : cloud.requests()) {
    if (r.target != "/api/v1/cloud/asr") continue;
    uploaded = base64_decode(Json::parse(r.body)["audio_b64"].get<std::string>()).value_or("");
  }
  auto heard = wav_samples(uploaded);
  ASSERT_EQ(heard.size(), quiet.size());
  int peak = 0;
  for (auto v : heard) peak = std::max(peak, std::abs(int(v)));
  // The tolerance allows for a sampled sine that does not reach exactly 1000 before the ×12 gain.
  EXPECT_NEAR(peak, 12000, 12);

  auto first_chat = chat_messages();
  ASSERT_EQ(first_chat.size(), 1u);
  EXPECT_EQ(first_chat[0], "what time is it") << "no history: the bare transcript";

  clock_waits(6, test::pcm_bytes(quiet));
  auto second_turn = run_local_talk_turn(*state, settings, "AA:BB:CC:DD:EE:01", usb(), 6);
  ASSERT_TRUE(second_turn) << second_turn.error();
  // The assistant entry holds the reply with its markdown removed.
  auto second = chat_messages().at(1).get<std::string>();
  EXPECT_EQ(second, R"([{"content":"what time is it","role":"user"},{"content":"It is nine o'clock.","role":"assistant"},)"
                    R"({"content":"what time is it","role":"user"}])");
  auto memory = state->local_talk.memory.read();
  ASSERT_TRUE(memory);
  // Memory is keyed by MAC, character profile id and service.
  EXPECT_EQ(memory->key, "AA:BB:CC:DD:EE:01/" + default_character_profile().id + "/kalvory");
  EXPECT_EQ(memory->pairs.size(), 2u);

  // Four pairs are kept; a fifth drops the oldest.
  for (std::uint64_t seq = 7; seq <= 9; ++seq) {
    clock_waits(seq, test::pcm_bytes(test::sine_samples(300, 16000, 0.02, 1000.0)));
    auto later = run_local_talk_turn(*state, settings, "AA:BB:CC:DD:EE:01", usb(), seq);
    ASSERT_TRUE(later) << later.error();
  }
  EXPECT_EQ(state->local_talk.memory.read()->pairs.size(), 4u);
}

TEST_F(LocalTalkTurn, OvertakenBeforeDeliverySendsNothing) {
  clock_waits(5, test::pcm_bytes(test::sine_samples(300, 16000, 0.1)));
  hold_chat = true;
  auto task = std::async(std::launch::async, [&] { run_local_talk_task(*state, settings, "AA:BB:CC:DD:EE:01", usb(), 5); });
  auto until = std::chrono::steady_clock::now() + 30s;
  while (chat_messages().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(chat_messages().size(), 1u);
  // This newer recording makes turn 5 stale while its chat is held.
  clock_waits(6, test::pcm_bytes(test::sine_samples(300, 16000, 0.1)));  // a newer recording
  release_chat.set_value();
  // get() rethrows anything the task threw.
  task.get();
  EXPECT_TRUE(voice.clips().empty());
  EXPECT_TRUE(finishes().empty());
  EXPECT_TRUE(state->local_talk.memory.read()->pairs.empty());
}

TEST_F(LocalTalkTurn, ATurnThatThrowsStillTellsTheWaitingClock) {
  clock_waits(5, test::pcm_bytes(test::sine_samples(300, 16000, 0.1)));
  {
    // The temporary folder is gone: the recording cannot be written for recognition.
    test::ScopedEnv gone("TMPDIR", (home.path() / "no-such-folder").c_str());
    auto turn = run_local_talk_turn(*state, settings, "AA:BB:CC:DD:EE:01", usb(), 5);
    ASSERT_FALSE(turn);
    EXPECT_EQ(turn.error().rfind("Local talk turn failed: ", 0), 0u) << turn.error();
    // The task must not throw, and it reports the failure to the clock instead.
    EXPECT_NO_THROW(run_local_talk_task(*state, settings, "AA:BB:CC:DD:EE:01", usb(), 5));
  }
  auto finished = finishes();
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0], (Json{{"action", "local_talk_finish"}, {"ok", false}, {"seq", 5}}));
}

TEST_F(LocalTalkTurn, AFailedTurnTellsTheWaitingClock) {
  chat_answer = {402, "application/json", "{}"};
  clock_waits(5, test::pcm_bytes(test::sine_samples(300, 16000, 0.1)));
  auto turn = run_local_talk_turn(*state, settings, "AA:BB:CC:DD:EE:01", usb(), 5);
  // The cloud's HTTP status and reason become the turn's error text.
  EXPECT_EQ(turn ? "" : turn.error(), "Cloud chat HTTP 402 Payment Required");
  run_local_talk_task(*state, settings, "AA:BB:CC:DD:EE:01", usb(), 5);
  auto finished = finishes();
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0], (Json{{"action", "local_talk_finish"}, {"ok", false}, {"seq", 5}}));
  EXPECT_TRUE(voice.clips().empty());

  DesktopSettings unknown = settings;
  // Service names are matched exactly: "Kalvory" is refused, although "kalvory" appears in the
  // memory key.
  unknown.ai_service = "Kalvory";
  clock_waits(6, test::pcm_bytes(test::sine_samples(300, 16000, 0.1)));
  auto refused = run_local_talk_turn(*state, unknown, "AA:BB:CC:DD:EE:01", usb(), 6);
  EXPECT_EQ(refused ? "" : refused.error(), "Unknown AI service");

  // A port made only of whitespace counts as no USB port.
  auto no_port = run_local_talk_turn(*state, settings, "AA:BB:CC:DD:EE:01", ClockIntercomLink{" ", std::nullopt}, 6);
  EXPECT_EQ(no_port ? "" : no_port.error(), "Local talk requires a USB port and recording sequence");
}

}  // namespace
}  // namespace kh
