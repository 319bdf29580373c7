/*
 * Builds file trees for tests: a temporary folder removed with its owner, a fake sys and dev tree
 * in which each add lays out one serial port, and a link state kept on loopback. Bus numbers come
 * from one counter per FakeSysfs, so every added device gets its own folder.
 */
#include "support/link_fixtures.h"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>

namespace kh::test {

namespace fs = std::filesystem;

namespace {

// Creates any missing parent folders and ends the text with a newline.
void write_text(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text << "\n";
}

}  // namespace

ScratchDir::ScratchDir() {
  std::string pattern = (fs::temp_directory_path() / "kh-test-XXXXXX").string();
  // mkdtemp replaces the trailing Xs in place, which is why the string's own buffer is passed.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // Errors are ignored, so the destructor never throws.
  fs::remove_all(path_, ec);
}

FakeSysfs::FakeSysfs(const fs::path& root) : root_(root) {
  fs::create_directories(sysfs() / "class" / "tty");
  fs::create_directories(dev());
}

void FakeSysfs::add(const FakeTty& tty) {
  // Laid out as the kernel does: class/tty/NAME links to the tty's own folder under devices/,
  // whose "device" link names the hardware (a USB interface below its USB device).
  fs::path tty_dir = sysfs() / "devices" / "virtual" / "tty" / tty.name;
  if (tty.has_device) {
    fs::path hardware;
    if (!tty.vendor.empty()) {
      // A vendor makes it a USB device under usb1. For example, the first device added is 1-1 and
      // its interface is 1-1:1.0.
      fs::path usb_device = sysfs() / "devices" / "pci0000:00" / "usb1" / ("1-" + std::to_string(next_bus_++));
      write_text(usb_device / "idVendor", tty.vendor);
      write_text(usb_device / "idProduct", tty.product);
      if (!tty.usb_serial.empty()) write_text(usb_device / "serial", tty.usb_serial);
      hardware = usb_device / (usb_device.filename().string() + ":1.0");
    } else {
      // Without a vendor the hardware is a pnp slot, such as 00:01 for the first one, and no
      // idVendor is written.
      hardware = sysfs() / "devices" / "pnp0" / ("00:0" + std::to_string(next_bus_++));
    }
    fs::create_directories(hardware);
    tty_dir = hardware / "tty" / tty.name;
    fs::create_directories(tty_dir);
    // Relative targets keep the links valid wherever root lies.
    fs::create_directory_symlink(fs::relative(hardware, tty_dir), tty_dir / "device");
    if (!tty.driver.empty()) {
      fs::path driver = sysfs() / "bus" / (tty.vendor.empty() ? "pnp" : "usb") / "drivers" / tty.driver;
      fs::create_directories(driver);
      fs::create_directory_symlink(fs::relative(driver, hardware), hardware / "driver");
    }
  }
  // Also reached when has_device is false; the tty then lives under devices/virtual/tty with no
  // device link.
  fs::create_directories(tty_dir);
  if (!tty.port_type.empty()) write_text(tty_dir / "type", tty.port_type);
  fs::create_directory_symlink(fs::relative(tty_dir, sysfs() / "class" / "tty"), sysfs() / "class" / "tty" / tty.name);
  // The dev entry is a symlink to target, so opening it reaches the simulator's terminal.
  if (!tty.target.empty()) fs::create_symlink(tty.target, dev() / tty.name);
}

DeviceLinkState loopback_link_state(const fs::path& scratch, unsigned short mdns_port) {
  DeviceLinkState link;
  link.mdns.destination_address = "127.0.0.1";
  link.mdns.destination_port = mdns_port;
  link.mdns.accept_loopback_sources = true;
  // Only empty-sys is created, while empty-dev is only named.
  fs::create_directories(scratch / "empty-sys");
  link.usb.discovery.sysfs = scratch / "empty-sys";
  link.usb.discovery.dev = scratch / "empty-dev";
  link.usb.lock_file = scratch / "kalvory-usb-serial.lock";
  // The simulated clock answers from a thread of the test; a busy machine can hold it back past
  // the hub's short PING waits.
  link.usb.ping_open_port = std::chrono::milliseconds(1500);
  link.usb.ping_new_port = std::chrono::milliseconds(1500);
  link.clock_lan_accept_loopback = true;
  return link;
}

}  // namespace kh::test
