#include "platform/serial_port.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

#include "core/paths.h"
#include "core/text.h"
#include "platform/runtime_dir.h"
#include "platform/serial_access.h"

namespace kh::platform {

namespace fs = std::filesystem;

namespace {

// Drivers of USB-to-serial bridges and of the USB modem class the clock's firmware may present.
constexpr std::array<std::string_view, 7> kUsbSerialDrivers = {
    "cdc_acm", "cp210x", "ch341", "ch343", "ftdi_sio", "pl2303", "usb_serial_simple"};

std::string error_text(int err) {
  return std::strerror(err);
}

std::string read_sysfs_value(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  return ascii_lower(trim(line));
}

bool is_within(const fs::path& path, const fs::path& root) {
  auto [root_end, path_it] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return root_end == root.end();
}

// The nearest USB device (the folder with idVendor) at or above `device` below the sysfs root.
std::optional<fs::path> usb_ancestor(fs::path device, const fs::path& sysfs_root) {
  while (is_within(device, sysfs_root) && device != sysfs_root) {
    std::error_code ec;
    if (fs::exists(device / "idVendor", ec)) return device;
    if (!device.has_parent_path() || device.parent_path() == device) break;
    device = device.parent_path();
  }
  return std::nullopt;
}

// Whether the device or one of its ancestors below the sysfs root is the given USB device.
bool has_usb_ancestor(fs::path device, const fs::path& sysfs_root, std::string_view vendor, std::string_view product) {
  auto usb = usb_ancestor(std::move(device), sysfs_root);
  return usb && read_sysfs_value(*usb / "idVendor") == vendor && read_sysfs_value(*usb / "idProduct") == product;
}

}  // namespace

std::vector<std::string> list_serial_ports(const SerialDiscoveryRoots& roots) {
  std::error_code ec;
  fs::path sysfs_root = fs::canonical(roots.sysfs, ec);
  if (ec) return {};
  std::vector<std::string> clock_ports, usb_ports, other_ports;
  for (const auto& entry : fs::directory_iterator(sysfs_root / "class" / "tty", ec)) {
    std::string name = entry.path().filename().string();
    if (starts_with(name, "rfcomm")) continue;  // Bluetooth serial links never carry the clock
    std::error_code link_ec;
    fs::path device = fs::canonical(entry.path() / "device", link_ec);
    // No device behind it: a virtual terminal, the console, or (on current kernels) a legacy ttyS
    // slot with no UART.
    if (link_ec) continue;
    // Older kernels keep a device for every legacy ttyS slot; port type 0 means no UART is there.
    if (starts_with(name, "ttyS") && read_sysfs_value(entry.path() / "type") == "0") continue;
    fs::path driver = fs::canonical(device / "driver", link_ec);
    std::string driver_name = link_ec ? std::string() : driver.filename().string();
    std::string path = (roots.dev / name).string();
    if (has_usb_ancestor(device, sysfs_root, "303a", "1001")) {
      clock_ports.push_back(path);
    } else if (std::find(kUsbSerialDrivers.begin(), kUsbSerialDrivers.end(), driver_name) != kUsbSerialDrivers.end()) {
      usb_ports.push_back(path);
    } else if (driver_name.find("bluetooth") == std::string::npos) {
      other_ports.push_back(path);
    }
  }
  std::vector<std::string> out;
  for (auto* group : {&clock_ports, &usb_ports, &other_ports}) {
    std::sort(group->begin(), group->end());
    for (auto& name : *group)
      if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  }
  return out;
}

std::vector<ClockUsbInterface> list_clock_usb_interfaces(const SerialDiscoveryRoots& roots) {
  std::error_code ec;
  fs::path sysfs_root = fs::canonical(roots.sysfs, ec);
  if (ec) return {};
  std::vector<ClockUsbInterface> out;
  for (const auto& entry : fs::directory_iterator(sysfs_root / "class" / "tty", ec)) {
    std::error_code link_ec;
    fs::path device = fs::canonical(entry.path() / "device", link_ec);
    if (link_ec) continue;
    auto usb = usb_ancestor(device, sysfs_root);
    if (!usb || read_sysfs_value(*usb / "idVendor") != "303a" || read_sysfs_value(*usb / "idProduct") != "1001")
      continue;
    // The serial number keeps its case: it is an identifier, not a keyword.
    std::string serial;
    std::ifstream in(*usb / "serial");
    if (in) std::getline(in, serial);
    out.push_back({(roots.dev / entry.path().filename()).string(), trim(serial)});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.port < b.port; });
  return out;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

SerialDevice::~SerialDevice() {
  // Exclusive mode outlives this descriptor while another one stays open (the simulator keeps its
  // own), so give it up before closing.
  if (fd.valid()) ::ioctl(fd.get(), TIOCNXCL);
}

Result<SerialDevice> open_serial_device(const std::string& path) {
  int raw = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0 && errno == EACCES) return fail(serial_access_denied_text(path));
  if (raw < 0) return fail(fmt::format("open({}) failed: {}", path, error_text(errno)));
  SerialDevice device;
  device.fd = UniqueFd(raw);
  int fd = device.fd.get();

