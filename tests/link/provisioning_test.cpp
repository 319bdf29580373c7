/*
 * Exercises the hub's Wi-Fi and pairing-key provisioning of a Parley clock against a simulated
 * clock reachable on a pseudo-terminal and on loopback HTTP. Pure checks come first: the
 * credential byte-length rules and the settings object built for the clock. The Provisioning
 * fixture then wires an AppState to the simulator and publishes a snapshot that shows the clock on
 * USB. It drives provision_clock_wifi_usb, run_usb_provisioning and save_clock_wifi_config and
 * inspects the serial frames and HTTP requests the simulator recorded. The last suite runs
 * commands through the command table to check that arguments are decoded before any command body
 * runs.
 */
#include "link/provisioning.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "state/app_state.h"
#include "state/commands.h"
#include "support/link_fixtures.h"
#include "support/sim_clock.h"
#include "support/sim_parley.h"
#include "app/registry.h"

namespace kh {
namespace {

using Json = nlohmann::json;

// Lengths are counted in bytes. The SSID must be 1 to 32 bytes. The password must be empty, 8 to
// 63 bytes, or exactly 64 hex digits of either case. An embedded NUL in either field makes the
// pair invalid.
TEST(WifiCredentials, ByteLengthRules) {
  const std::string hex64(64, 'a');
  std::string not_hex64 = hex64;
  // One 'g' among 64 characters makes the string non-hex, so at 64 bytes it is neither a
  // passphrase nor a hex key.
  not_hex64[10] = 'g';
  std::string chinese20;
  // These are twenty three-byte sequences: only 20 characters but 60 bytes, so the SSID fails the
  // 32-byte limit.
  for (int i = 0; i < 20; ++i) chinese20 += "\xE7\xBD\x91";  // 60 bytes
  struct Case {
    std::string ssid;
    std::string password;
    bool valid;
  };
  const Case cases[] = {
      {"home", "", true},
      {"home", "12345678", true},
      {"home", std::string(63, 'p'), true},
      {"home", hex64, true},
      {"home", std::string(32, 'F') + std::string(32, '0'), true},
      {"home", not_hex64, false},
      {"home", "1234567", false},
      {"home", std::string(65, 'a'), false},
      {std::string(32, 's'), "", true},
      {std::string(33, 's'), "", false},
      {chinese20, "", false},
      {"", "12345678", false},
      {std::string("ho\0me", 5), "", false},
      {"home", std::string("1234\0" "5678", 9), false},
  };
  // The stream message prints the pair, so a failing row is named in the output.
  for (const auto& c : cases) EXPECT_EQ(wifi_credentials_valid(c.ssid, c.password), c.valid) << c.ssid << " / " << c.password;
}

// The SSID and OTA URL are trimmed and left out when blank. The password is kept byte for byte,
// spaces included. The reboot flag appears in each case. Keys come out sorted because
// nlohmann::json's default object is an ordered map.
TEST(WifiCredentials, SettingsObjectKeepsWhatWasGiven) {
  EXPECT_EQ(clock_wifi_settings("   ", "", "", true).dump(), R"({"reboot":true})");
  EXPECT_EQ(clock_wifi_settings("", "", " http://ota.example/fw ", false).dump(),
            R"({"ota_base_url":"http://ota.example/fw","reboot":false})");
  EXPECT_EQ(clock_wifi_settings(" home ", " pass word ", "", true).dump(),
            R"({"reboot":true,"wifi_pass":" pass word ","wifi_ssid":"home"})");
}


// A parley clock on a pseudo-terminal and loopback HTTP, and a hub whose snapshot shows it on USB.
class Provisioning : public ::testing::Test {
 protected:
  test::ScratchDir scratch;
  test::SimClock sim;
  // Layered on sim, it records what was provisioned and can be told how to answer each
  // provisioning kind.
  test::SimParley parley{sim};
  AppState state;

  // The snapshot names the simulator's terminal as usb_port, "usb+http" as via, and the
  // parley-clock variant. ArgumentsAndSnapshotAreCheckedFirst shows that changing any one of these
  // refuses provisioning.
  void SetUp() override {
    state.link = test::loopback_link_state(scratch.path());
    GlintState snapshot;
    snapshot.connected = true;
    snapshot.via = "usb+http";
    snapshot.usb_port = sim.pty_path();
    snapshot.fw_variant = "parley-clock";
    state.glint_state.set(snapshot);
    use_settings("usb", sim.pty_path());
  }
  // Replaces the settings as a whole. An empty clock_url falls back to the simulator's own HTTP
  // address.
  void use_settings(const std::string& mode, const std::string& port, const std::string& clock_url = "") {
    DesktopSettings settings;
    settings.clock_url = clock_url.empty() ? sim.http_url() : clock_url;
    settings.transport_mode = mode;
    settings.preferred_usb_port = port;
    state.settings.set(settings);
  }
  // Flattens success and failure into one string so a test can compare either with EXPECT_EQ.
  std::string provision_wifi(const std::string& ssid = "home", const std::string& password = "secret-pass") {
    auto answer = provision_clock_wifi_usb(state, ssid, password, sim.pty_path());
    return answer ? answer->dump() : answer.error();
  }
  // Matches frames by prefix, because action frames carry an encoded payload after the kind.
  bool sent_frame(const std::string& prefix) const {
    for (const auto& frame : sim.serial_frames())
      if (frame.rfind(prefix, 0) == 0) return true;
    return false;
  }
};

// A good run writes INFO, then the action frame, then REBOOT. The answer comes back once the clock
// acknowledges the settings, so the reboot frame may still be in flight when the checks start.
TEST_F(Provisioning, WifiAcceptedThenReboot) {
  EXPECT_EQ(provision_wifi("home net", "secret-pass"),
            R"({"ok":true,"via":"usb","detail":"Settings saved on the clock","data":{"ok":true}})");
  ASSERT_EQ(parley.provisioned().size(), 1u);
  EXPECT_EQ(parley.provisioned()[0].kind, "WIFI_CONFIG");
  // The payload holds only the SSID and password; the reboot goes out as a separate frame, not as
  // a field.
  EXPECT_EQ(parley.provisioned()[0].payload, (Json{{"wifi_ssid", "home net"}, {"wifi_pass", "secret-pass"}}));
  // The clock reads the reboot frame a moment after the hub has written it and moved on.
  auto frames = sim.serial_frames();
  // Polls up to 200 times at 10 ms, about two seconds, until REBOOT is the last frame seen.
  for (int i = 0; i < 200 && (frames.empty() || frames.back() != "@@HIL:REBOOT@@"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    frames = sim.serial_frames();
  }
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back(), "@@HIL:REBOOT@@") << "the reboot follows the acknowledgement";
  EXPECT_TRUE(sent_frame("@@HIL:INFO@@"));
  // The action frame is compared whole, which pins both the payload's encoding and its key order.
  EXPECT_TRUE(sent_frame("@@HIL:ACTION:WIFI_CONFIG:eyJ3aWZpX3Bhc3MiOiJzZWNyZXQtcGFzcyIsIndpZmlfc3NpZCI6ImhvbWUgbmV0In0=@@"));
}

// Records are cleared before each attempt, so the checks see only that attempt. The action frame
// is written each time, but without an acknowledgement no REBOOT follows. A refusal gives a
// different text from a malformed or missing reply.
TEST_F(Provisioning, RefusedOrUnacknowledgedSettingsAreNotFollowedByAReboot) {
  const std::pair<test::ProvisioningAnswer, std::string> cases[] = {
      {test::ProvisioningAnswer::refuse, "The clock rejected settings"},
      {test::ProvisioningAnswer::malformed, "The clock did not acknowledge settings"},
      {test::ProvisioningAnswer::silent, "The clock did not acknowledge settings"},
  };
  for (const auto& [answer, expected] : cases) {
    parley.answer("WIFI_CONFIG", answer);
    sim.clear_records();
    EXPECT_EQ(provision_wifi(), expected);
    EXPECT_TRUE(sent_frame("@@HIL:ACTION:WIFI_CONFIG:"));
    EXPECT_FALSE(sent_frame("@@HIL:REBOOT@@")) << expected;
  }
}

// The clock's INFO reply is checked before any ACTION frame is written. fw_variant must be
// parley-clock, and fw_version must be a strict semantic version at or above 1.0.2. So
// 1.0.3-beta.1 passes, while 1.0.2-rc.1 ranks below 1.0.2 as its pre-release and fails. A leading
// v, a number instead of text, a missing version, another variant or a non-object reply also fail.
TEST_F(Provisioning, FirmwareGateComesBeforeAnyWrite) {
  const std::pair<Json, bool> infos[] = {
      {{{"fw_variant", "parley-clock"}, {"fw_version", "1.0.2"}}, true},
      {{{"fw_variant", "parley-clock"}, {"fw_version", "1.1.0"}}, true},
      {{{"fw_variant", "parley-clock"}, {"fw_version", "1.0.3-beta.1"}}, true},
      {{{"fw_variant", "parley-clock"}, {"fw_version", "1.0.1"}}, false},
      {{{"fw_variant", "parley-clock"}, {"fw_version", "1.0.2-rc.1"}}, false},
      {{{"fw_variant", "parley-clock"}, {"fw_version", "v1.0.6"}}, false},
      {{{"fw_variant", "parley-clock"}, {"fw_version", 106}}, false},
      {{{"fw_variant", "parley-clock"}}, false},
      {{{"fw_variant", "task-lamp"}, {"fw_version", "2.0.0"}}, false},
      {Json::array({"parley-clock", "1.0.6"}), false},
  };
  for (const auto& [info, passes] : infos) {
    sim.set_info(info);
    sim.clear_records();
    EXPECT_EQ(provision_wifi(), passes ? R"({"ok":true,"via":"usb","detail":"Settings saved on the clock","data":{"ok":true}})"
                                       : "Update the connected Parley clock firmware and retry")
        << info.dump();
    // When the gate refuses, no ACTION frame reaches the clock.
    EXPECT_EQ(sent_frame("@@HIL:ACTION:"), passes) << info.dump();
  }
}

// The length checks run first. After them, the snapshot must show a connected clock via usb+http,
// on the requested port, with the parley-clock variant.
TEST_F(Provisioning, ArgumentsAndSnapshotAreCheckedFirst) {
  EXPECT_EQ(provision_wifi("home", "short"), "Invalid Wi-Fi name or password length");
  EXPECT_EQ(provision_wifi(std::string(33, 's'), ""), "Invalid Wi-Fi name or password length");

  // Applies one change to the published snapshot, provisions, then restores the snapshot so the
  // next case starts from the SetUp state.
  auto refused_for = [&](auto change) {
    GlintState snapshot = *state.glint_state.read();
    GlintState changed = snapshot;
    change(changed);
    state.glint_state.set(changed);
    std::string answer = provision_wifi();
    state.glint_state.set(snapshot);
    return answer;
  };
  const std::string refused = "Connect the Parley clock over USB and retry";
  EXPECT_EQ(refused_for([](GlintState& s) { s.connected = false; }), refused);
  EXPECT_EQ(refused_for([](GlintState& s) { s.via = "http"; }), refused);
  EXPECT_EQ(refused_for([](GlintState& s) { s.usb_port = "/dev/ttyACM9"; }), refused);
  EXPECT_EQ(refused_for([](GlintState& s) { s.fw_variant = "task-lamp"; }), refused);
  // An empty port gets the same refusal text as a mismatched snapshot.
  auto empty_port = provision_clock_wifi_usb(state, "home", "", "");
  EXPECT_EQ(empty_port ? "" : empty_port.error(), refused);
  // None of the refusals above wrote a frame to the clock.
  EXPECT_TRUE(sim.serial_frames().empty()) << "nothing reached the clock";
  // A snapshot cell marked broken is also read as no clock on USB.
  state.glint_state.mark_broken();
  EXPECT_EQ(provision_wifi(), refused);
}

// The request carries the port, the payload, the kind, a minimum firmware version and a reboot
// flag. With the flag false, no REBOOT frame is written.
TEST_F(Provisioning, PairingKeyWithoutRebootAndNoClock) {
  UsbProvisioningRequest request{sim.pty_path(), Json{{"device_mac", "AA:BB:CC:DD:EE:01"}, {"key", std::string(64, 'a')}},
                                 kLocalIntercomKeyKind, SemVer{1, 0, 6, ""}, false};
  auto paired = run_usb_provisioning(state, request);
  ASSERT_TRUE(paired) << paired.error();
  EXPECT_EQ(paired->detail, "Settings saved on the clock");
  EXPECT_EQ(parley.paired_key(), std::string(64, 'a'));
  EXPECT_FALSE(sent_frame("@@HIL:REBOOT@@"));

  // A port path that does not exist yields the link's own error, not the snapshot-mismatch text
  // that the Wi-Fi entry point gives.
  request.preferred_port = (scratch.path() / "ttyACM7").string();
  auto absent = run_usb_provisioning(state, request);
  EXPECT_EQ(absent ? "" : absent.error(), "no_active_usb_hil_device");
}

// save_clock_wifi_config picks its path from settings.transport_mode.
TEST_F(Provisioning, SaveWifiConfigFollowsTheTransportMode) {
  // Gives the legacy /api/config path a reply, which becomes the answer's data in the HTTP case
  // below.
  sim.on_http("POST", "/api/config", [](const test::ServedRequest&) {
    return test::ServedResponse{200, "application/json", R"({"ok":true,"stored":"legacy"})"};
  });
  auto save = [&](const std::string& ssid, const std::string& password, const std::string& ota) {
    auto answer = save_clock_wifi_config(state, ssid, password, ota, true);
    return answer ? answer->dump() : answer.error();
  };

  // In usb mode the settings go over serial as an MCP set_config command, with the SSID trimmed
  // and reboot included.
  EXPECT_EQ(save(" home ", "secret-pass", ""), R"({"ok":true,"via":"usb","detail":"USB B64_MCP OK","data":{"ok":true}})");
  EXPECT_EQ(sim.mcp_commands().back().command,
            (Json{{"action", "set_config"}, {"wifi_ssid", "home"}, {"wifi_pass", "secret-pass"}, {"reboot", true}}));

  use_settings("http", sim.pty_path());
  EXPECT_EQ(save("   ", "", "http://ota.example/fw"),
            R"({"ok":true,"via":"http","detail":"Wi-Fi 与 OTA Base URL 已通过 HTTP 写入并触发设备操作","data":{"ok":true,"stored":"legacy"}})");
  // The agent config path is posted before the legacy one. The legacy request's body carries the
  // OTA URL and reboot, with no blank Wi-Fi fields.
  auto requests = sim.http_requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[requests.size() - 2].target, "/api/v1/agent/config");
  EXPECT_EQ(requests.back().target, "/api/config");
  EXPECT_EQ(Json::parse(requests.back().body), (Json{{"ota_base_url", "http://ota.example/fw"}, {"reboot", true}}));

  // A clock on USB that stays silent: mode "auto" goes on to the LAN.
  sim.on_serial("MCP:set_config", [](const test::SimSerialRequest&) { return test::SimReply{}; });
  use_settings("auto", sim.pty_path());
  // The silent USB reply makes auto mode carry on over HTTP.
  EXPECT_EQ(Json::parse(save("home", "", "")).at("via"), "http");

  use_settings("usb", (scratch.path() / "ttyACM7").string());
  // usb mode with an absent port fails with the USB error.
  EXPECT_EQ(save("home", "", ""), "no_active_usb_hil_device");

  use_settings("http", "", "http://127.0.0.1:9");
  // With nothing answering at the clock URL, the error names the agent config path.
  EXPECT_EQ(save("home", "", ""), "HTTP /api/v1/agent/config failed");
}

}  // namespace
}  // namespace kh

