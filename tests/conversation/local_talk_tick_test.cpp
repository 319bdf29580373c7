#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>

#include "state/app_state.h"
#include "conversation/local_talk_tick.h"
#include "conversation/local_talk_turn.h"
#include "core/character_store.h"
#include "link/clock_lan_key.h"
#include "support/http_server.h"
#include "support/link_fixtures.h"
#include "support/sim_clock.h"
#include "support/sim_parley.h"
#include "support/temp_home.h"

namespace kh {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// A parley clock on a pseudo-terminal, seen by the tick on USB, and a hub in its own HOME.
class LocalTalkTick : public ::testing::Test {
 protected:
  test::TempHome home;
  test::ScratchDir scratch;
  test::SimClock sim;
  test::SimParley parley{sim};
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  SteadyTime t0 = std::chrono::steady_clock::now();
  // A clock that stands still at `at`.
  static SteadyNow frozen(SteadyTime at) {
    return [at] { return at; };
  }

  void SetUp() override {
    std::filesystem::create_directories(home.data_dir());  // the hub makes it at start
    state->link = test::loopback_link_state(scratch.path());
    state->settings.set(test::usb_sim_clock_settings(sim));
  }

  TickContext tick(const std::string& version = "1.0.7") {
    TickContext t;
    t.settings = settings_snapshot(*state);
    GlintState& s = t.snapshot;
    s.connected = true;
    s.via = "usb+http";
    s.usb_port = sim.pty_path();
    s.fw_variant = "parley-clock";
    s.fw_version = version;
    s.device_mac = "aa:bb:cc:dd:ee:0f";
    return t;
  }

  std::vector<Json> commands(const std::string& action) const {
    std::vector<Json> out;
    for (const auto& record : sim.mcp_commands()) {
      if (record.command.value("action", "") == action) out.push_back(record.command);
    }
    return out;
  }
  std::size_t key_frames() const {
    std::size_t n = 0;
    for (const auto& p : parley.provisioned()) n += p.kind == "LOCAL_INTERCOM_KEY";
    return n;
  }
};

TEST_F(LocalTalkTick, PairsAUsbClockOncePerWindowWithTheMacInCapitals) {
  auto first = tick();
  sync_local_talk_host(*state, first, frozen(t0));
  ASSERT_EQ(key_frames(), 1u);
  auto sent = parley.provisioned().front().payload;
  EXPECT_EQ(sent["device_mac"], "AA:BB:CC:DD:EE:0F");
  auto stored = read_clock_lan_key("aa:bb:cc:dd:ee:0f");
  ASSERT_TRUE(stored);
  EXPECT_EQ(sent["key"], *stored);
  EXPECT_EQ(parley.paired_key(), *stored);
  EXPECT_TRUE(first.snapshot.local_talk_lan_ready) << "the same tick treats the LAN as paired";
  // No private Wi-Fi address: the USB report alone decides what is shown.
  EXPECT_EQ(first.snapshot.local_talk_host_state, "ready");
  EXPECT_EQ(commands("local_talk_host"), (std::vector<Json>{{{"action", "local_talk_host"}, {"state", "ready"}}}));

  // The clock does not confirm the pairing: asked again only once 30 s have passed.
  for (auto at : {t0 + 1s, t0 + 29s}) {
    auto again = tick();
    sync_local_talk_host(*state, again, frozen(at));
  }
  EXPECT_EQ(key_frames(), 1u);
  auto later = tick();
  sync_local_talk_host(*state, later, frozen(t0 + 30s));
  EXPECT_EQ(key_frames(), 2u);

  // A paired clock with its key file in place is left alone.
  auto paired = tick();
  paired.snapshot.local_talk_lan_ready = true;
  sync_local_talk_host(*state, paired, frozen(t0 + 120s));
  EXPECT_EQ(key_frames(), 2u);
}

TEST_F(LocalTalkTick, OlderFirmwareAndBadMacsGetNoKey) {
  auto old = tick("1.0.5");
  sync_local_talk_host(*state, old, frozen(t0));
  EXPECT_EQ(key_frames(), 0u);
  EXPECT_EQ(commands("local_talk_host").size(), 1u) << "1.0.5 still gets the USB report";

  auto bad = tick();
  bad.snapshot.device_mac = "AABBCCDDEE0F";
  sync_local_talk_host(*state, bad, frozen(t0 + 10s));
  EXPECT_EQ(key_frames(), 0u);
  // The refused attempt was recorded: no retry inside the window.
  sync_local_talk_host(*state, bad, frozen(t0 + 20s));
  EXPECT_EQ(key_frames(), 0u);
  EXPECT_TRUE(sim.serial_frames().size() > 0);
}

TEST_F(LocalTalkTick, ReportsAtMostEveryThreeWholeSecondsPerLinkKey) {
  state->local_talk.lan_key_provisioning.mark_broken();  // pairing is not under test here
  auto report = [&](SteadyTime at, const std::string& service, const std::string& token = "tok") {
    auto t = tick();
    t.settings.ai_service = service;
    t.settings.cloud_api_token = token;
    sync_local_talk_host(*state, t, frozen(at));
    return t.snapshot.local_talk_host_state;
  };
  EXPECT_EQ(report(t0, "kalvory"), "ready");
  EXPECT_EQ(report(t0 + 2900ms, "kalvory", "  "), "") << "skipped: the clock's own value stays";
  EXPECT_EQ(commands("local_talk_host").size(), 1u);
  EXPECT_EQ(report(t0 + 3000ms, "kalvory", "  "), "model_unavailable");
  EXPECT_EQ(report(t0 + 6000ms, "Kalvory"), "model_unavailable");
  auto sent = commands("local_talk_host");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1]["state"], "model_unavailable");

  // A clock that rejects the report: recorded all the same, so not asked again at once.
  sim.on_mcp("local_talk_host", [](const Json&) { return Json{{"ok", false}}; });
  EXPECT_EQ(report(t0 + 9000ms, "kalvory"), "");
  EXPECT_EQ(report(t0 + 10000ms, "kalvory"), "");
  EXPECT_EQ(commands("local_talk_host").size(), 4u);
}

