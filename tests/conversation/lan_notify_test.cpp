/*
 * Drives the LAN server's notify hook, as built by make_lan_clock_bridge from shared app state,
 * into a simulated clock on USB, then reads back each notify command the clock recorded. Nothing
 * is sent while the glint state is disconnected or when the text is only white space. Once
 * connected, runs of white space collapse to single spaces, the ends are trimmed, and the result
 * is cut to 96 bytes.
 */
#include <gtest/gtest.h>

#include "state/app_state.h"
#include "app/lan_listener.h"
#include "lan_realtime/lan_bridge.h"
#include "support/link_fixtures.h"
#include "support/sim_clock.h"
#include "support/temp_home.h"
#include "lan_realtime/lan_server_hooks.h"

namespace kh {
namespace {

// The LAN server's notify, through the bridge the listener hands it, to a clock on USB.
TEST(LanClockNotify, ShowsACollapsedPrefixOnlyOnAConnectedClock) {
  test::TempHome home;
  test::ScratchDir scratch;
  test::SimClock sim;
  auto state = std::make_shared<AppState>();
  state->link = test::loopback_link_state(scratch.path());
  state->settings.write([&](DesktopSettings& s) {
    s.clock_url = sim.http_url();
    s.transport_mode = "usb";
    s.preferred_usb_port = sim.pty_path();
  });
  // Filters the clock's MCP log down to notify actions and keeps each message text, in order.
  auto notices = [&] {
    std::vector<std::string> out;
    for (const auto& record : sim.mcp_commands())
      if (record.command.value("action", "") == "notify") out.push_back(record.command.value("message", ""));
    return out;
  };
  LanClockBridge bridge = make_lan_clock_bridge(state);
  ASSERT_TRUE(bridge.notify);
  EXPECT_EQ(bridge.settings().preferred_usb_port, sim.pty_path());

  bridge.notify("not connected yet");
  EXPECT_TRUE(notices().empty());

  GlintState connected;
  connected.connected = true;
  connected.via = "usb";
  connected.usb_port = sim.pty_path();
  state->glint_state.set(connected);
  bridge.notify(" \n\t ");
  EXPECT_TRUE(notices().empty()) << "a blank text sends nothing";

  std::string long_text = "  It   is\nnine\to'clock. ";
  while (long_text.size() < 200) long_text += "x";
  bridge.notify(long_text);
  auto sent = notices();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].size(), 96u);
  // For example, the outer spaces are trimmed and the tab and newline become single spaces, so the
  // message starts "It is nine o'clock. x", and the x padding runs until the cut at 96.
  EXPECT_EQ(sent[0].rfind("It is nine o'clock. x", 0), 0u) << sent[0];

  // Unicode white space separates words too: ideographic, no-break and line separators.
  bridge.notify("\xE4\xBB\x8A\xE5\xA4\xA9\xE3\x80\x80\xE5\xA5\xBD\xC2\xA0ok\xE2\x80\xA8" "end");
  sent = notices();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], "\xE4\xBB\x8A\xE5\xA4\xA9 \xE5\xA5\xBD ok end");
}

}  // namespace
}  // namespace kh
