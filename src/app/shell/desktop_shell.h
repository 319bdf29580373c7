#pragma once
// The desktop shell on Linux: a GTK 3 window labelled "main" with a WebKitGTK view on the embedded
// front end (custom URI scheme "kalvory"), commands through a script-message handler, events
// through evaluate_javascript, and the tray through AppIndicator. All of it lives in the module
// kalvory-shell.so, loaded on first use (load_desktop_shell); these functions forward to it and
// need it loaded, except the first three.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app_context.h"
#include "state/commands.h"
#include "state/event_hub.h"
#include "app/setup.h"
#include "app/shell/app_icon.h"

namespace kh {
struct AppState;
}

namespace kh::platform {

// Whether the environment names a desktop display (DISPLAY or WAYLAND_DISPLAY). Loads nothing.
bool desktop_display_named();

// Where the shell module is looked for: $KALVORY_SHELL_MODULE when set, else kalvory-shell.so
// beside the running program.
std::filesystem::path desktop_shell_module_path();

// Loads the shell module once (later calls answer the first outcome): the error says why it could
// not be used (missing, not loadable, or from another build).
Status load_desktop_shell();

// Whether GTK can open the named display. Call on the main thread before any other GTK use.
bool desktop_display_available();

struct DesktopShellSetup {
  AppContext context;
  std::shared_ptr<AppState> state;
  std::function<bool(const std::string& name, CommandPayload payload, CommandResponder respond)> dispatch;
  std::shared_ptr<EventHub> events;
  // The setup hook, run once after the window exists and before the loop processes events.
  std::function<Status(const TrayBuilder& tray)> setup;
  std::function<void(int status)> exit;
};

// Builds the window and the tray, runs the setup hook and then the GTK main loop on this thread.
// Fills the state's shell controls (show the window, its visibility, the application's end).
Status run_desktop_shell(const DesktopShellSetup& setup);

// The main window on its own, for the shell above and for tests that drive it under Xvfb. All
// calls on the GTK main thread.
struct MainWindow;
std::shared_ptr<MainWindow> open_main_window(const DesktopShellSetup& setup);
bool main_window_loaded(const MainWindow& window);
bool main_window_shown(const MainWindow& window);
// The window's icon as the window manager gets it.
std::optional<IconImage> main_window_icon(const MainWindow& window);
// Un-minimises, shows and focuses it.
void show_main_window(MainWindow& window);
// What a close request does: hides the window (the application goes on in the tray).
void request_main_window_close(MainWindow& window);
// Runs an async function body in the page and hands its result as JSON text (or the error) to
// `done` on the main thread.
void run_page_script(MainWindow& window, const std::string& body, std::function<void(Result<std::string>)> done);
// Runs `work` on the GTK main thread (at once when called there).
void run_on_main_thread(std::function<void()> work);
// Turns the GTK main loop once; answers whether anything was dispatched.
bool iterate_main_loop(bool may_block);

}  // namespace kh::platform