TEST_F(LocalTalkTick, WindowsRunFromTheEndOfEachExchange) {
  state->local_talk.lan_key_provisioning.mark_broken();  // pairing is not under test here
  // The injected clock moves only when the peers take their time: the clock needs 2 s to accept a
  // report and the local model server 9 s to list its models.
  auto elapsed = std::make_shared<std::atomic<long long>>(0);  // ms since t0
  const SteadyNow now = [this, elapsed] { return t0 + std::chrono::milliseconds(elapsed->load()); };
  sim.on_mcp("local_talk_host", [elapsed](const Json&) {
    *elapsed += 2000;
    return Json{{"ok", true}};
  });
  test::HttpServer ollama{[elapsed](const test::ServedRequest& r) -> test::ServedResponse {
    if (r.target != "/api/tags") return {404, "application/json", "{}"};
    *elapsed += 9000;
    return {200, "application/json", R"({"models":[{"name":"qwen-test","size":4683087332}]})"};
  }};
  auto report_at = [&](long long ms) {
    elapsed->store(ms);
    auto t = tick();
    t.settings.ai_service = "local";
    t.settings.ollama_base_url = ollama.base_url();
    t.settings.ollama_model = "qwen-test";
    sync_local_talk_host(*state, t, now);
    return t.snapshot.local_talk_host_state;
  };
  auto probes = [&] { return ollama.requests().size(); };

  // Probed from 0 to 9 s, reported from 9 s to 11 s.
  EXPECT_EQ(report_at(0), "ready");
  EXPECT_EQ(probes(), 1u);
  EXPECT_EQ(report_at(13900), "") << "2.9 s after the report's end";
  EXPECT_EQ(commands("local_talk_host").size(), 1u);
  // Reported again from 14 s to 16 s; the probe that ended at 9 s is still fresh.
  EXPECT_EQ(report_at(14000), "ready");
  EXPECT_EQ(probes(), 1u);
  EXPECT_EQ(report_at(18900), "") << "2.9 s after the second report's end";
  EXPECT_EQ(commands("local_talk_host").size(), 2u);
  // 10 s after the probe ended it is made again.
  EXPECT_EQ(report_at(19000), "ready");
  EXPECT_EQ(probes(), 2u);
  EXPECT_EQ(commands("local_talk_host").size(), 3u);
}

