#pragma once
// Serial ports on Linux: finding the clock's port in sysfs, opening a port exclusively with the
// clock's line settings, byte-level reads and writes with short waits, and the lock file that keeps
// other programs off the clock while this one talks to it.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace kh::platform {

// Where discovery looks: the sysfs root (its "class/tty" lists the ports) and the folder that holds
// the device nodes. Tests hand in a fake tree.
struct SerialDiscoveryRoots {
  std::filesystem::path sysfs = "/sys";
  std::filesystem::path dev = "/dev";
};

// Device paths of the attached serial ports, best first, without duplicates: the clock's own USB
// interface (vendor 303a, product 1001), then ports of USB serial drivers (cdc_acm, cp210x,
// ch341, ftdi_sio, ...), then other real serial ports; each group in byte order of the name.
// Virtual terminals, Bluetooth ports and legacy ttyS ports with no UART behind them are left out.
// Never fails: an unreadable tree gives fewer ports.
std::vector<std::string> list_serial_ports(const SerialDiscoveryRoots& roots = {});

// One USB serial interface of the clock (303a:1001) that is present: its device path and the USB
// serial number of the device it belongs to (empty when the device reports none).
struct ClockUsbInterface {
  std::string port;
  std::string serial_number;
};

// The clock's USB serial interfaces, in byte order of the port name. Never fails.
std::vector<ClockUsbInterface> list_clock_usb_interfaces(const SerialDiscoveryRoots& roots = {});

// An open file descriptor, closed with the object.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

// An open serial device. Closing it gives up the exclusive use.
struct SerialDevice {
  UniqueFd fd;
  ~SerialDevice();
  SerialDevice() = default;
  SerialDevice(SerialDevice&&) = default;
  SerialDevice& operator=(SerialDevice&&) = default;
};

// Opens `path` for exclusive use: raw 115200 8N1 without flow control, DTR then RTS asserted,
// pending input discarded. A pseudo-terminal, which has no modem lines, opens all the same.
// Errors: for a port this user may not open, the text of `serial_access_denied_text`
// (serial_access.h); else "open({}) failed: {}" and the line-setting failures.
Result<SerialDevice> open_serial_device(const std::string& path);

// Hands bytes to the driver without blocking: the count it took (0 when it is full), or the
// system's error text.
Result<std::size_t> serial_device_write(SerialDevice& device, std::string_view bytes);

// Waits at most `wait` for input, then reads up to `max` bytes: "" when nothing came. A device that
// went away is an error.
Result<std::string> serial_device_read(SerialDevice& device, std::size_t max, std::chrono::milliseconds wait);

// Throws away whatever the device sent that nobody has read yet.
void serial_device_discard_input(SerialDevice& device);

// The cross-process lock file, held for as long as the object lives.
struct SerialLockFile {
  UniqueFd fd;
};

// The lock file "kalvory-usb-serial.lock" in the user's own run-time folder (`user_runtime_dir`,
// never the shared temporary folder); empty when that folder cannot be used.
std::filesystem::path default_serial_lock_path();

// Takes the lock file, waiting `retry_every` between attempts while another holder keeps it, for
// at most `give_up_after`. Errors: "USB serial lock timeout ({}ms): {}" (the wait, the path) and
// "open({}) failed: {}".
Result<SerialLockFile> acquire_serial_lock_file(
    const std::filesystem::path& path, std::chrono::milliseconds retry_every = std::chrono::milliseconds(15),
    std::chrono::milliseconds give_up_after = std::chrono::milliseconds(1500));

}  // namespace kh::platform
