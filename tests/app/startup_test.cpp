/*
 * Tests what load_app_state does to the data folder under a temporary HOME. It writes the settings
 * and device config when they are missing, makes the folder and its stores private, leaves damaged
 * stores untouched with defaults in memory, reads voice history all or nothing, and clears
 * temporaries left by a crash. Other tests check that test-only environment variables widen the
 * USB ping, brain probe and clock HTTP waits only for values within range, and that the clock HTTP
 * clients carry their timeouts and follow no redirects, shown against two local servers through
 * HubFixture.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "state/app_state.h"
#include "app/hub.h"
#include "copilot/clock_tools.h"
#include "copilot/voice_clip_flow.h"
#include "copilot/voice_inbox.h"
#include "core/character_store_file.h"
#include "recorder/notes_folder.h"
#include "state/shared_stores.h"
#include "core/settings_file.h"
#include "lan_realtime/lan_server_hooks.h"
#include "support/http_server.h"
#include "support/hub_fixture.h"
#include "support/temp_home.h"

namespace kh {
namespace {

namespace fs = std::filesystem;

std::string clip_json(int seq) {
  // Each record is the same JSON except for seq.
  return R"({"seq":)" + std::to_string(seq) +
         R"(,"timestamp_iso":"2024-05-01T10:00:00","wav_path":"/w.wav","sample_count":16000,"duration_ms":1000,)"
         R"("transcript":"hello","asr_engine":"macos","decision":"send","delivered":true})";
}

TEST(StartUp, EmptyDataFolderWritesSettingsAndDeviceConfig) {
  test::TempHome home;
  // load_app_state runs with an empty options object; the data folder lies under the temporary
  // HOME.
  auto state = load_app_state({});

  EXPECT_TRUE(fs::exists(home.data_dir() / "desktop_config.json"));
  // Stores that only hold defaults are not created at start.
  EXPECT_FALSE(fs::exists(home.data_dir() / "characters.json"));
  EXPECT_FALSE(fs::exists(home.data_dir() / "voice_history.json"));
  EXPECT_TRUE(fs::exists(home.data_dir() / "device_config.json"));
  // The fresh device configuration uses the avatar "deva".
  EXPECT_EQ(state->device_config.read()->persona.avatar_id, "deva");

  auto written = read_desktop_settings_text(home.read(".kalvory/desktop_config.json"));
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, settings_snapshot(*state));
  EXPECT_TRUE(state->voice_history.read()->empty());
  EXPECT_EQ(glint_state_snapshot(*state), GlintState{});
  EXPECT_FALSE(state->lan_realtime_status->read()->running);
}

// A data folder that some earlier writer left open to everyone is private after start.
TEST(StartUp, TheDataFolderIsMadePrivate) {
  test::TempHome home;
  home.write(".kalvory/voice_inbox.json", "{}");
  // This gives mode 755, so group and others can read and enter the folder.
  fs::permissions(home.data_dir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
  auto state = load_app_state({});
  // Only the owner bits are left after start.
  EXPECT_EQ(fs::status(home.data_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
}

// The stores of the data folder, written at start and by their features, are the user's alone
// even under a umask that keeps nothing private.
TEST(StartUp, TheStoresArePrivateWhateverTheUmask) {
  test::TempHome home;
  // A umask of 0 would leave new files open to everyone unless each writer sets the mode itself.
  test::ScopedUmask umask(0);
  auto state = load_app_state({});
  ASSERT_TRUE(write_character_store_file(default_character_store("en")));
  ASSERT_TRUE(save_voice_history(*state->voice_history.read()));
  ASSERT_TRUE(append_voice_inbox(1, "hello", ""));
  ASSERT_TRUE(set_clock_tool_enabled("set_volume", false));
  ASSERT_TRUE(save_recorder_pipeline_config({"", "", ""}));
  for (const char* file : {"desktop_config.json", "device_config.json", "characters.json", "voice_history.json",
                           "voice_inbox.json", "clock_tools.json", "recorder_pipeline.json"})
    EXPECT_TRUE(fs::exists(home.data_dir() / file)) << file;
  // The helper is expected to find no entry in the data folder that others can reach.
  EXPECT_EQ(test::entries_open_to_others(home.data_dir()), std::vector<std::string>{});
}

TEST(StartUp, DamagedStoresGiveDefaultsAndStayUntouched) {
  test::TempHome home;
  // The file is valid JSON only up to this point, so it fails to parse.
  const std::string broken_settings = "{\"language\": \"zh-TW\", ";  // cut off mid-object
  home.write(".kalvory/desktop_config.json", broken_settings);
  // A valid array followed by trailing text counts as broken as a whole.
  home.write(".kalvory/voice_history.json", "[" + clip_json(1) + "]trailing");
  auto state = load_app_state({});

  EXPECT_EQ(home.read(".kalvory/desktop_config.json"), broken_settings) << "an existing file is never rewritten";
  // Settings fall back to the normalized defaults, not to the language that could be read.
  EXPECT_EQ(settings_snapshot(*state), normalize_desktop_settings(default_desktop_settings()));
  EXPECT_TRUE(state->voice_history.read()->empty());
}

TEST(StartUp, VoiceHistoryIsReadAllOrNothing) {
  struct Case {
    std::string text;
    std::size_t expected;
  };
  std::string forty_five = "[";
  // The array holds forty-five records with seq running from 45 down to 1, newest first.
  for (int i = 0; i < 45; ++i) forty_five += (i ? "," : "") + clip_json(45 - i);
  forty_five += "]";
  std::string without_seq = clip_json(2);
  // This removes the 8 characters of "\"seq\":2," so the second record has no seq.
  without_seq.replace(without_seq.find("\"seq\":2,"), 8, "");
  std::string duplicated = clip_json(3);
  // A second seq key right after the opening brace gives one object with seq twice; any bad record
  // empties the whole history.
  duplicated.insert(1, "\"seq\":4,");
  const Case cases[] = {
      {"[" + clip_json(2) + "," + clip_json(1) + "]", 2},
      {forty_five, 45},  // no limit at start-up
      {"[]", 0},
      {clip_json(1), 0},  // an object, not an array
      {"[" + clip_json(2) + "," + without_seq + "]", 0},
      {"[" + duplicated + "]", 0},
      {"[" + clip_json(1) + "] x", 0},
      {"not json", 0},
  };
  for (const auto& c : cases) {
    test::TempHome home;
    home.write(".kalvory/voice_history.json", c.text);
    auto state = load_app_state({});
    EXPECT_EQ(state->voice_history.read()->size(), c.expected) << c.text.substr(0, 120);
  }
}

TEST(StartUp, LoadingTheStoresClearsTheTemporariesACrashLeft) {
  test::TempHome home;
  // Stale entries are temporaries of known stores: a dot, the store's file name, .tmp- and any
  // suffix.
  const std::vector<std::string> stale = {
      ".desktop_config.json.tmp-4242-0", ".desktop_config.json.tmp-Xq81Zt",  // the old and the new naming
      ".characters.json.tmp-4242-3", ".device_config.json.tmp-aB3dE9"};
  // These are kept: a temporary of a store not listed above, a name without the leading-dot
  // pattern, and a backup.
  const std::vector<std::string> kept = {".other.json.tmp-1", "notes.tmp-1", "characters.json.bak"};
  for (const auto& name : stale) home.write(fs::path(".kalvory") / name, "half");
  for (const auto& name : kept) home.write(fs::path(".kalvory") / name, "mine");
  (void)load_app_state({});
  for (const auto& name : stale) EXPECT_FALSE(fs::exists(home.data_dir() / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(home.data_dir() / name)) << name;
}

TEST(StartUp, HttpClientsCarryTheirTimeouts) {
  auto clients = build_clock_http_clients();
  // The proxied client waits 600 ms to connect and 1600 ms in all; the direct client gets 3 s and
  // 4 s and uses no proxy.
  EXPECT_EQ(clients.http_client.connect_timeout, std::chrono::milliseconds(600));
  EXPECT_EQ(clients.http_client.total_timeout, std::chrono::milliseconds(1600));
  EXPECT_TRUE(clients.http_client.use_proxy);
  ASSERT_TRUE(clients.direct_http_client);
  EXPECT_EQ(clients.direct_http_client->connect_timeout, std::chrono::seconds(3));
  EXPECT_EQ(clients.direct_http_client->total_timeout, std::chrono::seconds(4));
  EXPECT_FALSE(clients.direct_http_client->use_proxy);
  EXPECT_FALSE(clients.direct_http_client->follow_redirects);
  // A system account may run a service, never the clock: on loopback it is the user's own or root's.
  EXPECT_EQ(clients.http_client.loopback_owners, platform::LoopbackOwners::own_or_root);
  EXPECT_EQ(clients.direct_http_client->loopback_owners, platform::LoopbackOwners::own_or_root);
}

// Hubs that browser tests start against the simulated clock widen the USB PONG waits through the
// environment; the product keeps its short waits whatever else the variable holds.
TEST(StartUp, TheTestPingWaitOnlyWidensTheUsbWaits) {
  using std::chrono::milliseconds;
  struct Case {
    const char* value;  // nullptr: unset
    milliseconds open_port, new_port;
  };
  // A value counts only as plain decimal text from 220 to 10000 inclusive; 219 and 10001 keep the
  // defaults of 160 ms on an open port and 220 ms on a new one, and so do empty, suffixed, spaced,
  // negative and overflowing text.
  const Case cases[] = {
      {nullptr, milliseconds(160), milliseconds(220)}, {"1500", milliseconds(1500), milliseconds(1500)},
      {"220", milliseconds(220), milliseconds(220)},   {"219", milliseconds(160), milliseconds(220)},
      {"10000", milliseconds(10000), milliseconds(10000)}, {"10001", milliseconds(160), milliseconds(220)},
      {"", milliseconds(160), milliseconds(220)},      {"1500ms", milliseconds(160), milliseconds(220)},
      {" 1500", milliseconds(160), milliseconds(220)}, {"-1500", milliseconds(160), milliseconds(220)},
      {"99999999999999999999999", milliseconds(160), milliseconds(220)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    test::TempHome home;
    // A null value leaves the variable unset.
    test::ScopedEnv wait{kTestUsbPingWaitVariable, c.value};
    auto state = load_app_state({});
    EXPECT_EQ(state->link.usb.ping_open_port, c.open_port);
    EXPECT_EQ(state->link.usb.ping_new_port, c.new_port);
  }
}

// The same for the local brains' reachability probes, whose wait reaches the LAN status through
// the hub's own bridge.
TEST(StartUp, TheTestProbeWaitOnlyWidensTheBrainProbes) {
  using std::chrono::milliseconds;
  // The same range rule holds here: outside it, or with text that is not plain digits, the wait
  // stays at 220 ms.
  const std::pair<const char*, milliseconds> cases[] = {
      {nullptr, milliseconds(220)}, {"1500", milliseconds(1500)},  {"220", milliseconds(220)},
      {"219", milliseconds(220)},   {"10001", milliseconds(220)},  {"1500ms", milliseconds(220)},
      {"", milliseconds(220)},      {"-1500", milliseconds(220)},
  };
  for (const auto& [value, wait] : cases) {
    SCOPED_TRACE(value ? value : "unset");
    test::TempHome home;
    test::ScopedEnv env{kTestProbeWaitVariable, value};
    auto state = load_app_state({});
    EXPECT_EQ(state->local_brain_probe_wait, wait);
    // The LAN bridge built from the state carries the same wait.
    EXPECT_EQ(make_lan_clock_bridge(state).probe_wait, wait);
  }
}

// The same for every request to the clock's LAN API: a floor under its waits, none in the product.
TEST(StartUp, TheTestClockHttpWaitIsAFloorUnderTheClocksLanRequests) {
  using std::chrono::milliseconds;
  // Here the range starts at 1000, so 999 gives no floor, which is 0 ms.
  const std::pair<const char*, milliseconds> cases[] = {
      {nullptr, milliseconds(0)}, {"2000", milliseconds(2000)}, {"1000", milliseconds(1000)},
      {"999", milliseconds(0)},   {"10001", milliseconds(0)},   {"2000ms", milliseconds(0)},
      {"", milliseconds(0)},      {"-2000", milliseconds(0)},
  };
  for (const auto& [value, floor] : cases) {
    SCOPED_TRACE(value ? value : "unset");
    test::TempHome home;
    test::ScopedEnv env{kTestClockHttpWaitVariable, value};
    EXPECT_EQ(load_app_state({})->link.http_wait_floor, floor);
  }
}

// A clock address that redirects must not get the Wi-Fi password sent on to the target: the hub's
// own clients follow no redirects, and a 3xx is a failed request.
TEST(StartUp, TheHubsClockClientsFollowNoRedirects) {
  // The target answers 200, so a request that reached it would look like success.
  test::HttpServer target([](const test::ServedRequest&) { return test::ServedResponse{200, "application/json", "{}"}; });
  const std::string target_url = target.base_url();
  test::HttpServer clock([&](const test::ServedRequest& r) {
    // The clock answers every request with a 307 pointing at the same path on target.
    return test::ServedResponse{307, "text/plain", "", {{"Location", target_url + r.target}}};
  });
  // The settings put the hub on http transport at the redirecting clock.
  test::HubFixture hub({}, nlohmann::json{{"clock_url", clock.base_url()}, {"transport_mode", "http"}}.dump());

  auto answer = hub.call("save_clock_wifi_config",
                         R"({"wifiSsid":"home","wifiPass":"secret-pass","otaBaseUrl":"","reboot":false})");
  ASSERT_TRUE(answer) << answer.error();
  // The 307 counts as a failed request and is answered with 400.
  EXPECT_EQ(answer->status, 400) << answer->body;
  EXPECT_FALSE(clock.requests().empty());
  // target received nothing, so the password was never sent on to it.
  EXPECT_TRUE(target.requests().empty()) << "the redirect target got " << target.requests().front().body;
}

}  // namespace
}  // namespace kh
