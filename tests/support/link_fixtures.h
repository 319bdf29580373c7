#pragma once
// Test fixtures of the device link: a scratch folder, a fake sysfs tree with device nodes that
// point at simulated clocks, and a link state that never leaves the machine.
#include <filesystem>
#include <string>

#include "state/link_state.h"

namespace kh::test {

// A fresh temporary folder, removed with the object.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// What one fake serial port looks like in sysfs.
struct FakeTty {
  std::string name;        // "ttyACM0"
  std::string driver;      // "cdc_acm"; empty: no driver link
  std::string vendor;      // USB vendor id ("303a"); empty: not a USB device
  std::string product;     // USB product id
  bool has_device = true;  // false: a virtual terminal or a legacy slot with nothing behind it
  std::string port_type;   // the "type" attribute of legacy ports ("0": no UART)
  std::string target;      // the device node it stands for (a simulator's pseudo-terminal); empty: none
  std::string usb_serial;  // the USB device's serial number; empty: the device reports none
};

// A fake "/sys" and "/dev" under one folder.
class FakeSysfs {
 public:
  explicit FakeSysfs(const std::filesystem::path& root);
  void add(const FakeTty& tty);
  std::filesystem::path sysfs() const { return root_ / "sys"; }
  std::filesystem::path dev() const { return root_ / "dev"; }
  std::string dev_path(const std::string& name) const { return (dev() / name).string(); }

 private:
  std::filesystem::path root_;
  int next_bus_ = 1;
};

// A link whose multicast-DNS questions go to 127.0.0.1 (`mdns_port`, by default the discard
// port where nothing answers), which finds no serial ports unless given a fake tree, whose lock
// file lies in `scratch`, and whose encrypted channel may talk to a clock on 127.0.0.1.
DeviceLinkState loopback_link_state(const std::filesystem::path& scratch, unsigned short mdns_port = 9);

}  // namespace kh::test