TEST_F(LocalTalkTick, NoUsableLinkShowsOff) {
  auto gone = tick();
  gone.snapshot.connected = false;
  gone.snapshot.local_talk_host_state = "ready";
  sync_local_talk_host(*state, gone, frozen(t0));
  EXPECT_EQ(gone.snapshot.local_talk_host_state, "off");
  EXPECT_TRUE(sim.mcp_commands().empty());
  EXPECT_EQ(state->local_talk.usb_report.read_or(std::nullopt), std::nullopt);
}

TEST_F(LocalTalkTick, RoleCommandFollowsTheFirmware) {
  state->characters.write([](CharacterStore& store) {
    store = default_character_store("en");
    store.active_avatar_id = "bmo";
    find_character_profile(store.profiles, "bmo")->nickname = "Line one\r\nand a very long second line that goes on and on";
  });
  auto t6 = tick("1.0.6");
  t6.snapshot.local_talk_role = "geek";
  push_local_talk_role(*state, t6, t0);
  auto sent = commands("local_talk_role");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (Json{{"action", "local_talk_role"}, {"role", "secretary"}}));

  auto t7 = tick("1.0.7");
  t7.snapshot.local_talk_role = "geek";
  push_local_talk_role(*state, t7, t0 + 1s);
  sent = commands("local_talk_role");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["display_name"], "Line one  and a very long second line that goes");
  EXPECT_EQ(sent[1]["display_name"].get<std::string>().size(), 47u);

  // The same role again within 3 s is held back; after that it is repeated.
  push_local_talk_role(*state, t7, t0 + 3900ms);
  EXPECT_EQ(commands("local_talk_role").size(), 2u);
  push_local_talk_role(*state, t7, t0 + 4s);
  EXPECT_EQ(commands("local_talk_role").size(), 3u);

  // A clock that already shows the role gets nothing.
  auto shown = tick("1.0.6");
  shown.snapshot.local_talk_role = "secretary";
  push_local_talk_role(*state, shown, t0 + 60s);
  EXPECT_EQ(commands("local_talk_role").size(), 3u);

  state->characters.write([](CharacterStore& store) { store.active_avatar_id = "custom"; });
  push_local_talk_role(*state, t7, t0 + 120s);
  EXPECT_EQ(commands("local_talk_role").size(), 3u) << "that role is never sent";
}

TEST_F(LocalTalkTick, TurnsStartOncePerSequenceAndOnlyWithALink) {
  // Every turn here fails before delivery, so the clock hears a finish for each turn started.
  auto finishes = [&](std::size_t n) {
    auto until = std::chrono::steady_clock::now() + 20s;
    while (commands("local_talk_finish").size() < n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    return commands("local_talk_finish");
  };
  auto at = [&](std::uint64_t seq, bool usable = true) {
    auto t = tick();
    t.snapshot.local_talk_seq = seq;
    if (!usable) t.snapshot.fw_version = "1.0.4";
    state->glint_state.set(t.snapshot);
    serve_local_talk_turn(*state, t, start_local_talk_turn);
  };
  at(5);
  at(5);
  auto first = finishes(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], (Json{{"action", "local_talk_finish"}, {"ok", false}, {"seq", 5}}));
  at(0);
  at(5);
  EXPECT_EQ(finishes(2).size(), 2u) << "5, 0, 5 is two turns";

  at(7, false);  // no link: not recorded
  at(7);
  auto third = finishes(3);
  ASSERT_EQ(third.size(), 3u);
  EXPECT_EQ(third[2]["seq"], 7);
  at(7);
  // "lan" with no LAN target starts nothing even though USB works.
  auto lan = tick();
  lan.snapshot.local_talk_seq = 9;
  lan.snapshot.local_talk_turn_transport = "lan";
  state->glint_state.set(lan.snapshot);
  serve_local_talk_turn(*state, lan, start_local_talk_turn);
  EXPECT_EQ(state->local_talk.turn_served.read_or(std::nullopt)->seq, 7u);
}

}  // namespace
}  // namespace kh
