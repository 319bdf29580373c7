#pragma once
// The USB serial link's records in the shared state: the open port of a conversation and the three
// shared cells (transaction lock, open port, last good port). The conversation itself lives with
// the device link (link/usb_serial.h).
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/cell.h"
#include "platform/serial_port.h"

namespace kh {

// The one open clock port of a conversation.
struct OpenSerialPort {
  std::string name;     // the port name as configured or discovered, trimmed
  std::string pending;  // received bytes that do not yet form a whole line
  // Declared before the device so that the device closes first and the lock file after it.
  platform::SerialLockFile lock_file;
  platform::SerialDevice device;
};

using SerialPortSlot = std::optional<OpenSerialPort>;

// The USB cells of the shared state. Copies share the cells, so a blocking job can take one along.
struct UsbSerialLink {
  std::shared_ptr<Cell<std::monostate>> usb_transaction = std::make_shared<Cell<std::monostate>>();
  std::shared_ptr<Cell<SerialPortSlot>> serial_port = std::make_shared<Cell<SerialPortSlot>>();
  std::shared_ptr<Cell<std::string>> last_good_port = std::make_shared<Cell<std::string>>();
  // Where ports are discovered and which lock file keeps other programs off the clock; tests
  // point these at a fake tree and a private lock file.
  platform::SerialDiscoveryRoots discovery;
  std::optional<std::filesystem::path> lock_file;  // the user's run-time folder's lock file when empty
  // How long a PING waits for its PONG on the open port and on a newly opened one. Tests whose
  // simulated clock is a thread on a loaded machine wait longer; nothing else changes.
  std::chrono::milliseconds ping_open_port{160};
  std::chrono::milliseconds ping_new_port{220};
};

}  // namespace kh
