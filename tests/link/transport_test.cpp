/*
 * Tests how dispatch_mcp_command routes an MCP command to the simulated clock by transport mode.
 * usb uses only the serial link and http only the LAN, while automatic tries USB first and falls
 * back to HTTP without reporting the USB failure. The Dispatch fixture binds a loopback link state
 * to the simulator and counts MCP posts, so a test can prove that no LAN request was made. Other
 * cases cover mode parsing, the clock's own serial errors, the last Wi-Fi address, non-object
 * payloads, a broken serial cell and the settings-driven send_mcp_command.
 */
#include "link/transport.h"

#include <gtest/gtest.h>

#include "state/app_state.h"
#include "link/base64.h"
#include "link/link_commands.h"
#include "support/link_fixtures.h"
#include "support/sim_clock.h"

namespace kh {
namespace {

using test::SimReply;
using test::SimSerialRequest;

// This command is used throughout; its dump is the exact HTTP body and the source of the encoded
// text in USB timeout errors.
const nlohmann::json kNotify = {{"action", "notify"}, {"message", "hi"}};

// The text is trimmed and case-folded. Anything other than usb or http, including an empty string,
// means automatic, which prints as auto.
TEST(TransportMode, ParsesTheSetting) {
  const std::vector<std::pair<std::string, TransportMode>> cases = {
      {" USB ", TransportMode::usb},        {"usb", TransportMode::usb},    {"Http", TransportMode::http},
      {"HTTPS", TransportMode::automatic},  {"", TransportMode::automatic}, {"auto", TransportMode::automatic},
      {"serial", TransportMode::automatic},
  };
  for (const auto& [text, mode] : cases) EXPECT_EQ(parse_transport_mode(text), mode) << text;
  EXPECT_EQ(transport_mode_text(TransportMode::automatic), "auto");
}

class Dispatch : public ::testing::Test {
 protected:
  test::ScratchDir scratch;
  test::SimClock sim;
  DeviceLinkState link = test::loopback_link_state(scratch.path());

  // Always aims HTTP at the simulator, so only the mode and port vary between calls.
  Result<CommandResult> dispatch(const nlohmann::json& command, const std::string& mode, const std::string& port) {
    return dispatch_mcp_command(link, command, sim.http_url(), mode, port);
  }
  // Counts only posts to the agent MCP path, so other requests neither hide nor fake a LAN
  // dispatch.
  std::size_t http_mcp_requests() const {
    std::size_t n = 0;
    for (const auto& r : sim.http_requests()) n += r.target == "/api/v1/agent/mcp";
    return n;
  }
};

TEST_F(Dispatch, UsbModeGoesOverTheSerialLinkOnly) {
  auto result = dispatch(kNotify, "usb", sim.pty_path());
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->ok);
  EXPECT_EQ(result->via, "usb");
  EXPECT_EQ(result->detail, "USB B64_MCP OK");
  EXPECT_EQ(result->data, (nlohmann::json{{"ok", true}}));
  ASSERT_EQ(sim.mcp_commands().size(), 1u);
  EXPECT_EQ(sim.mcp_commands()[0].via, "usb");
  EXPECT_EQ(sim.mcp_commands()[0].command, kNotify);

  // The clock unplugged: the USB error, and no LAN request.
  auto unplugged = dispatch(kNotify, "usb", (scratch.path() / "ttyACM0").string());
  ASSERT_FALSE(unplugged);
  EXPECT_EQ(unplugged.error(), "no_active_usb_hil_device");
  auto no_port = dispatch(kNotify, "usb", "");
  ASSERT_FALSE(no_port);
  EXPECT_EQ(no_port.error(), "no_active_usb_hil_device");
  // Neither failure falls back to the LAN in usb mode.
  EXPECT_EQ(http_mcp_requests(), 0u);
}

TEST_F(Dispatch, UsbModeReportsTheClocksOwnFailures) {
  // The clock's own error text is passed through after the usb_hil_error: prefix.
  sim.on_serial("MCP:notify", [](const SimSerialRequest&) { return SimReply{test::sim_hil_err("screen busy")}; });
  auto rejected = dispatch(kNotify, "usb", sim.pty_path());
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error(), "usb_hil_error:screen busy");

  sim.on_serial("MCP:notify", [](const SimSerialRequest&) { return SimReply{}; });
  auto silent = dispatch(kNotify, "usb", sim.pty_path());
  ASSERT_FALSE(silent);
  // Silence yields a timeout that names the B64_MCP frame followed by the base64 of the command's
  // dump.
  EXPECT_EQ(silent.error(), "usb_action_timeout:B64_MCP:" + base64_encode(kNotify.dump()));

  sim.on_serial("MCP:notify", [](const SimSerialRequest& r) { return SimReply{test::sim_ack(r.action, "shown")}; });
  auto text = dispatch(kNotify, "usb", sim.pty_path());
  ASSERT_TRUE(text) << text.error();
  // A text reply from the clock is added to the data under the key reply.
  EXPECT_EQ(text->data, (nlohmann::json{{"ok", true}, {"reply", "shown"}}));
  EXPECT_EQ(http_mcp_requests(), 0u);
}

TEST_F(Dispatch, HttpModeNeverTouchesTheSerialPort) {
  sim.on_mcp("notify", [](const nlohmann::json&) { return nlohmann::json{{"ok", true}, {"shown", true}}; });
  auto result = dispatch(kNotify, "http", sim.pty_path());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->via, "http");
  EXPECT_EQ(result->detail, "HTTP MCP OK");
  EXPECT_EQ(result->data, (nlohmann::json{{"ok", true}, {"shown", true}}));
  // http mode writes no serial frame, even when a good port is given.
  EXPECT_TRUE(sim.serial_frames().empty());
  ASSERT_EQ(sim.mcp_commands().size(), 1u);
  EXPECT_EQ(sim.mcp_commands()[0].via, "http");
  EXPECT_EQ(sim.http_requests().back().body, kNotify.dump());
}

