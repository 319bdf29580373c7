#pragma once
// The seam between the hub and its desktop shell module (kalvory-shell.so: the GTK window, the
// WebKit view, the tray). The hub loads the module with dlopen only when it opens a window, so a
// headless start never maps GTK or WebKit. The module links none of the hub: everything it needs
// from it arrives as plain values and functions in these records, and it hands back one table.
// Both sides are built from the same tree in one build; the table carries a version and the sizes
// of the records so that a stale module is refused rather than run.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_context.h"
#include "app/setup.h"
#include "core/result.h"
#include "app/shell/app_icon.h"

namespace kh::platform {

struct MainWindow;

// One file of the embedded front end as the window's custom scheme serves it.
struct ShellAsset {
  std::string bytes;
  std::string media_type;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The hub's side of one window's page. Scripts handed to `run_script` are run in the page on the
// GTK main thread; the functions may be called from any thread.
struct ShellPage {
  // The file for a path of kalvory://app/, or the error the request fails with.
  std::function<Result<ShellAsset>(const std::string& path)> serve_asset;
  // A message the page posted to the "kalvory" handler; the answer comes back as a script.
  std::function<void(const std::string& message, std::function<void(const std::string& script)> run_script)>
      on_message;
  // Starts forwarding events as scripts; answers the function that stops it.
  std::function<std::function<void()>(std::function<void(const std::string& script)> run_script)> subscribe_events;
  // A web link the page tried to follow: it opens in the browser.
  std::function<void(const std::string& url)> open_link;
};

struct ShellWindowSetup {
  MainWindowSpec layout;
  IconImage icon;
  ShellPage page;
  // Built for developers: the web inspector is offered.
  bool developer_extras = false;
};

// What the running shell offers the hub once its window exists.
struct ShellRunControls {
  std::function<void()> show_main_window;
  std::function<bool()> main_window_visible;
};

struct ShellRunSetup {
  ShellWindowSetup window;
  std::function<void(ShellRunControls)> on_controls;
  // The setup hook, run once after the window exists and before the loop processes events. The
  // tray builder it gets stores the icon through `store_tray_icon` first.
  std::function<Status(const TrayBuilder& tray)> setup;
  std::function<Result<std::filesystem::path>()> store_tray_icon;
};

inline constexpr int kShellModuleVersion = 1;
inline constexpr const char* kShellModuleEntry = "kalvory_shell_module";

struct ShellModuleApi {
  int version = kShellModuleVersion;
  std::size_t api_size = sizeof(ShellModuleApi);
  std::size_t window_setup_size = sizeof(ShellWindowSetup);
  std::size_t run_setup_size = sizeof(ShellRunSetup);

  // GTK can open the display (DISPLAY or WAYLAND_DISPLAY). Call on the main thread first.
  bool (*display_available)();
  Status (*run_shell)(const ShellRunSetup& setup);
  std::shared_ptr<MainWindow> (*open_window)(const ShellWindowSetup& setup);
  bool (*window_loaded)(const MainWindow& window);
  bool (*window_shown)(const MainWindow& window);
  std::optional<IconImage> (*window_icon)(const MainWindow& window);
  void (*show_window)(MainWindow& window);
  void (*request_close)(MainWindow& window);
  void (*run_page_script)(MainWindow& window, const std::string& body, std::function<void(Result<std::string>)> done);
  void (*run_on_main_thread)(std::function<void()> work);
  // Turns the main loop once; answers whether anything was dispatched.
  bool (*iterate_main_loop)(bool may_block);
};

// The module's one exported symbol: its table.
using ShellModuleEntry = const ShellModuleApi* (*)();

}  // namespace kh::platform
