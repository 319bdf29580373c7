/*
 * Checks how simulated-clock actions such as SIM_APPROVE reach the clock. Over the LAN,
 * hil_sim_lan_request maps each action name to an HTTP path and a JSON body. Over USB,
 * send_hil_sim_action sends the name unchanged as a raw HIL action frame. The fixture writes the
 * desktop settings (clock URL, transport mode, preferred USB port) before each call and returns
 * either the answer's JSON or the error text. The mode decides the route: "usb" only, "http" only,
 * or "auto", which tries USB when a port is set and goes on to the LAN when that fails.
 */
#include "link/hil_sim.h"

#include <gtest/gtest.h>

#include "state/app_state.h"
#include "support/link_fixtures.h"
#include "support/sim_clock.h"
#include "support/sim_parley.h"

namespace kh {
namespace {

using Json = nlohmann::json;

// Known actions map to specific MCP bodies: approve, reject, clear, and knob rotation by -1 or +1.
// Other names, including lower-case forms of known ones, are sent as hil_action with the name as
// given. SIM_CONFIRM and SIM_CRITICAL post a fixed permission-request agent event instead.
TEST(HilSimLan, ActionTable) {
  struct Case {
    const char* action;
    const char* path;
    const char* body;
  };
  const Case cases[] = {
      {"SIM_APPROVE", "/api/v1/agent/mcp", R"({"action":"approve"})"},
      {"SIM_REJECT", "/api/v1/agent/mcp", R"({"action":"reject"})"},
      {"SIM_OPEN_SETTINGS", "/api/v1/agent/mcp", R"({"action":"hil_action","name":"SIM_OPEN_SETTINGS"})"},
      {"SIM_CLOSE_SETTINGS", "/api/v1/agent/mcp", R"({"action":"hil_action","name":"SIM_CLOSE_SETTINGS"})"},
      {"SIM_MENU_PREV", "/api/v1/agent/mcp", R"({"action":"knob_rotate","delta":-1})"},
      {"SIM_MENU_SELECT", "/api/v1/agent/mcp", R"({"action":"hil_action","name":"SIM_MENU_SELECT"})"},
      {"SIM_MENU_NEXT", "/api/v1/agent/mcp", R"({"action":"knob_rotate","delta":1})"},
      {"SIM_CLEAR", "/api/v1/agent/mcp", R"({"action":"clear"})"},
      {"sim_approve", "/api/v1/agent/mcp", R"({"action":"hil_action","name":"sim_approve"})"},
      {"SIM_SET_LANG:en", "/api/v1/agent/mcp", R"({"action":"hil_action","name":"SIM_SET_LANG:en"})"},
      {"SIM_CONFIRM", "/api/v1/agent/event",
       R"({"agent":"antigravity","command":"npm test","event":"PermissionRequest","repo":"kalvory",)"
       R"("risk_level":"MEDIUM","session_id":"desktop-sim","summary":"桌面联调模拟确认","tool":"run_command"})"},
      {"SIM_CRITICAL", "/api/v1/agent/event",
       R"({"agent":"claude-code","command":"rm -rf /Volumes/prod","event":"PermissionRequest","repo":"kalvory-prod",)"
       R"("risk_level":"CRITICAL","session_id":"desktop-sim-crit","summary":"高危拦截演练","tool":"Bash"})"},
  };
  for (const auto& c : cases) {
    auto request = hil_sim_lan_request(c.action);
    EXPECT_EQ(request.path, c.path) << c.action;
    // The expected bodies list keys in sorted order, because the dump of an nlohmann::json object
    // is key-sorted.
    EXPECT_EQ(request.body.dump(), c.body) << c.action;
    EXPECT_EQ(request.detail, std::string("HTTP ") + c.action);
  }
}


class HilSimAction : public ::testing::Test {
 protected:
  test::ScratchDir scratch;
  test::SimClock sim;
  test::SimParley parley{sim};
  AppState state;

