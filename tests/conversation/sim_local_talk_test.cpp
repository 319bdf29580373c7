#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "state/app_state.h"
#include "state/shared_stores.h"
#include "audio/toolkit.h"
#include "conversation/local_talk_tick.h"
#include "conversation/local_talk_turn.h"
#include "core/character_store.h"
#include "device_ops/status_fold.h"
#include "support/audio_tools.h"
#include "support/http_server.h"
#include "support/link_fixtures.h"
#include "support/sim_clock.h"
#include "support/sim_clock_local_talk.h"
#include "support/sim_clock_status.h"
#include "support/sim_clock_voice.h"
#include "support/sim_parley.h"
#include "support/temp_home.h"
#include "support/ws_client.h"

namespace kh {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// The parley clock as clock-sim runs it (1.0.7 on USB), seen by the tick through its own INFO.
class SimLocalTalk : public ::testing::Test {
 protected:
  test::TempHome home;
  test::ScratchDir scratch;
  test::SimClock sim;
  test::SimClockModel model{sim};
  test::SimParley parley{sim};
  test::SimClockVoice voice{sim};
  test::SimClockLocalTalk talk{sim, model, voice};
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  SteadyTime t0 = std::chrono::steady_clock::now();

  void SetUp() override {
    std::filesystem::create_directories(home.data_dir());
    ASSERT_FALSE(test::apply_sim_scenario(model, "parley-talk"));
    state->link = test::loopback_link_state(scratch.path());
    DesktopSettings settings = test::usb_sim_clock_settings(sim);
    settings.cloud_base_url = test::refusing_url();
    state->settings.set(settings);
    auto store = default_character_store("en");
    store.active_avatar_id = "bmo";
    state->characters.set(store);
  }

