/*
 * Drives the desktop window end to end under a private X server: it loads the shell module into
 * the test process, starts a hub, opens the main window and then reaches the page only through
 * page scripts run on the GTK main loop. pump_until turns that loop until a condition holds,
 * page_value runs one script through it and parses the JSON reply, and page_text reads one
 * element's text by its test id. The single test checks, in order, the load and icon, the drawn
 * frame and language, a command through the script-message handler, an event pushed from hub
 * state, a view loaded when first opened, and close and show.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "app/app_context.h"
#include "state/app_state.h"
#include "app/hub.h"
#include "app/shell/desktop_shell.h"
#include "support/hub_fixture.h"
#include "support/temp_home.h"
#include "support/xvfb.h"

namespace kh {
namespace {

using nlohmann::json;

// Turns the GTK main loop until `done` holds or the time is up.
bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  // The deadline is checked only after `done` fails, so a condition that already holds returns
  // true even with a zero limit.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // When a non-blocking turn reports false, the loop sleeps 5 ms before checking again instead
    // of spinning.
    if (!platform::iterate_main_loop(false)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Runs a script in the page and waits for its JSON result.
Result<json> page_value(platform::MainWindow& window, const std::string& body) {
  std::optional<Result<std::string>> out;
  // The callback fires during main-loop turns, so the result only arrives while pump_until below
  // iterates.
  platform::run_page_script(window, body, [&](Result<std::string> r) { out.emplace(std::move(r)); });
  if (!pump_until([&] { return out.has_value(); })) return fail("the script did not finish");
  // A script failure comes back as an Error carrying the page's message.
  if (!*out) return Error{out->error()};
  // json::parse throws on text that is not JSON rather than returning a failure.
  return json::parse(out->value());
}

bool mapped_in_this_process(const std::string& library) {
  std::ifstream maps("/proc/self/maps");
  // A substring match on each mapping line, so the name may appear anywhere in a mapped path.
  for (std::string line; std::getline(maps, line);)
    if (line.find(library) != std::string::npos) return true;
  return false;
}

std::string page_text(platform::MainWindow& window, const std::string& test_id) {
  // The id is spliced into the selector as is, so it must not contain a double quote.
  auto v = page_value(window, "const e = document.querySelector('[data-testid=\"" + test_id +
                                  "\"]'); return e ? e.textContent : null;");
  // A missing element (null), a non-string or a failed script all become "", so callers polling
  // for text simply keep pumping.
  return v && v->is_string() ? v->get<std::string>() : "";
}

TEST(DesktopWindow, LoadsThePageAndAnswersACommandThroughTheScriptDoor) {
  test::XvfbServer x;
  if (!x.running()) GTEST_SKIP() << "no X server for the window: " << x.failure();
  // These variables last for the test's scope and point GDK at the virtual X display with the X11
  // backend, with no Wayland display to pick instead.
  test::ScopedEnv display("DISPLAY", x.display().c_str());
  test::ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  test::ScopedEnv backend("GDK_BACKEND", "x11");
  test::ScopedEnv accessibility("NO_AT_BRIDGE", "1");
  test::ScopedEnv compositing("WEBKIT_DISABLE_COMPOSITING_MODE", "1");
  test::ScopedEnv dmabuf("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
  test::ScopedEnv software("LIBGL_ALWAYS_SOFTWARE", "1");

  test::TempHome home;
  // Written before the app context is built; the "en" here is what the page's language checks
  // below expect.
  home.write(".kalvory/desktop_config.json", test::safe_settings_json(R"({"language":"en"})"));
  // The window comes from the shell module built beside the hub; this process maps it only now.
  const char* build_dir = std::getenv("KH_BUILD_DIR");
  if (build_dir == nullptr) GTEST_SKIP() << "KH_BUILD_DIR names the build folder (ctest sets it)";
  const std::string module = std::string(build_dir) + "/kalvory-shell.so";
  // Set just before load_desktop_shell is called, since the module path is passed only through
  // this variable.
  test::ScopedEnv module_path("KALVORY_SHELL_MODULE", module.c_str());
  auto loaded = platform::load_desktop_shell();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_TRUE(mapped_in_this_process("kalvory-shell.so"));
  EXPECT_TRUE(mapped_in_this_process("libwebkit2gtk-4.1.so"));
  Hub hub = start_hub({});
  // Checked after the module is loaded and the hub started.
  ASSERT_TRUE(platform::desktop_display_available());

  auto context = build_app_context();
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->main_window.label, "main");
  EXPECT_EQ(context->main_window.title, "Kalvory Hub");
  platform::DesktopShellSetup setup;
  setup.context = *context;
  setup.state = hub.state;
  setup.events = hub.events;
  // The lambda captures the hub by reference, so the window must be destroyed before stop_hub; see
  // the reset at the end.
  setup.dispatch = [&hub](const std::string& name, CommandPayload payload, CommandResponder respond) {
    return dispatch(hub, name, std::move(payload), std::move(respond));
  };
  auto window = platform::open_main_window(setup);
  // Waits up to pump_until's default 30 s.
  ASSERT_TRUE(pump_until([&] { return platform::main_window_loaded(*window); })) << "the page did not load";
  EXPECT_EQ(platform::main_window_icon(*window), std::optional<platform::IconImage>(platform::clock_face_icon()))
      << "the window carries the program's icon, the tray's drawing";
  // The shell draws its frame: navigation, the top bar's language select, the home view.
  ASSERT_TRUE(pump_until([&] { return page_text(*window, "nav").find("My Companion") != std::string::npos; }))
      << "the page did not draw the shell";
  ASSERT_TRUE(pump_until([&] {
    auto v = page_value(*window,
                        "const s = document.querySelector('[data-testid=\"language-select\"]');"
                        "return [document.documentElement.lang, s ? s.value : null,"
                        " !!document.querySelector('[data-testid=\"home-view\"]')];");
    // All three must match: the html lang, the select's value, and a drawn home view.
    return v && *v == json::array({"en", "en", true});
  })) << "the page did not show the settings' language";

  // One command through the script-message door, answered through the page's receiver.
  auto answer = page_value(*window, R"(
    return await new Promise((resolve) => {
      const shell = window.__kalvoryShell;
      const original = shell.reply;
      shell.reply = (id, ok, value) => (id === 424242 ? resolve({ ok, value }) : original(id, ok, value));
      window.webkit.messageHandlers.kalvory.postMessage(
        JSON.stringify({ id: 424242, command: "play_voice_clip", args: {} }));
    });)");
  // The page script wraps shell.reply to catch only id 424242 and forwards every other reply, so
  // the page's own traffic keeps working.
  ASSERT_TRUE(answer) << answer.error();
  // The empty args make the command fail its required-key check, and that message is what arrives
  // as the value.
  EXPECT_EQ((*answer)["ok"], false);
  EXPECT_EQ((*answer)["value"],
            "command play_voice_clip missing required key wavPath");

  // The event door: a published snapshot reaches the page.
  GlintState clock;
  clock.connected = true;
  clock.via = "usb";
  ASSERT_TRUE(emit_glint_state(*hub.state, clock));
  // The page turns the "usb" link into the label it shows.
  EXPECT_TRUE(pump_until([&] { return page_text(*window, "connection") == "USB Direct"; }));

  // A view whose code loads when first opened comes through the window's own scheme, with the
  // panels it places.
  ASSERT_TRUE(page_value(*window, "document.querySelector('[data-testid=\"nav-settings\"]').click(); return true;"));
  EXPECT_TRUE(pump_until([&] {
    auto v = page_value(*window,
                        "return [!!document.querySelector('[data-testid=\"settings-view\"]'),"
                        " !!document.querySelector('[data-testid=\"clock-tools\"]'),"
                        " !!document.querySelector('[data-testid=\"view-error\"]')];");
    // The settings view and its clock tools are drawn and no view error is shown.
    return v && *v == json::array({true, true, false});
  })) << "the settings view did not draw in the window";

  // Closing hides the window; showing brings it back.
  platform::request_main_window_close(*window);
  // A close request only hides the window, so the same object can be shown again.
  EXPECT_FALSE(platform::main_window_shown(*window));
  platform::show_main_window(*window);
  EXPECT_TRUE(platform::main_window_shown(*window));

  // Destroys the window while the hub its dispatch refers to still runs.
  window.reset();
  stop_hub(hub);
}

}  // namespace
}  // namespace kh
