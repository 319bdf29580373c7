/*
 * Tests refresh_device_status and refresh_now against a simulated clock reached through a
 * pseudo-terminal path and a local HTTP port. Each test edits the simulated status through
 * model.update and picks the transport mode with use or a settings write. It then reads the
 * GlintState snapshot: which leg answered (via, endpoint), the values copied from the clock's
 * replies, and last_error. Refreshes run one after another on one shared state, so later
 * assertions in a test depend on what earlier calls left behind, such as the fetched session
 * revisions.
 */
#include "device_ops/status_refresh.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "platform/serial_access.h"
#include "state/app_state.h"
#include "support/live_clock.h"

namespace kh {
namespace {

using J = nlohmann::json;

class StatusRefresh : public ::testing::Test, protected test::LiveClock {
 protected:
  // Settings are read again on every call, so a settings write made between two refreshes takes
  // effect on the next one.
  GlintState refresh() { return refresh_device_status(*state, settings()); }
};

TEST_F(StatusRefresh, UsbReadsInfoStatusAndChangedSessionRows) {
  model.update([](test::SimClockStatus& s) {
    // One session row with event_seq 5. The first refresh must fetch it with one session_get.
    s.sessions = {J{{"slot", 1}, {"event_seq", 5}, {"session_id", "a"}, {"agent", "claude"}, {"event", "Stop"}}};
    s.notification_seq = 3;
    s.notification_msg = "hello";
  });
  GlintState s = refresh();
  EXPECT_TRUE(s.connected);
  EXPECT_EQ(s.via, "usb");
  EXPECT_EQ(s.usb_port, sim.pty_path());
  EXPECT_EQ(s.endpoint, sim.pty_path());
  EXPECT_EQ(s.fw_variant, "task-lamp");
  EXPECT_EQ(s.device_mac, "aa:bb:cc:dd:ee:01");
  EXPECT_EQ(s.battery_mv, 3634);
  EXPECT_EQ(s.battery_pct, 40);
  EXPECT_EQ(s.clock_hhmm, "07:30");
  EXPECT_EQ(s.notification_msg, "hello");
  EXPECT_FALSE(s.last_error);
  ASSERT_EQ(s.sessions.size(), 1u);
  EXPECT_EQ(s.sessions[0].session_id, "a");
  EXPECT_EQ(mcp_count("session_get"), 1u);
  EXPECT_EQ(sim.http_requests().size(), 0u) << "mode usb makes no LAN request";

  // The second refresh still returns the row while the session_get count stays at 1. An unchanged
  // event_seq is served without a new fetch, and clearing the sessions must then empty the list.
  EXPECT_EQ(refresh().sessions.size(), 1u);
  EXPECT_EQ(mcp_count("session_get"), 1u) << "an unchanged revision is not fetched again";
  model.update([](test::SimClockStatus& s) { s.sessions.clear(); });
  EXPECT_TRUE(refresh().sessions.empty());
}

TEST_F(StatusRefresh, CountersAreMarkedReportedOnlyWhenAReplyHoldsThem) {
  model.update([](test::SimClockStatus& s) { s.notification_seq = 7; });
  GlintState full = refresh();
  EXPECT_EQ(full.notification_seq, 7u);
  EXPECT_TRUE(full.counters_reported.notification_seq);

  // The status exchange fails: only INFO came back, and it holds no notification counter.
  sim.on_serial("MCP:status", [](const test::SimSerialRequest&) { return test::SimReply{{"@@HIL_ERR:busy@@"}}; });
  GlintState info_only = refresh();
  ASSERT_TRUE(info_only.connected);
  // A zero with counters_reported false means the clock did not report this counter, which is not
  // the same as a reported zero.
  EXPECT_EQ(info_only.notification_seq, 0u);
  EXPECT_FALSE(info_only.counters_reported.notification_seq);
}

TEST_F(StatusRefresh, AutoAddsTheLanWhenTheClockReportsAnAddress) {
  use("auto");
  GlintState s = refresh();
  EXPECT_EQ(s.via, "usb+http");
  const std::string base = "http://127.0.0.1:" + std::to_string(sim.http_port());
  // With both legs up, the endpoint joins the port path and the base URL with a middle dot.
  EXPECT_EQ(s.endpoint, sim.pty_path() + " \u00B7 " + base);
  ASSERT_TRUE(s.ota_slots);
  EXPECT_EQ(s.running_partition, "ota_0");
  EXPECT_EQ(s.ota_base_url, "http://127.0.0.1/ota") << "the gaps fill what is still empty";
  EXPECT_EQ(*state->link.last_wifi_ip->read(), std::optional<std::string>(base.substr(7)));

  // When the clock reports this address, mode auto makes no HTTP request and falls back to "usb"
  // alone.
  model.update([](test::SimClockStatus& s) { s.wifi_ip = "192.168.4.1"; });
  sim.clear_records();
  s = refresh();
  EXPECT_EQ(s.via, "usb");
  EXPECT_EQ(sim.http_requests().size(), 0u) << "the clock's own access point is no LAN address";
}

TEST_F(StatusRefresh, LanProbeAndItsFallbacks) {
  use("http");
  // The agent state path answers 404 here, so exactly one request to /api/state must follow.
  model.update([](test::SimClockStatus& s) { s.agent_state_path_missing = true; });
  GlintState s = refresh();
  EXPECT_TRUE(s.connected);
  EXPECT_EQ(s.via, "http");
  EXPECT_EQ(s.endpoint, sim.http_url());
  EXPECT_EQ(http_count("/api/state"), 1u) << "404 on the agent state falls back to /api/state";
  // fb_crc32 is expected to be eight characters, read from the INFO object fetched over the LAN.
  EXPECT_EQ(s.fb_crc32.size(), 8u) << "the INFO object over the LAN";
  EXPECT_TRUE(sim.serial_frames().empty()) << "mode http touches no serial port";

  // The USB leg fails in mode "auto" and the LAN answers: the USB error is dropped.
  state->settings.write([](DesktopSettings& d) {
    d.transport_mode = "auto";
    d.preferred_usb_port = "/nonexistent/tty";
  });
  s = refresh();
  EXPECT_TRUE(s.connected);
  EXPECT_EQ(s.via, "http");
  EXPECT_FALSE(s.last_error);
}

TEST_F(StatusRefresh, NoClockLeavesTheReasonInTheSnapshot) {
  state->settings.write([](DesktopSettings& d) { d.preferred_usb_port = "/nonexistent/tty"; });
  GlintState s = refresh();
  EXPECT_FALSE(s.connected);
  EXPECT_EQ(s.via, "none");
  // Even with no clock, volume and pomodoro phase hold these values in the snapshot rather than
  // being left empty.
  EXPECT_EQ(s.volume, 80);
  EXPECT_EQ(s.pomo_phase, "FOCUS");
  ASSERT_TRUE(s.last_error);
  EXPECT_NE(*s.last_error, "");
  EXPECT_TRUE(sim.http_requests().empty());

  // With the simulator unplugged and mode http, neither leg finds a clock, and last_error is the
  // fixed text that names both.
  sim.unplug();
  use("http");
  s = refresh();
  EXPECT_FALSE(s.connected);
  EXPECT_EQ(s.last_error, std::optional<std::string>("未检测到 USB 串口设备或 HTTP 闹钟"));
}

// The clock's port is there but this account may not open it (not in "dialout"): the snapshot
// names the port beside the reason while that holds, also when the LAN answers in USB's place,
// and no other USB failure names a port.
TEST_F(StatusRefresh, APortThisAccountMayNotOpenIsNamedWhileItHolds) {
  // Permissions 0 make the pty unopenable for any account but root, which is why the refresh later
  // drops its effective id.
  ASSERT_EQ(::chmod(sim.pty_path().c_str(), 0), 0);
  // Root opens any file: the refresh then runs as an unprivileged account, with a lock file that
  // account can hold.
  const bool root = ::geteuid() == 0;
  // As root, the lock file is switched to one the dropped account can hold.
  if (root) state->link.usb.lock_file = "/dev/null";
  auto refresh_unprivileged = [&] {
    // Each refresh runs under an unprivileged effective id and switches back to 0 afterward, so
    // the test's own cleanup runs as root.
    if (root && ::seteuid(65534) != 0) throw std::runtime_error("seteuid");
    GlintState s = refresh();
    if (root && ::seteuid(0) != 0) throw std::runtime_error("seteuid back");
    return s;
  };
  const std::optional<std::string> port = sim.pty_path();

  GlintState s = refresh_unprivileged();
  EXPECT_FALSE(s.connected);
  // The reason text is built for this exact path, and the same path appears in
  // usb_access_denied_port and in the JSON form.
  EXPECT_EQ(s.last_error, platform::serial_access_denied_text(sim.pty_path()));
  EXPECT_EQ(s.usb_access_denied_port, port);
  EXPECT_EQ(glint_state_json(s)["usb_access_denied_port"], sim.pty_path());

  use("auto");
  s = refresh_unprivileged();
  EXPECT_TRUE(s.connected);
  EXPECT_EQ(s.via, "http");
  EXPECT_FALSE(s.last_error);
  EXPECT_EQ(s.usb_access_denied_port, port) << "the port still wants access";

  // Once the port is readable again, the refresh connects and the denied port becomes null in both
  // the struct and the JSON.
  ASSERT_EQ(::chmod(sim.pty_path().c_str(), 0666), 0);
  use("usb");
  s = refresh_unprivileged();
  EXPECT_TRUE(s.connected) << s.last_error.value_or("");
  EXPECT_FALSE(s.usb_access_denied_port);
  EXPECT_TRUE(glint_state_json(s)["usb_access_denied_port"].is_null());

  state->settings.write([](DesktopSettings& d) { d.preferred_usb_port = "/nonexistent/tty"; });
  s = refresh_unprivileged();
  // A port that does not exist yields the generic no-device error and names no port.
  EXPECT_EQ(s.last_error, std::optional<std::string>("no_active_usb_hil_device"));
  EXPECT_FALSE(s.usb_access_denied_port);
}

// A machine with a built-in serial port this account may not open, and no clock on USB: that
// port is not the clock's, so nothing asks for access to it, with the LAN answering or not.
TEST_F(StatusRefresh, ARefusedPortThatIsNotTheClocksIsNeverNamed) {
  // A fake device tree lists one serial port, ttyS0, whose node is an ordinary file with no
  // permissions. This stands in for a built-in port the account may not open.
  test::FakeSysfs tree(scratch.path() / "tree");
  const auto uart = scratch.path() / "uart";
  std::ofstream(uart) << "x";
  std::filesystem::permissions(uart, std::filesystem::perms::none);
  tree.add({"ttyS0", "serial", "", "", true, "4", uart.string()});
  state->link.usb.discovery = {tree.sysfs(), tree.dev()};
  state->settings.write([](DesktopSettings& d) { d.preferred_usb_port = ""; });
  const bool root = ::geteuid() == 0;
  if (root) {
    // The account reads the tree, which lies in this test's private temporary folder.
    state->link.usb.lock_file = "/dev/null";
    // The dropped account must be able to pass through the scratch folder and its parent to read
    // the tree.
    for (const auto& folder : {scratch.path().parent_path(), scratch.path()})
      ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  }
  auto refresh_unprivileged = [&] {
    if (root && ::seteuid(65534) != 0) throw std::runtime_error("seteuid");
    GlintState s = refresh();
    if (root && ::seteuid(0) != 0) throw std::runtime_error("seteuid back");
    return s;
  };

  GlintState s = refresh_unprivileged();
  EXPECT_FALSE(s.connected);
  // The refused port is listed as available, yet the error stays the generic one and no
  // access-denied port is set.
  EXPECT_EQ(s.available_usb_ports, std::vector<std::string>{tree.dev_path("ttyS0")});
  EXPECT_EQ(s.last_error, std::optional<std::string>("no_active_usb_hil_device"));
  EXPECT_FALSE(s.usb_access_denied_port);

  use("auto");
  state->settings.write([](DesktopSettings& d) { d.preferred_usb_port = ""; });
  s = refresh_unprivileged();
  EXPECT_TRUE(s.connected);
  EXPECT_EQ(s.via, "http");
  EXPECT_FALSE(s.usb_access_denied_port);
}

TEST_F(StatusRefresh, RefreshNowStoresPublishesAndChecksThePairing) {
  model.update([](test::SimClockStatus& s) { s.fw_variant = "parley-clock"; });
  GlintState s = refresh_now(*state);
  EXPECT_TRUE(s.connected);
  EXPECT_EQ(glint_state_snapshot(*state), s);
  auto published = events.payloads("glint://state");
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0]["fw_variant"], "parley-clock");

  s.wifi_ip = "10.0.0.2";
  s.local_talk_lan_challenge = "c";
  s.local_talk_lan_ready = true;
  state->lan_pairing.set(LanPairing{"10.0.0.2", "c"});
  lan_pairing_still_valid(*state, s);
  EXPECT_TRUE(s.local_talk_lan_ready);
  s.wifi_ip = "10.0.0.3";
  lan_pairing_still_valid(*state, s);
  EXPECT_FALSE(s.local_talk_lan_ready);
}

}  // namespace
}  // namespace kh
