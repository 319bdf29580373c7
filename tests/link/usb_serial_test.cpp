#include "link/usb_serial.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "platform/serial_access.h"
#include "platform/serial_port.h"
#include "support/link_fixtures.h"
#include "support/sim_clock.h"

namespace kh {
namespace {

using test::SimClock;
using test::SimReply;
using test::SimSerialRequest;

class UsbSerial : public ::testing::Test {
 protected:
  test::ScratchDir scratch;
  DeviceLinkState link = test::loopback_link_state(scratch.path());

  Result<std::string> open_port(const std::string& preferred) {
    return run_usb_conversation(link.usb, [&] { return ensure_serial_port(link.usb, preferred); });
  }
};

TEST_F(UsbSerial, ReadsLinesAsTheClockSendsThem) {
  SimClock sim;
  auto lines = run_usb_conversation(link.usb, [&]() -> Result<std::vector<std::string>> {
    auto port = ensure_serial_port(link.usb, sim.pty_path());
    if (!port) return fail(port.error());
    return with_serial_port(link.usb, [&](OpenSerialPort& open) -> Result<std::vector<std::string>> {
      std::vector<std::string> out;
      sim.send_serial("@@HIL_PO");
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      sim.send_serial("NG:split@@\n");
      sim.send_serial("OK\r\n");
      sim.send_serial("bad \xff\xfe bytes\n  padded  \nsecond\n");
      for (int i = 0; i < 4; ++i) {
        auto line = serial_read_line(open, std::chrono::milliseconds(500));
        if (!line) return fail(line.error());
        out.push_back(line->value_or("<none>"));
      }
      // "second" is already buffered: a zero timeout still returns it.
      auto buffered = serial_read_line(open, std::chrono::milliseconds(0));
      if (!buffered) return fail(buffered.error());
      out.push_back(buffered->value_or("<none>"));
      auto nothing = serial_read_line(open, std::chrono::milliseconds(30));
      if (!nothing) return fail(nothing.error());
      out.push_back(nothing->value_or("<none>"));
      return out;
    });
  });
  ASSERT_TRUE(lines) << lines.error();
  EXPECT_EQ(*lines, (std::vector<std::string>{"@@HIL_PONG:split@@", "OK", "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes",
                                              "padded", "second", "<none>"}));
}

TEST_F(UsbSerial, BufferIsEmptiedOnceItPassesTheCap) {
  SimClock sim;
  auto line = run_usb_conversation(link.usb, [&]() -> Result<std::optional<std::string>> {
    auto port = ensure_serial_port(link.usb, sim.pty_path());
    if (!port) return fail(port.error());
    return with_serial_port(link.usb, [&](OpenSerialPort& open) {
      std::thread sender([&] { sim.send_serial(std::string(200 * 1024, 'x') + "END\n"); });
      auto result = serial_read_line(open, std::chrono::milliseconds(5000));
      sender.join();
      return result;
    });
  });
  ASSERT_TRUE(line) << line.error();
  ASSERT_TRUE(line->has_value());
  const std::string& text = **line;
  EXPECT_TRUE(text.size() >= 3 && text.compare(text.size() - 3, 3, "END") == 0);
  // Only what came after the emptying: at most 200 KiB - 128 KiB of the stream, plus "END".
  EXPECT_LE(text.size(), 200 * 1024 - kSerialPendingLimit + 3);
  EXPECT_GE(text.size(), 200 * 1024 - kSerialPendingLimit - 512 + 3);
}

TEST_F(UsbSerial, PortChoiceFailures) {
  SimClock silent;
  silent.on_serial("PING", [](const SimSerialRequest&) { return SimReply{}; });
  SimClock malformed;
  malformed.on_serial("PING", [](const SimSerialRequest&) { return SimReply{{"@@HIL_PONG:no end"}}; });

  for (const std::string& port : {scratch.path().string() + "/no-such-tty", silent.pty_path(), malformed.pty_path()}) {
    SCOPED_TRACE(port);
    auto opened = open_port(port);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "no_active_usb_hil_device");
  }
  // No preferred port and nothing discovered.
  auto none = open_port("");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no_active_usb_hil_device");
  EXPECT_FALSE(usb_port_available(link.usb, " "));
  EXPECT_TRUE(usb_port_available(link.usb, "ttyACM9"));
}

// A link still pointed at a clock that went away must not reach the next simulator: the system
// gives a freed terminal's number to the next terminal opened, by any program, so a clock that
// went away keeps its terminal until the simulator is destroyed.
TEST_F(UsbSerial, AClockThatWentAwayKeepsItsTerminalFromTheNextOne) {
  SimClock gone;
  const std::string path = gone.pty_path();
  ASSERT_TRUE(open_port(path));
  gone.unplug();
  SimClock next;
  EXPECT_NE(next.pty_path(), path);
  auto opened = open_port(path);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "no_active_usb_hil_device");
  EXPECT_TRUE(next.serial_frames().empty()) << "the next clock heard a link meant for the one that went away";
}

