#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "state/app_state.h"
#include "state/shared_stores.h"
#include "conversation/local_talk_tick.h"
#include "conversation/local_talk_turn.h"
#include "core/character_store.h"
#include "device_ops/status_fold.h"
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

}  // namespace
}  // namespace kh
