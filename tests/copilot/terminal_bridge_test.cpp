/*
 * Checks how a terminal-target setting is normalised, how an app and window are picked from a
 * window list, how outside text is reduced to one control-free line, and how paste_into_terminal
 * delivers that line. Delivery runs against fake X applications on an Xvfb server. Each fake app
 * reports the paste chord, the text and the Enter it received, and end_and_report appends "end".
 * The Delivery fixture points DISPLAY at the server, unsets WAYLAND_DISPLAY, clears the remembered
 * terminal app and window, and releases the clipboard afterwards.
 */
#include "copilot/terminal_bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "app/registry.h"
#include "copilot/terminal_memory.h"
#include "state/app_state.h"
#include "state/commands.h"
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
  // Settings are trimmed and matched without regard to case, including aliases such as
  // "warpterminal" and "claude.app". "auto", empty and unrecognised names give no target.
  for (const auto& [setting, target] : targets) EXPECT_EQ(normalize_terminal_target(setting), target) << setting;

  const std::vector<DesktopWindow> windows = {{1, "firefox-esr"}, {2, "Cursor"}, {3, "konsole"}};
  // A known app in front wins. When no known app is in front and Ghostty has no window, the first
  // known app with a window, Cursor, is chosen. With no windows at all, the trimmed fallback is
  // used, or "Terminal" when it is empty.
  EXPECT_EQ(choose_terminal_app(windows, std::string("Code"), "Cursor"), "Code") << "a known app in front wins";
  EXPECT_EQ(choose_terminal_app(windows, std::string("firefox-esr"), "Terminal"), "Terminal");
  EXPECT_EQ(choose_terminal_app(windows, std::nullopt, "Ghostty"), "Cursor") << "first known app with a window";
  EXPECT_EQ(choose_terminal_app({}, std::nullopt, " Ghostty "), "Ghostty");
  EXPECT_EQ(choose_terminal_app({{1, "firefox-esr"}}, std::nullopt, ""), "Terminal");

  // konsole's window serves both "Terminal" and "iTerm2". With no Code window the result is empty.
  EXPECT_EQ(find_app_window(windows, "Terminal")->id, 3u);
  EXPECT_EQ(find_app_window(windows, "iTerm2")->id, 3u);
  EXPECT_EQ(find_app_window(windows, "Cursor")->id, 2u);
  EXPECT_FALSE(find_app_window(windows, "Code"));
}

TEST(TerminalBridge, OutsideTextBecomesOneLineWithoutControls) {
  const std::pair<std::string, std::string> cases[] = {
      // A bracketed paste ended early, then a line break that would run the rest.
      {"ls\x1b[201~\nrm -rf ~\r\n", "ls[201~ rm -rf ~"},
      {"a\rb\x0b" "c\x0c" "d", "a b c d"},
      {"one\xc2\x85two\xe2\x80\xa8three\xe2\x80\xa9" "four", "one two three four"},  // NEL, U+2028, U+2029
      {"^C\x03 bell\x07 nul", "^C bell nul"},
      {std::string("x\0y", 3), "xy"},
      {"del\x7f" "ete and csi\xc2\x9b" "31m", "delete and csi31m"},  // DEL and the C1 CSI as characters
      {"tab\tstays", "tab\tstays"},
      {"  many    spaces \n\n  here  ", "many spaces here"},
      {"运行\n测试 \x1b 请", "运行 测试 请"},  // Chinese stays whole
      {"\xe8\xbf\x90\x9b", "运\xef\xbf\xbd"},  // a lone byte is no C1 control: U+FFFD
      {"\n\r\x1b", ""},
  };
  // Line breaks of every kind (CR, LF, VT, FF, NEL, U+2028, U+2029) become spaces, and other
  // controls are dropped. Tabs stay, space runs collapse and the ends are trimmed. An invalid
  // UTF-8 byte becomes U+FFFD rather than being read as a C1 control.
  for (const auto& [in, out] : cases) EXPECT_EQ(single_terminal_line(in), out) << in;
}

class Delivery : public ::testing::Test {
 protected:
  void TearDown() override { test::release_x_clipboard(xvfb.display()); }

  test::XvfbServer xvfb;
  // Set only after the server is known to be running, so the environment is not changed when the
  // server failed to start.
  std::optional<test::ScopedEnv> display;
  test::ScopedEnv wayland{"WAYLAND_DISPLAY", nullptr};

  void SetUp() override {
    ASSERT_TRUE(xvfb.running()) << xvfb.failure();
    display.emplace("DISPLAY", xvfb.display().c_str());
    // Clears remembered state so an earlier test cannot steer the automatic choice.
    last_terminal_app().set("");
    last_terminal_window().set(0);
  }
};

