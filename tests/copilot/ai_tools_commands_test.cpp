/*
 * Drives the AI-tool commands through the real command table and checks the field order and zh-CN
 * text of their JSON replies, then checks that the tick hook records the class of the active X
 * window. `call` looks a command up by name, dispatches it with one argument object and expects
 * the reply callback to have run before dispatch returns. The second test runs against a private
 * virtual X server, so the active-window property can be set by hand.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "state/app_state.h"
#include "state/commands.h"
#include "state/hooks.h"
#include "core/settings.h"
#include "copilot/terminal_memory.h"
#include "support/temp_home.h"
#include "app/registry.h"
#include "support/xvfb.h"
// Xlib's macros (None, Bool, Status) would break the headers above: it comes last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

namespace kh {
namespace {

using nlohmann::json;

CommandReply call(const std::shared_ptr<AppState>& state, const std::string& name, json args) {
  // Built once and reused by every call in the process.
  static const auto table = build_command_table();
  std::optional<CommandReply> reply;
  // A false return fails the test with the command name. The reply is caught in an optional, so a
  // callback that never fires shows up as an empty optional.
  EXPECT_TRUE(dispatch_command(*table, state, name, {std::move(args)}, [&](CommandReply r) { reply.emplace(std::move(r)); }))
      << name;
  EXPECT_TRUE(reply) << name << " answers on the dispatching thread";
  // With no reply, a failed reply is returned so the caller's ASSERTs fail instead of
  // dereferencing an empty optional.
  return reply ? std::move(*reply) : fail("<no answer>");
}

// ordered_json keeps insertion order, so comparing these vectors checks the exact field order of a
// reply and not just which fields it has.
std::vector<std::string> keys(const nlohmann::ordered_json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(AiToolsCommands, AnswerThroughTheCommandTable) {
  test::TempHome home;
  auto state = std::make_shared<AppState>();
  DesktopSettings settings = default_desktop_settings();
  // With this language, the details and the configure message come back as the zh-CN literals
  // checked below.
  settings.language = "zh-CN";
  // A path that cannot exist. The report echoes it under cli_bin_detected exactly as given.
  settings.cli_bin_path = "/no/such/task-lamp.mjs";
  state->settings.set(settings);

  auto report = call(state, "detect_ai_clis", json::object());
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(keys(*report), (std::vector<std::string>{"claude", "codex", "antigravity", "cli_bin_detected"}));
  EXPECT_EQ(keys((*report)["codex"]), (std::vector<std::string>{"id", "name", "installed", "hooks_ok", "mcp_ok",
                                                                 "hooks_path", "mcp_path", "details"}));
  EXPECT_EQ((*report)["cli_bin_detected"], "/no/such/task-lamp.mjs");
  EXPECT_EQ((*report)["claude"]["details"], "尚未接入 TaskLamp");

  // Every key but useNpx is present, with empty values, so the absent useNpx is the only reason
  // for the error.
  auto missing = call(state, "configure_ai_clis", json{{"targets", json::array()}, {"clockUrl", ""}, {"cliBinPath", ""}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), missing_key_text("configure_ai_clis", "useNpx"));

  auto configured = call(state, "configure_ai_clis",
                         json{{"targets", {"claude"}}, {"clockUrl", "127.0.0.1:9"}, {"cliBinPath", ""}, {"useNpx", true}});
  ASSERT_TRUE(configured) << configured.error();
  EXPECT_EQ(keys(*configured), (std::vector<std::string>{"ok", "backups", "updated_files", "report", "message"}));
  EXPECT_EQ((*configured)["message"], "已备份原配置并完成 Claude Code / Codex / Antigravity 安全合并");
  EXPECT_EQ((*configured)["report"]["claude"]["details"], "Hooks + MCP 已配置");

  // Disabling a tool replies with JSON null. The change shows in the next state query.
  auto switched = call(state, "set_clock_tool_enabled", json{{"toolId", "set_timer"}, {"enabled", false}});
  ASSERT_TRUE(switched) << switched.error();
  EXPECT_TRUE(switched->is_null());
  auto tools = call(state, "get_clock_tools_state", json::object());
  ASSERT_TRUE(tools);
  EXPECT_EQ(keys(*tools), (std::vector<std::string>{"tools", "recent_calls", "model_readiness"}));
  EXPECT_EQ((*tools)["tools"].size(), 8u);
  // The test expects the disabled set_timer at index 2 of the eight tools.
  EXPECT_EQ((*tools)["tools"][2]["enabled"], false);
  EXPECT_EQ(keys((*tools)["model_readiness"]), (std::vector<std::string>{"tier", "model_label", "params_b",
                                                                          "max_recommended_tools", "advice_zh",
                                                                          "advice_en"}));
}

TEST(AiToolsCommands, TheTickRemembersTheForegroundTerminal) {
  test::XvfbServer xvfb;
  ASSERT_TRUE(xvfb.running()) << xvfb.failure();
  // Points X clients at the private server and unsets WAYLAND_DISPLAY, so the X11 path is taken.
  test::ScopedEnv display("DISPLAY", xvfb.display().c_str());
  test::ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  // Cleared first, so the wait below can only succeed once the tick writes the new value.
  last_terminal_app().set("");

  // An editor's window in front, marked the way a window manager marks the active window.
  Display* desk = XOpenDisplay(xvfb.display().c_str());
  ASSERT_NE(desk, nullptr);
  Window editor = XCreateSimpleWindow(desk, DefaultRootWindow(desk), 0, 0, 10, 10, 0, 0, 0);
  // The hint is name then class. The expected value later is the class part.
  XClassHint hint{const_cast<char*>("editor"), const_cast<char*>("Cursor")};
  XSetClassHint(desk, editor, &hint);
  unsigned long active = editor;
  // The root window's _NET_ACTIVE_WINDOW holds one 32-bit window id, here the editor window.
  XChangeProperty(desk, DefaultRootWindow(desk), XInternAtom(desk, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(&active), 1);
  // Flushes the requests so the property is visible to other connections before the hook runs.
  XSync(desk, False);

  // The step the tick runs, as the hub installs it; it may finish on a thread of its own.
  SubsystemHooks hooks;
  install_subsystem_hooks(hooks);
  ASSERT_TRUE(static_cast<bool>(hooks.tick.remember_foreground_terminal));
  auto state = std::make_shared<AppState>();
  hooks.tick.remember_foreground_terminal(*state);
  // Polls for up to 30 seconds because the hook may finish on another thread. The loop ends early
  // once the value appears.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (last_terminal_app().read_or("") != "Cursor" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(last_terminal_app().read_or("?"), "Cursor");
  XCloseDisplay(desk);
}

}  // namespace
}  // namespace kh