TEST_F(Dispatch, AutoModeFallsBackToTheLanSilently) {
  // A clock that answers PING but not the command.
  sim.on_serial("MCP:notify", [](const SimSerialRequest&) { return SimReply{}; });
  auto after_timeout = dispatch(kNotify, "auto", sim.pty_path());
  ASSERT_TRUE(after_timeout) << after_timeout.error();
  EXPECT_EQ(after_timeout->via, "http");
  // Two frames were sent: the PING that chose the port and the command that went unanswered, both
  // before the HTTP retry.
  EXPECT_EQ(sim.serial_frames().size(), 2u) << "PING and the command went over USB first";

  // A serial port that is silent altogether.
  sim.clear_records();
  // With PING unanswered the port is not chosen, and the command goes over HTTP.
  sim.on_serial("PING", [](const SimSerialRequest&) { return SimReply{}; });
  auto silent_port = dispatch(kNotify, "auto", sim.pty_path());
  ASSERT_TRUE(silent_port) << silent_port.error();
  EXPECT_EQ(silent_port->via, "http");
  ASSERT_EQ(sim.mcp_commands().size(), 1u);
  EXPECT_EQ(sim.mcp_commands()[0].via, "http");

  // No preferred port and no port found: straight to the LAN.
  sim.clear_records();
  // An empty mode parses as automatic, and with no port it goes straight to HTTP.
  auto no_port = dispatch(kNotify, "", "");
  ASSERT_TRUE(no_port) << no_port.error();
  EXPECT_EQ(no_port->via, "http");
  EXPECT_TRUE(sim.serial_frames().empty());

  // A preferred port that is not attached: tried alone, then the LAN.
  auto not_attached = dispatch(kNotify, "auto", (scratch.path() / "ttyACM3").string());
  ASSERT_TRUE(not_attached) << not_attached.error();
  EXPECT_EQ(not_attached->via, "http");
}

TEST_F(Dispatch, AutoModeUsesTheClocksLastWifiAddressAndFailsWithTheFixedText) {
  // The configured URL does not answer, so success here comes from the address saved as the
  // clock's last Wi-Fi IP.
  link.last_wifi_ip->set("127.0.0.1:" + std::to_string(sim.http_port()));
  auto result = dispatch_mcp_command(link, kNotify, "http://127.0.0.1:9", "auto", "");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->via, "http");

  sim.on_http("POST", "/api/v1/agent/mcp", [](const test::ServedRequest&) {
    return test::ServedResponse{500, "text/plain", "down"};
  });
  // The dispatcher reports a fixed text in place of the HTTP status.
  auto failed = dispatch(kNotify, "http", "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "HTTP MCP command failed");

  // post_to_clock_candidates keeps both the status and the body, and its message reads HTTP 500:
  // down.
  auto candidates = post_to_clock_candidates(link, sim.http_url(), TransportMode::http, kAgentMcpPath, kNotify, 1200);
  ASSERT_FALSE(candidates);
  EXPECT_EQ(candidates.error().status, 500);
  EXPECT_EQ(candidates.message(), "HTTP 500: down");
}

TEST_F(Dispatch, PayloadThatIsNoObjectIsSentUnchanged) {
  const nlohmann::json bare = "hello";
  ASSERT_TRUE(dispatch(bare, "usb", sim.pty_path()));
  ASSERT_TRUE(dispatch(bare, "http", ""));
  auto commands = sim.mcp_commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].command, bare);
  EXPECT_EQ(commands[1].command, bare);
  // A JSON string is sent as a JSON string, quotes included.
  EXPECT_EQ(sim.http_requests().back().body, "\"hello\"");
}

TEST_F(Dispatch, BrokenSerialCellFailsTheUsbLeg) {
  // Marking the serial-port cell broken makes usb_mcp_leg fail with the poisoned-mutex text.
  link.usb.serial_port->mark_broken();
  auto poisoned = usb_mcp_leg(link, sim.pty_path(), kNotify, "USB B64_MCP OK", 900);
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error(), "Serial mutex poisoned");
}

TEST(SendMcpCommand, ReachesTheSimulatedClockByTheSettings) {
  test::ScratchDir scratch;
  test::SimClock sim;
  AppState state;
  state.link = test::loopback_link_state(scratch.path());
  const nlohmann::json args = {{"payload", {{"action", "notify"}, {"message", "hi"}}}};

  // The same arguments reach the clock by whichever mode the settings name, and the detail text
  // tells the two paths apart.
  for (const std::string mode : {"usb", "http"}) {
    SCOPED_TRACE(mode);
    DesktopSettings settings;
    settings.clock_url = sim.http_url();
    settings.transport_mode = mode;
    settings.preferred_usb_port = sim.pty_path();
    state.settings.set(settings);
    auto answer = send_mcp_command(state, args["payload"]);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->dump(), R"({"ok":true,"via":")" + mode + R"(","detail":")" +
                                  (mode == "usb" ? "USB B64_MCP OK" : "HTTP MCP OK") + R"(","data":{"ok":true}})");
    EXPECT_EQ(sim.mcp_commands().back().via, mode);
    EXPECT_EQ(sim.mcp_commands().back().command, args["payload"]);
  }

}

}  // namespace
}  // namespace kh
