/*
 * Checks serial port discovery, opening a serial device and the per-user lock file. Discovery
 * reads a fake sysfs and /dev tree built in a scratch folder. The device tests talk to a simulated
 * clock over a pseudo-terminal and to plain or missing paths. The lock tests take the same lock
 * twice to see the second holder time out, and check where the default lock path lands with and
 * without XDG_RUNTIME_DIR while another holder's lock file sits in the shared temporary folder.
 */
#include "platform/serial_port.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/paths.h"
#include "support/link_fixtures.h"
#include "support/sim_clock.h"
#include "support/temp_home.h"

namespace kh::platform {
namespace {

namespace fs = std::filesystem;

// The clock (ttyACM0) comes first, then the other ACM board, the two USB drivers, and the on-board
// and real UARTs; ttyS1, ttyS2, tty0 and rfcomm0 appear nowhere in the expected list, so each must
// be filtered out.
TEST(SerialDiscovery, OrdersTheClockThenUsbDriversThenOtherRealPorts) {
  test::ScratchDir scratch;
  test::FakeSysfs tree(scratch.path());
  const std::vector<test::FakeTty> ttys = {
      {"ttyS0", "serial", "", "", true, "4", ""},            // a real UART
      {"ttyS1", "", "", "", false, "", ""},                  // legacy slot, nothing behind it
      {"ttyS2", "serial8250", "", "", true, "0", ""},        // legacy slot as older kernels show it
      {"ttyACM1", "cdc_acm", "2341", "0043", true, "", ""},  // some other USB modem-class board
      {"ttyACM0", "cdc_acm", "303a", "1001", true, "", ""},  // the clock
      {"ttyUSB9", "ch341", "1a86", "7523", true, "", ""},
      {"ttyUSB10", "cp210x", "10c4", "ea60", true, "", ""},
      {"tty0", "", "", "", false, "", ""},              // a virtual terminal
      {"rfcomm0", "", "", "", true, "", ""},            // Bluetooth serial
      {"ttyAMA0", "uart-pl011", "", "", true, "", ""},  // an on-board UART
  };
  for (const auto& tty : ttys) tree.add(tty);
  auto ports = list_serial_ports({tree.sysfs(), tree.dev()});
  std::vector<std::string> expected;
  for (const char* name : {"ttyACM0", "ttyACM1", "ttyUSB10", "ttyUSB9", "ttyAMA0", "ttyS0"})
    expected.push_back(tree.dev_path(name));
  EXPECT_EQ(ports, expected);

  // A sysfs root that does not exist gives an empty list rather than an error.
  EXPECT_TRUE(list_serial_ports({scratch.path() / "missing", tree.dev()}).empty());
}

TEST(SerialDevice, OpensAPseudoTerminalWithoutModemLines) {
  test::SimClock sim;
  auto device = open_serial_device(sim.pty_path());
  ASSERT_TRUE(device) << device.error();
  auto took = serial_device_write(*device, "@@HIL:PING@@\n");
  ASSERT_TRUE(took) << took.error();
  // Twelve characters plus the newline make 13 bytes, all taken in one write.
  EXPECT_EQ(*took, 13u);
  std::string reply;
  // Reads in 25 ms slices, at most 40 of them (about one second), until a newline arrives.
  for (int i = 0; i < 40 && reply.find('\n') == std::string::npos; ++i) {
    auto bytes = serial_device_read(*device, 512, std::chrono::milliseconds(25));
    ASSERT_TRUE(bytes) << bytes.error();
    reply += *bytes;
  }
  EXPECT_EQ(reply, "@@HIL_PONG:OK@@\n");
}

TEST(SerialDevice, RefusesWhatIsNoTerminal) {
  test::ScratchDir scratch;
  std::ofstream(scratch.path() / "plain") << "x";
  auto plain = open_serial_device((scratch.path() / "plain").string());
  ASSERT_FALSE(plain);
  // A regular file opens but fails the terminal check, so the error begins with "tcgetattr(";
  // rfind at position 0 is a prefix test.
  EXPECT_EQ(plain.error().rfind("tcgetattr(", 0), 0u) << plain.error();
  auto missing = open_serial_device((scratch.path() / "ttyACM7").string());
  ASSERT_FALSE(missing);
  // A missing path already fails at open, and the message carries the system's error text.
  EXPECT_EQ(missing.error(), "open(" + (scratch.path() / "ttyACM7").string() + ") failed: No such file or directory");
}

TEST(SerialLockFile, SecondHolderWaitsThenGivesUp) {
  test::ScratchDir scratch;
  auto path = scratch.path() / "kalvory-usb-serial.lock";
  auto first = acquire_serial_lock_file(path);
  ASSERT_TRUE(first) << first.error();
  // A second open of the file, even in this process, is a second holder.
  auto second = acquire_serial_lock_file(path, std::chrono::milliseconds(15), std::chrono::milliseconds(100));
  ASSERT_FALSE(second);
  // The timeout named in the error is the last argument, 100 ms.
  EXPECT_EQ(second.error(), "USB serial lock timeout (100ms): " + path.string());
  // Closing the first holder's descriptor releases the lock, so the third attempt succeeds.
  first->fd.reset();
  auto third = acquire_serial_lock_file(path);
  EXPECT_TRUE(third) << third.error();
}

// The lock lives where only this user can make or hold it: another user holding a lock file of
// the same name in the shared temporary folder, or leaving one there that nobody may open,
// changes nothing.
TEST(SerialLockFile, LivesInTheUsersOwnFolder) {
  for (const bool with_runtime_dir : {true, false}) {
    SCOPED_TRACE(with_runtime_dir ? "XDG_RUNTIME_DIR" : "no XDG_RUNTIME_DIR");
    test::TempHome home;
    const fs::path runtime = home.path() / "run";
    fs::create_directory(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    test::ScopedEnv xdg("XDG_RUNTIME_DIR", with_runtime_dir ? runtime.c_str() : nullptr);
    const fs::path shared = temp_dir() / "kalvory-usb-serial.lock";
    // A lock held under the shared name, made unopenable by the chmod below, must not stop the
    // user's own lock.
    auto squatter = acquire_serial_lock_file(shared);
    ASSERT_TRUE(squatter) << squatter.error();
    ::chmod(shared.c_str(), 0);

    const fs::path path = default_serial_lock_path();
    EXPECT_EQ(path.filename(), "kalvory-usb-serial.lock");
    EXPECT_EQ(path.parent_path(), with_runtime_dir ? runtime / "kalvory-hub" : app_data_dir());
    auto held = acquire_serial_lock_file(path, std::chrono::milliseconds(15), std::chrono::milliseconds(100));
    ASSERT_TRUE(held) << held.error();
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Only the owner's bits may be set on the lock file.
    EXPECT_EQ(st.st_mode & 077, 0u) << "nobody else may open the lock";
  }
}

}  // namespace
}  // namespace kh::platform