  termios settings{};
  if (::tcgetattr(fd, &settings) != 0) return fail(fmt::format("tcgetattr({}) failed: {}", path, error_text(errno)));
  ::cfmakeraw(&settings);
  settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  settings.c_cflag |= CS8 | CREAD | CLOCAL;
  settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK | ISTRIP | IGNPAR | PARMRK | IGNBRK);
  settings.c_cc[VMIN] = 0;
  settings.c_cc[VTIME] = 0;
  ::cfsetispeed(&settings, B115200);
  ::cfsetospeed(&settings, B115200);
  if (::tcsetattr(fd, TCSANOW, &settings) != 0)
    return fail(fmt::format("tcsetattr({}) failed: {}", path, error_text(errno)));
  ::ioctl(fd, TIOCEXCL);

  // DTR first, then RTS, one at a time as the clock expects. A pseudo-terminal has no modem lines
  // and refuses these requests; the port works without them.
  int line = TIOCM_DTR;
  ::ioctl(fd, TIOCMBIS, &line);
  line = TIOCM_RTS;
  ::ioctl(fd, TIOCMBIS, &line);
  ::tcflush(fd, TCIFLUSH);
  return device;
}

Result<std::size_t> serial_device_write(SerialDevice& device, std::string_view bytes) {
  ssize_t n = ::write(device.fd.get(), bytes.data(), bytes.size());
  if (n >= 0) return static_cast<std::size_t>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::size_t{0};
  return fail(error_text(errno));
}

Result<std::string> serial_device_read(SerialDevice& device, std::size_t max, std::chrono::milliseconds wait) {
  pollfd p{device.fd.get(), POLLIN, 0};
  int ready = ::poll(&p, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(wait.count(), 0)));
  if (ready < 0) {
    if (errno == EINTR) return std::string();
    return fail(error_text(errno));
  }
  if (ready == 0) return std::string();
  std::string buffer(max, '\0');
  ssize_t n = ::read(device.fd.get(), buffer.data(), buffer.size());
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::string();
    return fail(error_text(errno));
  }
  if (n == 0) return fail("device disconnected");  // readable yet empty: the other end hung up
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

void serial_device_discard_input(SerialDevice& device) {
  ::tcflush(device.fd.get(), TCIFLUSH);
}

// In the user's own run-time folder, never the shared temporary folder, where another user could
// hold the lock or leave a file nobody may open; empty when that folder cannot be used.
fs::path default_serial_lock_path() {
  auto dir = user_runtime_dir();
  return dir ? *dir / "kalvory-usb-serial.lock" : fs::path();
}

Result<SerialLockFile> acquire_serial_lock_file(const fs::path& path, std::chrono::milliseconds retry_every,
                                                std::chrono::milliseconds give_up_after) {
  // Read access is enough to hold a lock; the file's content is never used. Not following a link
  // keeps a planted link from steering the open.
  int raw = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (raw < 0) return fail(fmt::format("open({}) failed: {}", path.string(), error_text(errno)));
  SerialLockFile lock{UniqueFd(raw)};
  auto start = std::chrono::steady_clock::now();
  while (::flock(lock.fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR)
      return fail(fmt::format("flock({}) failed: {}", path.string(), error_text(errno)));
    if (std::chrono::steady_clock::now() - start >= give_up_after)
      return fail(fmt::format("USB serial lock timeout ({}ms): {}", give_up_after.count(), path.string()));
    std::this_thread::sleep_for(retry_every);
  }
  return lock;
}

}  // namespace kh::platform
