/*
 * Tests the tray menu's texts for each interface language, its status line, how changes reach the
 * tray items, and the mute toggle. Also tests how the LAN realtime listener picks, binds and
 * reports its port. The tray tests fill an AppState's items and hooks with recording lambdas and
 * check what those received. The listener tests hold real loopback ports busy, so a bind to those
 * ports fails.
 */
#include <gtest/gtest.h>
#include <future>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "state/app_state.h"
#include "app/lan_listener.h"
#include "app/setup.h"
#include "state/tray_menu.h"
#include "support/ws_client.h"

namespace kh {
namespace {

// Traditional Chinese is chosen for zh-TW, zh_HK with an encoding suffix, and zh-Hant. A plain zh
// gives Simplified Chinese, and any other tag, even an empty one, gives English.
TEST(TrayMenu, LabelsFollowTheInterfaceLanguage) {
  struct Case {
    const char* language;
    const char* status;
    const char* quit;
  };
  const Case cases[] = {
      {"zh-TW", "狀態: 正在偵測 Kalvory 裝置...", "結束 Kalvory Hub"},
      {"zh_HK.UTF-8", "狀態: 正在偵測 Kalvory 裝置...", "結束 Kalvory Hub"},
      {"zh-Hant", "狀態: 正在偵測 Kalvory 裝置...", "結束 Kalvory Hub"},
      {"zh", "状态: 正在检测 Kalvory 设备...", "退出 Kalvory Hub"},
      {"fr", "Status: Searching for Kalvory Hardware...", "Quit Kalvory Hub"},
      {"", "Status: Searching for Kalvory Hardware...", "Quit Kalvory Hub"},
  };
  for (const auto& c : cases) {
    TrayLabels labels = tray_labels(c.language);
    EXPECT_EQ(labels.status, c.status) << c.language;
    EXPECT_EQ(labels.quit, c.quit) << c.language;
  }
  EXPECT_EQ(tray_labels("en").mute, "Mute Device");
  EXPECT_EQ(tray_labels("zh-CN").open, "打开控制台");
}

// Offline shows the same text whatever the link. Online, usb+http, http and usb are named, and any
// other or empty link shows as online. The tail is the reading when env_valid is set, else
// ui_state.
TEST(TrayMenu, StatusLine) {
  struct Case {
    bool connected;
    const char* via;
    bool env_valid;
    const char* language;
    const char* text;
  };
  const Case cases[] = {
      {false, "usb", true, "en", "Status: Kalvory Clock Offline"},
      {false, "", false, "zh-TW", "狀態: 未連接 Kalvory 鬧鐘"},
      {true, "usb+http", false, "en", "Status: Connected (USB + Wi-Fi) · idle"},
      {true, "http", true, "en", "Status: Connected (Wi-Fi) · 23.5°C 42%"},
      {true, "usb", true, "zh-CN", "状态: 已连接 (USB) · 23.5°C 42%"},
      {true, "serial", false, "en", "Status: Connected (Online) · idle"},
      {true, "lan", false, "zh-CN", "状态: 已连接 (在线) · idle"},
      {true, "", false, "zh-TW", "狀態: 已連接 (線上) · idle"},
  };
  for (const auto& c : cases) {
    GlintState s;
    s.connected = c.connected;
    s.via = c.via;
    s.env_valid = c.env_valid;
    s.ui_state = "idle";
    // 23.46 rounds to 23.5°C and 41.6 to 42%, so these values show one decimal for temperature and
    // whole percent for humidity.
    s.temp_c = 23.46;
    s.rh_pct = 41.6;
    EXPECT_EQ(tray_status_text(s, c.language), c.text) << c.via << " " << c.language;
  }
}

// Each item here fills only one of its two setters, and the open item is broken. Only the filled
// setters must be called, and the broken item must cause no failure.
TEST(TrayMenu, ChangesReachOnlyFilledItems) {
  AppState state;
  std::vector<std::string> texts;
  std::vector<bool> marks;
  state.tray_quit_item.set(TrayItem{[&](const std::string& t) { texts.push_back(t); }, nullptr});
  state.tray_mute_item.set(TrayItem{nullptr, [&](bool on) { marks.push_back(on); }});
  state.tray_open_item.mark_broken();
  GlintState muted;
  muted.muted = true;
  refresh_tray_status(state, muted, "en");  // no status item yet: only the mark
  apply_tray_language(state, "zh-TW");
  EXPECT_EQ(marks, std::vector<bool>{true});
  EXPECT_EQ(texts, std::vector<std::string>{"結束 Kalvory Hub"});
}

// The toggle sends the snapshot's volume with the mute flag flipped. If the snapshot is broken, it
// uses the configured audio instead: 63 and unmuted, so it asks for 63 muted.
TEST(TrayMenu, MuteToggleAsksForTheOppositeOfTheSnapshot) {
  struct Call {
    std::uint8_t volume;
    bool muted;
  };
  auto run_toggle = [](bool broken) {
    auto state = std::make_shared<AppState>();
    GlintState s;
    s.muted = false;
    s.volume = 40;
    state->glint_state.set(s);
    if (broken) state->glint_state.mark_broken();
    std::promise<Call> called;
    state->hooks.configured_audio = [](AppState&) { return ConfiguredAudio{63, false}; };
    state->hooks.apply_audio_settings = [&called](std::shared_ptr<AppState>, std::uint8_t volume,
                                                  std::optional<bool> tts, bool muted, bool require) {
      EXPECT_FALSE(tts.has_value());
      EXPECT_FALSE(require);
      called.set_value({volume, muted});
    };
    on_tray_menu_event(state, "tray_mute");
    // Blocking on the future waits for the hook, whether the event runs it at once or on another
    // thread.
    return called.get_future().get();
  };
  Call normal = run_toggle(false);
  EXPECT_EQ(normal.volume, 40);
  EXPECT_TRUE(normal.muted);
  Call broken = run_toggle(true);
  EXPECT_EQ(broken.volume, 63);
  EXPECT_TRUE(broken.muted);
}

// With 0, the list is 18790 to 18799. A setting inside that range goes first and is not repeated,
// which keeps 10 entries. 20000 lies outside the range and is put in front of it, which makes 11.
TEST(LanListener, CandidatesStartWithTheSetting) {
  EXPECT_EQ(lan_realtime_candidates(0).front(), 18790);
  EXPECT_EQ(lan_realtime_candidates(0).size(), 10u);
  auto from_18795 = lan_realtime_candidates(18795);
  EXPECT_EQ(from_18795.size(), 10u);
  EXPECT_EQ(from_18795[0], 18795);
  EXPECT_EQ(from_18795[1], 18790);
  EXPECT_EQ(from_18795.back(), 18799);
  auto from_20000 = lan_realtime_candidates(20000);
  EXPECT_EQ(from_20000.size(), 11u);
  EXPECT_EQ(from_20000[0], 20000);
}

// Holds a port busy on 127.0.0.1.
struct BusyPort {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  std::uint16_t port = 0;
  // Binding port 0 lets the system pick a free port. Listening keeps it taken, so a later bind to
  // it fails with "Address already in use", and getsockname reads back the port it got.
  BusyPort() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~BusyPort() { ::close(fd); }
};

// last_error keeps the failure of the last candidate that failed, even when a later candidate
// binds.
TEST(LanListener, BindsTheFirstFreeCandidateAndKeepsTheLastError) {
  BusyPort first, second;
  std::uint16_t free_port = test::free_loopback_port();

  LanBind bound = bind_first_free_port("127.0.0.1", {first.port, free_port});
  ASSERT_GE(bound.fd, 0) << bound.last_error.value_or("");
  EXPECT_EQ(bound.port, free_port);
  EXPECT_EQ(bound.last_error, "127.0.0.1:" + std::to_string(first.port) + ": Address already in use");
  ::close(bound.fd);

  LanBind none = bind_first_free_port("127.0.0.1", {first.port, second.port});
  EXPECT_EQ(none.fd, -1);
  EXPECT_EQ(none.last_error, "127.0.0.1:" + std::to_string(second.port) + ": Address already in use");
}

// Without a voice server, the listener still publishes a status, and that status shows it not
// running on port 0.
TEST(LanListener, NothingIsBoundWithoutTheVoiceServer) {
  auto state = std::make_shared<AppState>();
  bind_lan_realtime_listener(state);
  auto status = state->lan_realtime_status->read();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->running);
  EXPECT_EQ(status->port, 0);
}

}  // namespace
}  // namespace kh