  // A tick whose snapshot is what the clock's INFO says now.
  TickContext tick() {
    TickContext t;
    t.settings = settings_snapshot(*state);
    t.snapshot.connected = true;
    t.snapshot.via = "usb+http";
    t.snapshot.usb_port = sim.pty_path();
    apply_info_record(t.snapshot, model.info_object());
    return t;
  }
};

TEST_F(SimLocalTalk, InfoCarriesWhatTheTickTold) {
  talk.show_role("geek");
  auto first = tick();
  EXPECT_EQ(first.snapshot.fw_version, "1.0.7");
  EXPECT_EQ(first.snapshot.local_talk_seq, 0u);
  sync_local_talk_host(*state, first);
  ASSERT_TRUE(parley.paired_key()) << "paired over USB";
  push_local_talk_role(*state, first, t0);

  auto seen = tick();
  EXPECT_EQ(seen.snapshot.local_talk_host_state, "ready");
  EXPECT_EQ(seen.snapshot.local_talk_role, "secretary");
  EXPECT_EQ(talk.state().role, "secretary");
  EXPECT_EQ(model.status_object()["local_talk_host_state"], "ready") << "the agent state agrees";
}

TEST_F(SimLocalTalk, ARecordingIsPulledAndItsFailedTurnFinished) {
  std::string tone = test::sim_local_talk_tone();
  std::uint64_t seq = talk.start_recording(tone);
  auto t = tick();
  EXPECT_EQ(t.snapshot.local_talk_seq, seq);
  state->glint_state.set(t.snapshot);
  serve_local_talk_turn(*state, t, start_local_talk_turn);

  // Recognition has no cloud to reach, so the clock hears that the turn failed.
  auto until = std::chrono::steady_clock::now() + 20s;
  while (talk.state().finishes.empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  auto finished = talk.state();
  ASSERT_EQ(finished.finishes.size(), 1u);
  EXPECT_EQ(finished.finishes[0], (Json{{"action", "local_talk_finish"}, {"ok", false}, {"seq", seq}}));
  EXPECT_FALSE(voice.pulls().empty());
  EXPECT_EQ(finished.seq, 0u);
  EXPECT_EQ(tick().snapshot.local_talk_seq, 0u) << "the clock no longer waits";
}

// A clock that asks for its turns over the encrypted LAN channel (paired over USB, then seen only
// at its Wi-Fi address): the host state is reported there under the pairing the tick used, and
// the turn pulls the recording and answers over the same channel.
TEST_F(SimLocalTalk, TurnsOverTheLanChannel) {
  talk.serve_channel(parley.channel());
  // The vendor cloud: recognition, a chat the test may hold back, and speech.
  std::promise<void> release_chat;
  std::shared_future<void> chat_released = release_chat.get_future().share();
  std::atomic<bool> hold_chat{false};
  std::atomic<int> chats{0};
  const std::string spoken = build_wav(16000, test::sine_samples(440, 16000, 0.3));
  test::HttpServer cloud{[&](const test::ServedRequest& r) -> test::ServedResponse {
    if (r.target == "/api/v1/cloud/asr") return {200, "application/json", R"({"ok":true,"text":"what time is it"})"};
    if (r.target == "/api/v1/cloud/tts") return {200, "audio/wav", spoken};
    if (r.target != "/api/v1/cloud/chat") return {404, "application/json", "{}"};
    ++chats;
    if (hold_chat) chat_released.wait_for(30s);
    return {200, "application/json", R"({"reply":"It is nine."})"};
  }};
  state->settings.write([&](DesktopSettings& s) { s.cloud_base_url = cloud.base_url(); });
  // The windows of the tick are not under test: its clock stands still.
  const SteadyNow now = [this] { return t0; };

  auto paired = tick();
  sync_local_talk_host(*state, paired, now);
  ASSERT_TRUE(parley.paired_key()) << "paired over USB";
  // The clock joins the Wi-Fi: it reports its own address (127.0.0.1 and its port, here).
  model.update([](test::SimClockStatus& s) {
    s.wifi_ssid = "home";
    s.wifi_ip.clear();
  });
  const std::string challenge = parley.channel().challenge();
  auto lan_tick = [&](const std::string& lan_challenge) {
    auto t = tick();
    t.snapshot.via = "http";  // no local talk over USB
    t.snapshot.local_talk_lan_ready = true;
    t.snapshot.local_talk_lan_ws = false;
    t.snapshot.local_talk_lan_challenge = lan_challenge;
    return t;
  };
  auto channel_commands = [&](const std::string& action) {
    std::vector<Json> out;
    for (const auto& c : parley.channel().commands())
      if (c.value("action", "") == action) out.push_back(c);
    return out;
  };

  // The report goes over the channel, keyed by the Wi-Fi address and the challenge.
  auto reported = lan_tick(challenge);
  const std::string address = reported.snapshot.wifi_ip;
  sync_local_talk_host(*state, reported, now);
  EXPECT_EQ(reported.snapshot.local_talk_host_state, "ready");
  EXPECT_EQ(channel_commands("local_talk_host"), (std::vector<Json>{{{"action", "local_talk_host"}, {"state", "ready"}}}));
  auto report = state->local_talk.lan_report.read_or(std::nullopt);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->link_key, address + "|" + challenge);
  auto pairing = state->lan_pairing.read_or(std::nullopt);
  ASSERT_TRUE(pairing);
  EXPECT_EQ(pairing->wifi_ip, address);
  EXPECT_EQ(pairing->challenge, challenge);
  EXPECT_FALSE(state->local_talk.usb_report.read_or(std::nullopt)) << "USB is not usable";
  auto again = lan_tick(challenge);
  sync_local_talk_host(*state, again, now);
  EXPECT_EQ(channel_commands("local_talk_host").size(), 1u) << "the same pairing within 3 s";

  // The clock takes a new challenge: a new link key, reported at once, and the pairing follows it.
  const std::string renewed = "fedcba9876543210fedcba9876543210";
  parley.channel().set_challenge(renewed);
  auto renewed_tick = lan_tick(renewed);
  sync_local_talk_host(*state, renewed_tick, now);
  EXPECT_EQ(channel_commands("local_talk_host").size(), 2u);
  EXPECT_EQ(state->local_talk.lan_report.read_or(std::nullopt)->link_key, address + "|" + renewed);
  pairing = state->lan_pairing.read_or(std::nullopt);
  ASSERT_TRUE(pairing);
  EXPECT_EQ(pairing->challenge, renewed);

  // A report whose answer does not authenticate forgets the pairing.
  parley.channel().set_challenge(challenge);
  parley.channel().set_fault(test::LanReplyFault::tampered_tag);
  auto failing = lan_tick(challenge);
  sync_local_talk_host(*state, failing, now);
  EXPECT_EQ(channel_commands("local_talk_host").size(), 3u);
  EXPECT_FALSE(state->lan_pairing.read_or(std::nullopt));
  parley.channel().set_fault(test::LanReplyFault::none);

  // A turn the clock asked for over the LAN, started by the tick.
  const std::string tone = test::sim_local_talk_tone();
  std::uint64_t seq = talk.start_recording(tone);
  auto turn = lan_tick(challenge);
  turn.snapshot.local_talk_seq = seq;
  turn.snapshot.local_talk_turn_transport = "lan";
  state->glint_state.set(turn.snapshot);
  serve_local_talk_turn(*state, turn, start_local_talk_turn);
  auto until = std::chrono::steady_clock::now() + 30s;
  while (voice.played().empty() && talk.state().finishes.empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  auto played = voice.played();
  ASSERT_EQ(played.size(), 1u) << "finishes: " << talk.state().finishes.size();
  EXPECT_EQ(played[0].via, "lan-channel");
  EXPECT_EQ(played[0].seq, seq);
  auto pulls = channel_commands("local_talk_pull");
  ASSERT_EQ(pulls.size(), (tone.size() + 959) / 960);
  for (std::size_t i = 0; i < pulls.size(); ++i) {
    EXPECT_EQ(pulls[i], (Json{{"action", "local_talk_pull"}, {"max_bytes", 960}, {"offset", i * 960}, {"seq", seq}}));
  }
  for (const auto& record : sim.mcp_commands()) EXPECT_NE(record.command.value("action", ""), "local_talk_pull");
  EXPECT_TRUE(talk.state().finishes.empty());

  // The clock starts a newer recording while a turn waits for its chat: that turn sends nothing
  // more, neither a reply nor a finish.
  hold_chat = true;
  std::uint64_t overtaken = talk.start_recording(tone);
  turn.snapshot.local_talk_seq = overtaken;
  state->glint_state.set(turn.snapshot);
  const ClockIntercomLink lan{std::nullopt, *clock_lan_target(turn.snapshot, true)};
  auto task = std::async(std::launch::async, [&] {
    run_local_talk_task(*state, settings_snapshot(*state), turn.snapshot.device_mac, lan, overtaken);
  });
  until = std::chrono::steady_clock::now() + 30s;
  while (chats < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(chats, 2);
  turn.snapshot.local_talk_seq = talk.start_recording(tone);
  state->glint_state.set(turn.snapshot);
  const std::size_t sent_before = parley.channel().commands().size();
  release_chat.set_value();
  task.get();
  EXPECT_EQ(parley.channel().commands().size(), sent_before) << parley.channel().commands().back().dump();
  EXPECT_EQ(voice.clips().size(), 1u);
  EXPECT_TRUE(talk.state().finishes.empty());
}

}  // namespace
}  // namespace kh