namespace kh {
namespace {

// Each row decodes its arguments before its body runs, so type and key errors come back first. A
// missing or null usbPort is accepted; the body then refuses because a default AppState shows no
// clock on USB.
TEST(LinkCommandTable, ArgumentsAreReadBeforeTheBodyRuns) {
  auto table = build_command_table();
  AppState state;
  auto run = [&](const std::string& name, const Json& args) {
    // The second CommandPayload field marks a raw byte payload; false here means the JSON
    // arguments are decoded.
    auto answer = table->rows.at(name).run(state, name, CommandPayload{args, false});
    return answer ? answer->dump() : answer.error();
  };
  struct Case {
    const char* name;
    Json args;
    std::string answer;
  };
  const std::string connect_first = "Connect the Parley clock over USB and retry";
  const std::vector<Case> cases = {
      // "usbPort" is text or absent: without it the command asks for the clock on USB.
      {"provision_clock_wifi_usb", {{"wifiSsid", "home"}, {"wifiPass", ""}}, connect_first},
      {"provision_clock_wifi_usb", {{"wifiSsid", "home"}, {"wifiPass", ""}, {"usbPort", nullptr}}, connect_first},
      {"provision_clock_wifi_usb", {{"wifiPass", ""}}, "command provision_clock_wifi_usb missing required key wifiSsid"},
      {"provision_clock_wifi_usb", {{"wifiSsid", "home"}, {"wifiPass", ""}, {"usbPort", 3}},
       "invalid args `usbPort` for command `provision_clock_wifi_usb`: invalid type: integer `3`, expected a string"},
      {"save_clock_wifi_config", {{"wifiSsid", "home"}, {"wifiPass", ""}, {"otaBaseUrl", ""}, {"reboot", "yes"}},
       "invalid args `reboot` for command `save_clock_wifi_config`: invalid type: string \"yes\", expected a boolean"},
      {"save_clock_wifi_config", {{"wifiPass", ""}}, "command save_clock_wifi_config missing required key wifiSsid"},
      {"send_hil_sim_action", Json::object(), "command send_hil_sim_action missing required key action"},
      {"send_mcp_command", Json::object(), "command send_mcp_command missing required key payload"},
      {"send_mcp_command", Json::array(), "command send_mcp_command missing required key payload"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.name, c.args), c.answer) << c.name << " " << c.args.dump();
  // A raw byte payload is refused by send_mcp_command even when the JSON part is an object,
  // because the command needs a JSON payload key.
  auto raw = table->rows.at("send_mcp_command").run(state, "send_mcp_command", CommandPayload{Json::object(), true});
  EXPECT_EQ(raw ? "" : raw.error(),
            "invalid args `payload` for command `send_mcp_command`: expected a JSON object, got a raw byte payload");
}

}  // namespace
}  // namespace kh
