#include "link/usb_serial.h"

#include <algorithm>
#include <thread>

#include "core/text.h"
#include "platform/serial_access.h"

namespace kh {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kReadChunk = 512;
constexpr milliseconds kReadPoll{25};
constexpr milliseconds kWriteDeadline{500};
constexpr milliseconds kWriteRetry{2};

milliseconds time_left(Clock::time_point deadline) {
  auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? left : milliseconds(0);
}

// Lock file, device, line settings, then the PING that proves a clock is on the other end. The
// failure text is for debugging only: the caller tries the next candidate.
Result<OpenSerialPort> open_clock_port(const UsbSerialLink& link, const std::string& candidate) {
  const std::filesystem::path lock_path = link.lock_file ? *link.lock_file : platform::default_serial_lock_path();
  if (lock_path.empty()) return fail("USB serial lock folder unusable");
  auto lock = platform::acquire_serial_lock_file(lock_path);
  if (!lock) return fail(lock.error());
  std::string path = starts_with(candidate, "/") ? candidate : (link.discovery.dev / candidate).string();
  auto device = platform::open_serial_device(path);
  if (!device) return fail(device.error());
  OpenSerialPort port{candidate, std::string(), std::move(*lock), std::move(*device)};
  port.pending.reserve(2048);
  if (!ping_serial_port(port, link.ping_new_port)) return fail("no PONG from " + candidate);
  return port;
}

// Whether sysfs shows the clock's own USB interface (303a:1001) behind a discovered port; sysfs
// tells without access to the port itself.
bool is_clock_port(const UsbSerialLink& link, const std::string& candidate) {
  const auto clocks = platform::list_clock_usb_interfaces(link.discovery);
  return std::any_of(clocks.begin(), clocks.end(), [&](const auto& clock) { return clock.port == candidate; });
}

}  // namespace

bool usb_port_available(const UsbSerialLink& link, const std::string& preferred_port) {
  if (!trim(preferred_port).empty()) return true;
  return !platform::list_serial_ports(link.discovery).empty();
}

void discard_serial_input(OpenSerialPort& port) {
  port.pending.clear();
  platform::serial_device_discard_input(port.device);
}

bool ping_serial_port(OpenSerialPort& port, milliseconds wait) {
  discard_serial_input(port);
  if (!serial_write_all(port, "@@HIL:PING@@\n")) return false;
  auto pong = wait_for_serial_marker(port, "@@HIL_PONG:", wait);
  return pong && pong->has_value() && ends_with(**pong, "@@");
}

Result<std::string> ensure_serial_port(const UsbSerialLink& link, const std::string& preferred_port) {
  std::optional<Result<std::string>> out;
  bool entered = link.serial_port->write([&](SerialPortSlot& slot) {
    std::string wanted = trim(preferred_port);
    if (slot) {
      // A second exchange of the same conversation: a short PING re-checks the open port.
      if ((wanted.empty() || wanted == slot->name) && ping_serial_port(*slot, link.ping_open_port)) {
        out.emplace(slot->name);
        return;
      }
      slot.reset();
    }

    std::vector<std::string> candidates;
    if (!wanted.empty()) {
      candidates.push_back(wanted);
    } else {
      candidates = platform::list_serial_ports(link.discovery);
      auto last_good = link.last_good_port->read();
      if (last_good && !last_good->empty()) {
        auto it = std::find(candidates.begin(), candidates.end(), *last_good);
        if (it != candidates.end()) std::rotate(candidates.begin(), it, it + 1);
      }
    }

    // The clock's own port refused to this user (not in "dialout" on a stock desktop): say so
    // rather than that no clock is there. Any other refused port (a built-in UART, another maker's
    // adapter) is passed over like one where no clock answers: no access would make it the clock.
    std::optional<std::string> access_denied;
    for (const auto& candidate : candidates) {
      auto opened = open_clock_port(link, candidate);
      if (!opened) {
        if (!access_denied && starts_with(opened.error(), platform::kSerialAccessDeniedPrefix) &&
            (!wanted.empty() || is_clock_port(link, candidate)))
          access_denied = opened.error();
        continue;
      }
      slot.emplace(std::move(*opened));
      link.last_good_port->set(slot->name);
      out.emplace(slot->name);
      return;
    }
    out.emplace(fail(access_denied.value_or("no_active_usb_hil_device")));
  });
  if (!entered) return fail("Serial mutex poisoned");
  return std::move(*out);
}

void close_serial_port(const UsbSerialLink& link) {
  link.serial_port->write([](SerialPortSlot& slot) { slot.reset(); });
}

Status serial_write_all(OpenSerialPort& port, std::string_view bytes) {
  auto deadline = Clock::now() + kWriteDeadline;
  std::size_t written = 0;
  while (written < bytes.size()) {
    auto took = platform::serial_device_write(port.device, bytes.substr(written));
    if (!took) return fail("Serial WriteFile error: " + took.error());
    if (*took > 0) {
      written += *took;
      continue;
    }
    if (Clock::now() >= deadline) return fail("Serial write timeout");
    std::this_thread::sleep_for(kWriteRetry);
  }
  // No flush step: write(2) has already handed every byte to the kernel driver, and tcdrain would
  // wait without a bound on a clock that stopped reading.
  return {};
}

std::optional<std::string> take_serial_line(std::string& pending) {
  auto newline = pending.find('\n');
  if (newline == std::string::npos) return std::nullopt;
  std::string line = to_valid_utf8(std::string_view(pending).substr(0, newline + 1));
  pending.erase(0, newline + 1);
  return trim(line);
}

Result<std::optional<std::string>> serial_read_line(OpenSerialPort& port, milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (auto line = take_serial_line(port.pending)) return line;
    if (Clock::now() >= deadline) return std::optional<std::string>();
    auto bytes = platform::serial_device_read(port.device, kReadChunk, std::min(kReadPoll, time_left(deadline)));
    if (!bytes) return fail("Serial ReadFile error: " + bytes.error());
    if (bytes->empty()) continue;
    port.pending += *bytes;
    // A stream without line feeds (a crashed clock dumping memory) must not grow without bound.
    if (port.pending.size() > kSerialPendingLimit) port.pending.clear();
  }
}

Result<std::optional<std::string>> wait_for_serial_marker(OpenSerialPort& port, std::string_view marker,
                                                          milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    auto line = serial_read_line(port, time_left(deadline));
    if (!line) return fail(line.error());
    if (!line->has_value()) break;
    auto at = (*line)->find(marker);
    if (at != std::string::npos) return std::optional<std::string>((*line)->substr(at));
  }
  return std::optional<std::string>();
}

}  // namespace kh
