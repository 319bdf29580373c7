#include "app/run.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/app_context.h"
#include "state/app_state.h"
#include "app/hub.h"
#include "state/runtime_asio.h"
#include "app/setup.h"
#include "state/shared_stores.h"
#include "core/language.h"
#include "core/paths.h"
#include "core/settings_file.h"
#include "platform/desktop_input.h"
#include "app/shell/bridge.h"
#include "app/shell/desktop_shell.h"
#include "platform/locale.h"
#include "platform/runtime_dir.h"
#include "speech/temp_files.h"
#include "app/registry.h"

namespace kh {

namespace {

[[noreturn]] void fatal(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  end_process(101);
}

void print_ui_address(const platform::Bridge& bridge) {
  std::printf("Kalvory Hub UI: %s\n", platform::bridge_ui_address(bridge).c_str());
  std::fflush(stdout);
}

// Headless: the bridge is the only door, and the main thread waits for a signal to end.
int run_headless(Hub& hub, const SetupInputs& inputs, std::uint16_t ui_port, const sigset_t& stop_signals) {
  auto bridge = platform::start_bridge(server_io(*hub.runtime), bridge_door(hub), ui_port);
  if (!bridge) fatal("error while running Kalvory Desktop app: " + bridge.error());
  std::shared_ptr<platform::Bridge> door = *bridge;
  hub.state->shell.show_main_window = [door] { print_ui_address(*door); };
  hub.state->shell.main_window_visible = [door] { return platform::bridge_event_clients(*door) > 0; };
  hub.state->shell.exit_app = [](int status) { end_process(status); };
  hub.state->shell.ui_bridge_port = [door] { return std::optional<std::uint16_t>(platform::bridge_port(*door)); };
  print_ui_address(*door);

  if (auto set = setup_hook(hub.state, inputs, nullptr); !set) fatal("error while running Kalvory Desktop app: " + set.error());

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  end_process(0);
}

// Whether the hub opens its window: a named display, the shell module loaded and GTK able to
// open the display. Only then are GTK and WebKit loaded at all; otherwise a line says why the UI
// goes to the loopback bridge instead.
bool choose_window() {
  if (!platform::desktop_display_named()) {
    std::fprintf(stderr, "[Kalvory Shell] no desktop display: serving the UI on the loopback bridge\n");
    return false;
  }
  if (auto loaded = platform::load_desktop_shell(); !loaded) {
    std::fprintf(stderr, "[Kalvory Shell] the desktop shell cannot be used (%s): serving the UI on the loopback bridge\n",
                 loaded.error().c_str());
    return false;
  }
  if (!platform::desktop_display_available()) {
    std::fprintf(stderr, "[Kalvory Shell] no desktop display: serving the UI on the loopback bridge\n");
    return false;
  }
  return true;
}

}  // namespace

void end_process(int status) {
  end_temp_files();
  platform::end_private_runtime_dir();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

int run(const RunOptions& options) {
  // A peer that closes its end while the hub writes is that write's error (EPIPE), never the end
  // of the program.
  ::signal(SIGPIPE, SIG_IGN);
  set_user_locale_reader(platform::user_locale_name);
  bool windowed = !options.headless && choose_window();
  // After the toolkit set its own, so that its connections keep their handler.
  platform::install_x_error_handler();

  // Headless, the main thread ends the process on SIGINT/SIGTERM; every thread started from here
  // on inherits the blocked mask so that only sigwait sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  if (!windowed) pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  if (auto data = prepare_data_dir(); !data) fatal("Kalvory Hub cannot start: " + data.error());

  SubsystemHooks hooks;
  install_subsystem_hooks(hooks);
  Hub hub = start_hub(hooks);
  // Set before either door opens, so every command sees it.
  hub.state->firmware_catalog_origin = options.firmware_catalog;

  DesktopSettings snapshot = settings_snapshot(*hub.state);
  SetupInputs inputs{snapshot.language, snapshot.asr_locale};

  auto context = build_app_context_on_large_stack();
  if (!context) fatal("error while running Kalvory Desktop app: " + context.error());

  if (!windowed) return run_headless(hub, inputs, options.ui_port, stop_signals);

  platform::DesktopShellSetup shell;
  shell.context = *context;
  shell.state = hub.state;
  shell.dispatch = [&hub](const std::string& name, CommandPayload payload, CommandResponder respond) {
    return dispatch(hub, name, std::move(payload), std::move(respond));
  };
  shell.events = hub.events;
  shell.setup = [&hub, inputs](const TrayBuilder& tray) { return setup_hook(hub.state, inputs, &tray); };
  shell.exit = [](int status) { end_process(status); };
  if (auto ran = platform::run_desktop_shell(shell); !ran) fatal("error while running Kalvory Desktop app: " + ran.error());
  end_process(0);
}

}  // namespace kh
