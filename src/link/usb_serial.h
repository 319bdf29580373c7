#pragma once
// The USB serial link to the clock: the three shared cells (transaction lock, open port, last good
// port), choosing and opening the clock's port with a PING, and the line-level reads and writes
// every frame passes through.
//
// Every USB conversation has one shape: `run_usb_conversation` takes the transaction lock, the
// body runs one or more exchanges (each starts with `ensure_serial_port`), and the port is closed
// before the lock is released. Lock order: transaction lock, serial port cell, last good port.
// These functions block; run them off the user-interface thread.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/cell.h"
#include "core/result.h"
#include "platform/serial_port.h"
#include "state/usb_serial_link.h"

namespace kh {

inline constexpr std::size_t kSerialPendingLimit = 131072;

// Whether a USB attempt is worth making: a preferred port with a non-blank character, or at least
// one discovered port.
bool usb_port_available(const UsbSerialLink& link, const std::string& preferred_port);

// Makes sure a live clock port is open in the serial port cell and gives its name. Errors:
// "Serial mutex poisoned", "no_active_usb_hil_device", and the access text of
// `serial_access_denied_text` when no clock answered and the clock's own port (the preferred port,
// or a discovered port whose USB device is the clock's) may not be opened by this user.
Result<std::string> ensure_serial_port(const UsbSerialLink& link, const std::string& preferred_port);

// Closes the open port, if any. Never fails.
void close_serial_port(const UsbSerialLink& link);

// Writes every byte within 500 ms. Errors: "Serial write timeout", "Serial WriteFile error: {}".
Status serial_write_all(OpenSerialPort& port, std::string_view bytes);

// Takes the first complete line out of received bytes: trimmed, invalid UTF-8 replaced. Nothing
// while no line feed has arrived.
std::optional<std::string> take_serial_line(std::string& pending);

// The next complete line (trimmed, invalid UTF-8 replaced), or nothing when `timeout` passes
// first; a line already buffered is returned even with a zero timeout. Error:
// "Serial ReadFile error: {}".
Result<std::optional<std::string>> serial_read_line(OpenSerialPort& port, std::chrono::milliseconds timeout);

// The first line containing `marker`, from the marker to the end of the line; nothing when the
// timeout passes. Other lines are dropped.
Result<std::optional<std::string>> wait_for_serial_marker(OpenSerialPort& port, std::string_view marker,
                                                          std::chrono::milliseconds timeout);

// Empties the pending buffer and the driver's receive queue, so that nothing the clock sent before
// a request is taken for its answer.
void discard_serial_input(OpenSerialPort& port);

// Writes "@@HIL:PING@@" and waits `wait` for a well-formed PONG.
bool ping_serial_port(OpenSerialPort& port, std::chrono::milliseconds wait);

// Runs `body(port)` while holding the serial port cell. Errors: "Serial mutex poisoned", "Serial
// disconnected" (no port open). `body` returns a Result.
template <class F>
auto with_serial_port(const UsbSerialLink& link, F&& body) -> decltype(body(std::declval<OpenSerialPort&>())) {
  using R = decltype(body(std::declval<OpenSerialPort&>()));
  std::optional<R> out;
  bool entered = link.serial_port->write([&](SerialPortSlot& slot) {
    if (!slot) {
      out.emplace(fail("Serial disconnected"));
      return;
    }
    out.emplace(body(*slot));
  });
  if (!entered) return R(fail("Serial mutex poisoned"));
  return std::move(*out);
}

// One USB conversation: holds the transaction lock while `body()` runs, then closes the port
// whatever the body returned. `body` returns a Result. An exception from the body still closes the
// port, leaves the transaction lock poisoned (later conversations fail with "USB transaction mutex
// poisoned") and propagates.
template <class F>
auto run_usb_conversation(const UsbSerialLink& link, F&& body) -> decltype(body()) {
  using R = decltype(body());
  std::optional<R> out;
  bool entered = link.usb_transaction->write([&](std::monostate&) {
    try {
      out.emplace(body());
    } catch (...) {
      close_serial_port(link);
      throw;
    }
    close_serial_port(link);
  });
  if (!entered) return R(fail("USB transaction mutex poisoned"));
  return std::move(*out);
}

}  // namespace kh
