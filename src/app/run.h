#pragma once
// The run routine: loads the stores, builds the shared state and the threads, registers the state,
// the setup hook and the command table with the desktop shell and hands the main thread to it.
#include <cstdint>
#include <optional>
#include <string>

namespace kh {

struct RunOptions {
  bool headless = false;      // no window and no tray: serve the UI on the loopback bridge
  std::uint16_t ui_port = 0;  // the bridge's port (0: any free port)
  std::optional<std::string> firmware_catalog;  // replaces the vendor's catalogue origins
};

// Returns the process's exit status.
int run(const RunOptions& options);

// Every end on purpose comes here (a stop signal, the tray's Quit, a fatal start): nothing runs at
// _Exit, so the private folders the hub made in the temporary folder are removed first.
[[noreturn]] void end_process(int status);

}  // namespace kh