// The user may not open the clock's port (not in "dialout"): the hub names the port and the way
// to access instead of reporting that there is no clock.
TEST_F(UsbSerial, APortThisUserMayNotOpenSaysSoInsteadOfNoClock) {
  SimClock sim;
  ASSERT_EQ(::chmod(sim.pty_path().c_str(), 0), 0);
  // Root opens any file; the open then runs as an unprivileged user, with a lock file that user
  // can hold.
  const bool root = ::geteuid() == 0;
  if (root) {
    link.usb.lock_file = "/dev/null";
    ASSERT_EQ(::seteuid(65534), 0);
  }
  auto opened = open_port(sim.pty_path());
  if (root) ASSERT_EQ(::seteuid(0), 0);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "Permission denied opening " + sim.pty_path() +
                                ": the clock's USB port needs access (see the README's \"USB access\")");
  EXPECT_EQ(platform::serial_access_denied_port(opened.error()), std::optional<std::string>(sim.pty_path()));
  // Any other failure is still no clock.
  EXPECT_EQ(open_port((scratch.path() / "ttyACM9").string()).error(), "no_active_usb_hil_device");
}

// Only the clock's own port is named when this user may not open it: a built-in UART and another
// maker's adapter refused as well are passed over like ports where no clock answers, since access
// to them would not bring the clock. The clock is known from sysfs, which needs no access.
TEST_F(UsbSerial, OnlyTheClocksOwnRefusedPortIsNamed) {
  test::FakeSysfs tree(scratch.path() / "tree");
  auto refused_node = [&](const std::string& name) {
    const auto node = scratch.path() / ("node-" + name);
    std::ofstream(node) << "x";
    std::filesystem::permissions(node, std::filesystem::perms::none);
    return node.string();
  };
  tree.add({"ttyS0", "serial", "", "", true, "4", refused_node("ttyS0")});
  tree.add({"ttyUSB0", "ftdi_sio", "0403", "6001", true, "", refused_node("ttyUSB0")});
  link.usb.discovery = {tree.sysfs(), tree.dev()};
  // Root opens any file: the opens then run as an unprivileged user, who can read the tree and
  // hold the lock file.
  const bool root = ::geteuid() == 0;
  if (root) {
    link.usb.lock_file = "/dev/null";
    ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
  }
  auto open_as_user = [&](const std::string& preferred) {
    if (root && ::seteuid(65534) != 0) throw std::runtime_error("seteuid");
    auto opened = open_port(preferred);
    if (root && ::seteuid(0) != 0) throw std::runtime_error("seteuid back");
    return opened;
  };

  ASSERT_EQ(platform::list_serial_ports(link.usb.discovery).size(), 2u);
  EXPECT_EQ(open_as_user("").error(), "no_active_usb_hil_device");

  tree.add({"ttyACM0", "cdc_acm", "303a", "1001", true, "", refused_node("ttyACM0")});
  auto clock = open_as_user("");
  ASSERT_FALSE(clock);
  EXPECT_EQ(platform::serial_access_denied_port(clock.error()), std::optional<std::string>(tree.dev_path("ttyACM0")));

  // The port the user chose is the clock's by that choice, whatever sysfs says of it.
  auto chosen = open_as_user(tree.dev_path("ttyS0"));
  ASSERT_FALSE(chosen);
  EXPECT_EQ(chosen.error(), platform::serial_access_denied_text(tree.dev_path("ttyS0")));
}

