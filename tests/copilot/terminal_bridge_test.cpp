#include "copilot/terminal_bridge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "copilot/terminal_memory.h"
#include "support/temp_home.h"
#include "support/fake_x_app.h"
#include "support/xvfb.h"

namespace kh {
namespace {

TEST(TerminalBridge, TargetsAndAutomaticChoice) {
  const std::pair<std::string, std::optional<std::string>> targets[] = {
      {" VS Code ", "Code"}, {"warpterminal", "Warp"}, {"iTerm", "iTerm2"}, {"claude.app", "Claude"},
      {"Terminal", "Terminal"}, {"auto", std::nullopt}, {"", std::nullopt}, {"nano", std::nullopt},
  };
  for (const auto& [setting, target] : targets) EXPECT_EQ(normalize_terminal_target(setting), target) << setting;

  const std::vector<DesktopWindow> windows = {{1, "firefox-esr"}, {2, "Cursor"}, {3, "konsole"}};
  EXPECT_EQ(choose_terminal_app(windows, std::string("Code"), "Cursor"), "Code") << "a known app in front wins";
  EXPECT_EQ(choose_terminal_app(windows, std::string("firefox-esr"), "Terminal"), "Terminal");
  EXPECT_EQ(choose_terminal_app(windows, std::nullopt, "Ghostty"), "Cursor") << "first known app with a window";
  EXPECT_EQ(choose_terminal_app({}, std::nullopt, " Ghostty "), "Ghostty");
  EXPECT_EQ(choose_terminal_app({{1, "firefox-esr"}}, std::nullopt, ""), "Terminal");

  EXPECT_EQ(find_app_window(windows, "Terminal")->id, 3u);
  EXPECT_EQ(find_app_window(windows, "iTerm2")->id, 3u);
  EXPECT_EQ(find_app_window(windows, "Cursor")->id, 2u);
  EXPECT_FALSE(find_app_window(windows, "Code"));
}

class Delivery : public ::testing::Test {
 protected:
  void TearDown() override { test::release_x_clipboard(xvfb.display()); }

  test::XvfbServer xvfb;
  std::optional<test::ScopedEnv> display;
  test::ScopedEnv wayland{"WAYLAND_DISPLAY", nullptr};

  void SetUp() override {
    ASSERT_TRUE(xvfb.running()) << xvfb.failure();
    display.emplace("DISPLAY", xvfb.display().c_str());
    last_terminal_app().set("");
  }
};

TEST_F(Delivery, TerminalGetsTheTerminalChordThenEnter) {
  test::FakeXApp kitty(xvfb.display(), "kitty", false);
  auto target = paste_into_terminal("  git status  ", "auto");
  ASSERT_TRUE(target) << target.error();
  EXPECT_EQ(*target, "Terminal");
  EXPECT_EQ(kitty.report(), "chord=ctrl+shift+v\ntext=git status\nenter\n");
}

TEST_F(Delivery, MinimisedEditorIsRestoredAndGetsCtrlV) {
  test::FakeXApp code(xvfb.display(), "code", true);
  auto target = paste_into_terminal("fix the test", "VS Code");
  ASSERT_TRUE(target) << target.error();
  EXPECT_EQ(*target, "Code");
  EXPECT_EQ(code.report(), "chord=ctrl+v\ntext=fix the test\nenter\n");
}

TEST_F(Delivery, NoWindowOfTheTargetIsRefused) {
  test::FakeXApp kitty(xvfb.display(), "kitty", false);
  auto target = paste_into_terminal("rm -rf build", "cursor");
  ASSERT_FALSE(target);
  EXPECT_EQ(target.error(), "No Cursor window found to paste into");

  auto empty = paste_into_terminal(" \n ", "auto");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "Cannot inject or paste empty voice text");
}

}  // namespace
}  // namespace kh
