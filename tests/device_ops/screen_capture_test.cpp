#include "device_ops/screen_capture.h"

#include <gtest/gtest.h>

#include "link/base64.h"
#include "link/hil_sim.h"
#include "support/clock_screen.h"
#include "support/live_clock.h"

namespace kh {
namespace {

using test::SimReply;
using test::SimSerialRequest;

class ScreenCapture : public ::testing::Test, protected test::LiveClock {};

TEST_F(ScreenCapture, UsbFrameMatchesTheClockScreen) {
  const std::string pixels = model.screen_rgb565();
  auto frame = capture_screen_mirror(*state, settings());
  ASSERT_TRUE(frame.ok()) << frame.error();
  EXPECT_EQ(frame->via, "usb");
  EXPECT_EQ(frame->width, 320u);
  EXPECT_EQ(frame->height, 240u);
  EXPECT_EQ(frame->crc32, crc32_text(crc32_ieee(pixels)));
  EXPECT_EQ(*base64_decode(frame->rgba_b64), rgb565_to_rgba(pixels));
  EXPECT_EQ(frame->crc32, model.info_object()["fb_crc32"]) << "the checksum the clock reports is the frame's";
}

TEST_F(ScreenCapture, LanFrameIsTheBmp) {
  use("http");
  auto frame = capture_screen_mirror(*state, settings());
  ASSERT_TRUE(frame.ok()) << frame.error();
  EXPECT_EQ(frame->via, "http");
  const std::string rgba = rgb565_to_rgba(model.screen_rgb565());
  EXPECT_EQ(frame->crc32, crc32_text(crc32_ieee(rgba)));
  EXPECT_EQ(*base64_decode(frame->rgba_b64), rgba);
}

TEST_F(ScreenCapture, FailuresByTransportMode) {
  // The clock answers the shot with a frame whose stated CRC is wrong.
  sim.on_serial("SHOT", [](const SimSerialRequest&) {
    const uint32_t wrong = 0xDEADBEEF;
    SimReply reply;
    for (auto& line : test::framebuffer_lines(std::string(8, '\x11'), 2, 2, 384, &wrong)) reply.push_back({line});
    return reply;
  });
  auto frame = capture_screen_mirror(*state, settings());
  ASSERT_FALSE(frame.ok());
  EXPECT_EQ(frame.error().rfind("shot_crc_mismatch: got ", 0), 0u) << frame.error();
  EXPECT_TRUE(sim.http_requests().empty()) << "mode usb never asks the LAN";

  use("auto");
  frame = capture_screen_mirror(*state, settings());
  ASSERT_TRUE(frame.ok()) << frame.error();
  EXPECT_EQ(frame->via, "http") << "mode auto falls back to the LAN";

  sim.on_serial("SHOT", [](const SimSerialRequest&) { return SimReply{{"I (99) log line only"}}; });
  use("usb");
  EXPECT_EQ(capture_screen_mirror(*state, settings()).error(), "shot_begin_timeout");

  sim.on_http("GET", "/api/v1/screen/capture.bmp", [](const test::ServedRequest&) {
    return test::ServedResponse{200, "image/bmp", "BM not really"};
  });
  use("http");
  EXPECT_EQ(capture_screen_mirror(*state, settings()).error(), "HTTP capture.bmp failed");
}

// The simulated settings menu answers the menu inputs on its screen, as the clock's does: over USB
// as raw actions, over the LAN as the knob's turn and "hil_action". The mirrored picture follows
// the cursor (wrapping round), a select flips the row's switch (the first is the speaker's mute,
// which the clock then reports) and on the last row closes the menu, back to the clock face.
TEST_F(ScreenCapture, SettingsMenuFollowsTheMenuInputs) {
  for (const char* mode : {"usb", "http"}) {
    SCOPED_TRACE(mode);
    use(mode);
    const std::string face = model.screen_rgb565();
    ASSERT_FALSE(test::apply_sim_scenario(model, "settings-menu"));
    auto shows = [&](const std::string& rgb565) {
      auto frame = capture_screen_mirror(*state, settings());
      ASSERT_TRUE(frame.ok()) << frame.error();
      EXPECT_EQ(crc32_ieee(*base64_decode(frame->rgba_b64)), crc32_ieee(rgb565_to_rgba(rgb565)));
    };
    auto press = [&](const char* action) {
      auto sent = send_hil_sim_action(*state, action);
      ASSERT_TRUE(sent.ok()) << sent.error();
      EXPECT_EQ((*sent)["via"], mode);
    };
    auto menu = [](int cursor, bool muted) { return test::render_settings_menu({cursor, {muted, true, false}}); };
    shows(menu(0, false));
    press("SIM_MENU_NEXT");
    shows(menu(1, false));
    press("SIM_MENU_PREV");
    press("SIM_MENU_SELECT");
    shows(menu(0, true));
    EXPECT_TRUE(model.status_object()["muted"]);
    press("SIM_MENU_SELECT");
    EXPECT_FALSE(model.status_object()["muted"]);
    press("SIM_MENU_PREV");
    shows(menu(3, false));
    EXPECT_EQ(model.info_object()["ui_state"], "SETTINGS_MENU");
    press("SIM_MENU_SELECT");
    EXPECT_EQ(model.info_object()["ui_state"], "HOME");
    shows(face);
  }
}

}  // namespace
}  // namespace kh