// Only the access text itself names a port: not another error, nor one that merely starts or ends
// like it.
TEST(SerialAccessText, NamesThePortOfTheAccessTextAlone) {
  const std::string text = platform::serial_access_denied_text("/dev/ttyACM0");
  EXPECT_EQ(platform::serial_access_denied_port(text), std::optional<std::string>("/dev/ttyACM0"));
  for (const std::string& other :
       {std::string("no_active_usb_hil_device"), std::string("Permission denied opening /dev/ttyACM0"),
        text + " (again)", "open(/dev/ttyACM0) failed: " + text.substr(26), platform::serial_access_denied_text("")}) {
    EXPECT_EQ(platform::serial_access_denied_port(other), std::nullopt) << other;
  }
}

TEST_F(UsbSerial, PreferredPortIsTheOnlyCandidateAndBlanksAroundItDoNotCount) {
  SimClock sim;
  auto opened = open_port(" " + sim.pty_path() + " ");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, sim.pty_path());
  EXPECT_EQ(link.usb.last_good_port->read(), sim.pty_path());
}

TEST_F(UsbSerial, DiscoveryTriesTheClockFirstAndTheLastGoodPortBeforeIt) {
  SimClock clock_port;   // the clock's own USB interface
  SimClock bridge_port;  // a USB serial bridge that also answers
  test::FakeSysfs tree(scratch.path() / "tree");
  tree.add({"ttyUSB0", "cp210x", "10c4", "ea60", true, "", bridge_port.pty_path()});
  tree.add({"ttyACM0", "cdc_acm", "303a", "1001", true, "", clock_port.pty_path()});
  link.usb.discovery = {tree.sysfs(), tree.dev()};

  EXPECT_TRUE(usb_port_available(link.usb, ""));
  auto first = open_port("");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, tree.dev_path("ttyACM0"));
  EXPECT_TRUE(bridge_port.serial_frames().empty());

  link.usb.last_good_port->set(tree.dev_path("ttyUSB0"));
  clock_port.clear_records();
  auto second = open_port("");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, tree.dev_path("ttyUSB0"));
  EXPECT_TRUE(clock_port.serial_frames().empty());

  // A clock that stops answering is passed over for the next port in the same call.
  bridge_port.on_serial("PING", [](const SimSerialRequest&) { return SimReply{}; });
  auto third = open_port("");
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(*third, tree.dev_path("ttyACM0"));
}

// Holds the lock file in a child process until told to let go.
class LockHolder {
 public:
  explicit LockHolder(const std::filesystem::path& path) {
    int ready[2], release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(release[1]);
      int fd = open(path.c_str(), O_RDONLY | O_CREAT, 0644);
      flock(fd, LOCK_EX);
      char c = 'x';
      if (write(ready[1], &c, 1) != 1) _exit(1);
      if (read(release[0], &c, 1) < 0) _exit(1);
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char c;
    if (read(ready[0], &c, 1) != 1) throw std::runtime_error("lock holder did not start");
    close(ready[0]);
  }
  ~LockHolder() { let_go(); }
  void let_go() {
    if (pid_ <= 0) return;
    close(release_);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

TEST_F(UsbSerial, AnotherProcessHoldingTheLockFileKeepsUsOffTheClock) {
  SimClock sim;
  LockHolder holder(*link.usb.lock_file);
  auto blocked = open_port(sim.pty_path());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "no_active_usb_hil_device");
  EXPECT_TRUE(sim.serial_frames().empty()) << "the port is not touched without the lock";

  holder.let_go();
  auto opened = open_port(sim.pty_path());
  ASSERT_TRUE(opened) << opened.error();
}

TEST_F(UsbSerial, PoisonedLocksReportTheirTexts) {
  SimClock sim;
  EXPECT_THROW(run_usb_conversation(link.usb, []() -> Result<int> { throw std::runtime_error("boom"); }),
               std::runtime_error);
  auto after = open_port(sim.pty_path());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "USB transaction mutex poisoned");

  DeviceLinkState other = test::loopback_link_state(scratch.path());
  other.usb.serial_port->mark_broken();
  auto port = ensure_serial_port(other.usb, sim.pty_path());
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error(), "Serial mutex poisoned");
  auto held = with_serial_port(other.usb, [](OpenSerialPort&) -> Result<int> { return 1; });
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error(), "Serial mutex poisoned");

  DeviceLinkState fresh = test::loopback_link_state(scratch.path());
  auto empty = with_serial_port(fresh.usb, [](OpenSerialPort&) -> Result<int> { return 1; });
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "Serial disconnected");
}

}  // namespace
}  // namespace kh