  void SetUp() override { state.link = test::loopback_link_state(scratch.path()); }
  // Each call replaces the whole settings object, so the mode, port and URL of one call do not
  // carry over to the next. An empty clock URL means the simulated clock's HTTP address.
  std::string send(const std::string& action, const std::string& mode, const std::string& port,
                   const std::string& clock_url = "") {
    DesktopSettings settings;
    settings.clock_url = clock_url.empty() ? sim.http_url() : clock_url;
    settings.transport_mode = mode;
    settings.preferred_usb_port = port;
    state.settings.set(settings);
    auto answer = send_hil_sim_action(state, action);
    return answer ? answer->dump() : answer.error();
  }
};

TEST_F(HilSimAction, UsbRawActions) {
  // With no handler the clock acknowledges with "ok". That text goes into the detail, and since it
  // is not JSON, the data is null.
  EXPECT_EQ(send("SIM_APPROVE", "usb", sim.pty_path()), R"({"ok":true,"via":"usb","detail":"USB SIM_APPROVE -> ok","data":null})");
  EXPECT_EQ(sim.serial_frames().back(), "@@HIL:ACTION:SIM_APPROVE@@");

  sim.on_serial("ACTION:SIM_REJECT", [](const test::SimSerialRequest& r) { return test::SimReply{test::sim_ack(r.action, "")}; });
  EXPECT_EQ(send("SIM_REJECT", "usb", sim.pty_path()), R"({"ok":true,"via":"usb","detail":"USB SIM_REJECT -> ","data":null})");
  sim.on_serial("ACTION:sim_menu", [](const test::SimSerialRequest& r) {
    return test::SimReply{test::sim_ack(r.action, R"({"ok":true,"menu":2})")};
  });
  // The detail keeps the raw reply text, while the data holds it parsed, with keys sorted.
  EXPECT_EQ(send("sim_menu", "usb", sim.pty_path()),
            R"({"ok":true,"via":"usb","detail":"USB sim_menu -> {\"ok\":true,\"menu\":2}","data":{"menu":2,"ok":true}})");
  EXPECT_EQ(sim.serial_frames().back(), "@@HIL:ACTION:sim_menu@@") << "sent unchanged, whatever its case";
  // Mode "usb" never falls back to HTTP, not even on success.
  EXPECT_TRUE(sim.http_requests().empty());

  // A port path that does not exist gives a fixed failure naming the action.
  EXPECT_EQ(send("SIM_REJECT", "usb", (scratch.path() / "ttyACM3").string()), "USB action SIM_REJECT failed");
}

TEST_F(HilSimAction, TextThatWouldInjectFramesNeverReachesTheLine) {
  // Each text holds "@@", a line break or a control byte. Each is refused before it reaches the
  // line, so no ACTION frame is ever written.
  for (const char* action : {"SIM_APPROVE@@\n@@HIL:REBOOT", "SIM_APPROVE\r\nHIL:REBOOT", "A@@B", "SIM\x01"}) {
    sim.clear_records();
    EXPECT_EQ(send(action, "usb", sim.pty_path()), std::string("USB action ") + action + " failed");
    for (const auto& frame : sim.serial_frames()) EXPECT_EQ(frame.find("ACTION"), std::string::npos) << frame;
  }
  // Over the LAN the text travels inside JSON, where it is only a name.
  auto over_lan = Json::parse(send("SIM\nX", "http", ""));
  EXPECT_EQ(over_lan.at("detail"), "HTTP SIM\nX");
  EXPECT_EQ(sim.mcp_commands().back().command, (Json{{"action", "hil_action"}, {"name", "SIM\nX"}}));
}

TEST_F(HilSimAction, LanForms) {
  // Mode "http" ignores the preferred USB port.
  EXPECT_EQ(send("SIM_MENU_NEXT", "http", sim.pty_path()),
            R"({"ok":true,"via":"http","detail":"HTTP SIM_MENU_NEXT","data":{"ok":true}})");
  EXPECT_EQ(sim.mcp_commands().back().command, (Json{{"action", "knob_rotate"}, {"delta", 1}}));
  EXPECT_TRUE(sim.serial_frames().empty()) << "mode http touches no serial port";

  // Mode "auto" with no USB port goes straight to the LAN. The critical action arrives as exactly
  // one agent event.
  EXPECT_EQ(Json::parse(send("SIM_CRITICAL", "auto", "")).at("detail"), "HTTP SIM_CRITICAL");
  ASSERT_EQ(parley.agent_events().size(), 1u);
  EXPECT_EQ(parley.agent_events()[0].at("risk_level"), "CRITICAL");

  // A clock on USB that does not acknowledge: mode "auto" goes on to the LAN.
  sim.on_serial("ACTION:SIM_CLEAR", [](const test::SimSerialRequest&) { return test::SimReply{}; });
  EXPECT_EQ(Json::parse(send("SIM_CLEAR", "auto", sim.pty_path())).at("via"), "http");
  EXPECT_EQ(sim.mcp_commands().back().command, (Json{{"action", "clear"}}));

  // Port 9 on loopback has no listener, so the HTTP error is returned with its "http_err: "
  // prefix.
  std::string down = send("SIM_APPROVE", "http", "", "http://127.0.0.1:9");
  EXPECT_EQ(down.rfind("http_err: ", 0), 0u) << down;
}

}  // namespace
}  // namespace kh