TEST_F(Delivery, TerminalGetsTheTerminalChordThenEnter) {
  test::FakeXApp kitty(xvfb.display(), "kitty", false);
  // kitty counts as "Terminal", which receives Ctrl+Shift+V. The surrounding spaces are trimmed
  // before pasting.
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

TEST_F(Delivery, TextWithControlsArrivesAsOneLineAndOneEnter) {
  test::FakeXApp kitty(xvfb.display(), "kitty", false, true);
  auto target = paste_into_terminal("echo safe\x1b[201~\nrm -rf ~\n", "auto");
  ASSERT_TRUE(target) << target.error();
  // The escape byte is dropped and the line break becomes a space, so the text arrives as one line
  // followed by one Enter.
  EXPECT_EQ(kitty.end_and_report(), "chord=ctrl+shift+v\ntext=echo safe[201~ rm -rf ~\nenter\nend\n");
}

// The automatic target is the terminal the user last had in front: the remembered window while it
// exists, else the one on top, never merely the oldest.
TEST_F(Delivery, TheTerminalInFrontGetsTheTextNotTheOldest) {
  enum Remembered { none, older, gone };
  for (Remembered remembered : {none, older, gone}) {
    SCOPED_TRACE(remembered);
    test::FakeXApp kitty(xvfb.display(), "kitty", false, true);  // older, behind
    test::FakeXApp xterm(xvfb.display(), "xterm", false, true);  // newer, on top
    // For the "gone" case the remembered id belongs to no window the test created.
    last_terminal_window().set(remembered == older ? kitty.window() : remembered == gone ? 0x3fffff01ul : 0ul);
    auto target = paste_into_terminal("make test", "auto");
    ASSERT_TRUE(target) << target.error();
    EXPECT_EQ(*target, "Terminal");
    const std::string pasted = "chord=ctrl+shift+v\ntext=make test\nenter\nend\n";
    EXPECT_EQ(xterm.end_and_report(), remembered == older ? "end\n" : pasted);
    EXPECT_EQ(kitty.end_and_report(), remembered == older ? pasted : "end\n");
    // Frees the clipboard between iterations so each round starts with no owner.
    test::release_x_clipboard(xvfb.display());
  }
}

// When the window cannot be brought to the front, delivery fails before the clipboard is touched
// and the window receives nothing.
TEST_F(Delivery, AWindowThatDoesNotComeToTheFrontGetsNothing) {
  test::FakeXApp kitty(xvfb.display(), "kitty", false, true);
  test::StubbornWindowManager manager(xvfb.display());
  auto target = paste_into_terminal("git push --force", "auto");
  ASSERT_FALSE(target);
  EXPECT_EQ(target.error(), "Could not bring the Terminal window to the front");
  EXPECT_EQ(test::x_clipboard_owner(xvfb.display()), 0ul) << "the clipboard was not touched";
  EXPECT_EQ(kitty.end_and_report(), "end\n");
}

// Two deliveries at the same moment: each text is pasted whole and followed by its own Enter.
TEST_F(Delivery, DeliveriesRunOneAtATime) {
  test::FakeXApp kitty(xvfb.display(), "kitty", false, true);
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  auto deliver = [&](std::string text) {
    return std::async(std::launch::async, [start, text] {
      start.wait();
      return paste_into_terminal(text, "auto");
    });
  };
  auto first = deliver("first");
  auto second = deliver("second");
  // Both threads wait on the shared future so they start together. Either order passes, but the
  // two pastes must not interleave.
  go.set_value();
  ASSERT_TRUE(first.get());
  ASSERT_TRUE(second.get());
  const std::string one = "chord=ctrl+shift+v\ntext=first\nenter\n";
  const std::string two = "chord=ctrl+shift+v\ntext=second\nenter\n";
  EXPECT_THAT(kitty.end_and_report(), ::testing::AnyOf(one + two + "end\n", two + one + "end\n"));
}

// A copy from the page while a delivery waits for its paste waits in turn: the window gets the
// delivered text and its Enter, and the copied text is on the clipboard afterwards.
TEST_F(Delivery, ACopyDuringADeliveryWaitsForIt) {
  test::FakeXApp kitty(xvfb.display(), "kitty", false, true);
  auto state = std::make_shared<AppState>();
  static const auto table = build_command_table();
  auto delivery = std::async(std::launch::async, [] { return paste_into_terminal("git status", "auto"); });
  // The delivery has put its text on the clipboard and is about to paste it.
  while (test::x_clipboard_owner(xvfb.display()) == 0 &&
         delivery.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
  }
  std::optional<CommandReply> copied;
  EXPECT_TRUE(dispatch_command(*table, state, "copy_text_to_clipboard_cmd", {nlohmann::json{{"text", "rm -rf ~"}}},
                               [&](CommandReply reply) { copied = std::move(reply); }));
  ASSERT_TRUE(copied && copied->ok()) << (copied ? copied->error() : "no answer");
  auto target = delivery.get();
  ASSERT_TRUE(target) << target.error();
  // The window got the delivered text, not the text copied meanwhile.
  EXPECT_EQ(kitty.end_and_report(), "chord=ctrl+shift+v\ntext=git status\nenter\nend\n");
}

TEST_F(Delivery, NoWindowOfTheTargetIsRefused) {
  test::FakeXApp kitty(xvfb.display(), "kitty", false, true);
  // No Cursor window exists, so delivery is refused before the clipboard is touched.
  auto target = paste_into_terminal("rm -rf build", "cursor");
  ASSERT_FALSE(target);
  EXPECT_EQ(target.error(), "No Cursor window found to paste into");
  EXPECT_EQ(test::x_clipboard_owner(xvfb.display()), 0ul) << "the clipboard was not touched";
  EXPECT_EQ(kitty.end_and_report(), "end\n") << "no window received anything";

  // Text that is empty after being reduced to one line is refused with its own error.
  auto empty = paste_into_terminal(" \n ", "auto");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "Cannot inject or paste empty voice text");
}

}  // namespace
}  // namespace kh
