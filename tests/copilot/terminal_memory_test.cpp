#include "copilot/terminal_memory.h"

#include <gtest/gtest.h>
// Xlib's macros (None, Bool, Status) would break the test framework's headers: it goes after them.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "state/app_state.h"
#include "app/background_tick.h"
#include "state/hooks.h"
#include "platform/child_process.h"
#include "platform/desktop_input.h"
#include "support/fake_x_app.h"
#include "support/temp_home.h"
#include "support/xvfb.h"
#include "app/registry.h"

extern char** environ;

namespace kh {
namespace {

TEST(TerminalApps, NamesAndTheirCanonicalApplication) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"WindowsTerminal", "Terminal"}, {"cmd", "Terminal"},     {"PWSH", "Terminal"},
      {"powershell", "Terminal"},      {"Cursor", "Cursor"},    {"code", "Code"},
      {" CODE ", "Code"},              {"iterm2", "iTerm2"},    {"claude", "Claude"},
      {"gnome-terminal-", "Terminal"}, {"konsole", "Terminal"}, {"XTerm", "Terminal"},
      {"kitty", "Terminal"},           {"foot", "Terminal"},    {"explorer", std::nullopt},
      {"firefox-esr", std::nullopt},   {"", std::nullopt},
  };
  for (const auto& [name, app] : cases) EXPECT_EQ(terminal_app_for_process(name), app) << name;
}

// Windows of a real X server, seen from a client of our own.
class X11Desk {
 public:
  explicit X11Desk(const std::string& display_name) : display_(XOpenDisplay(display_name.c_str())) {}
  ~X11Desk() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  bool open() const { return display_ != nullptr; }

  // The top-level window whose _NET_WM_PID is `pid`, if it has appeared.
  std::optional<Window> window_of(pid_t pid) {
    Window root = DefaultRootWindow(display_), parent = 0, *children = nullptr;
    unsigned int count = 0;
    std::optional<Window> found;
    if (XQueryTree(display_, root, &root, &parent, &children, &count) == 0) return found;
    const Atom wm_pid = XInternAtom(display_, "_NET_WM_PID", False);
    for (unsigned int i = 0; i < count && !found; ++i) {
      Atom type = None;
      int format = 0;
      unsigned long n = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(display_, children[i], wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after,
                             &data) == Success &&
          data != nullptr && n == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid)
        found = children[i];
      if (data != nullptr) XFree(data);
    }
    if (children != nullptr) XFree(children);
    return found;
  }

  // A plain window with only a class, as a program without _NET_WM_PID has.
  Window make_window(const char* res_class) {
    Window w = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 10, 10, 0, 0, 0);
    XClassHint hint{const_cast<char*>("name"), const_cast<char*>(res_class)};
    XSetClassHint(display_, w, &hint);
    XSync(display_, False);
    return w;
  }

  // What a window manager does when the user brings a window to the front.
  void activate(Window w) {
    const Atom active = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
    unsigned long value = w;
    XChangeProperty(display_, DefaultRootWindow(display_), active, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&value), 1);
    XSync(display_, False);
  }

 private:
  Display* display_;
};

class TerminalMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    last_terminal_app().set("");
    last_terminal_window().set(0);
  }
};

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The tick's probe remembers the terminal in front and its window; while a display server does not
// answer, further ticks start no further probe (each would hold one more blocking thread).
TEST_F(TerminalMemory, TheTickProbesOneAtATimeAndRemembersTheTerminalWindow) {
  test::XvfbServer xvfb;
  ASSERT_TRUE(xvfb.running()) << xvfb.failure();
  test::ScopedEnv display("DISPLAY", xvfb.display().c_str());
  test::ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  test::FakeXApp kitty(xvfb.display(), "kitty", false, true);
  X11Desk desk(xvfb.display());
  ASSERT_TRUE(desk.open());
  desk.activate(kitty.window());

  SubsystemHooks all;
  install_subsystem_hooks(all);
  auto state = std::make_shared<AppState>();
  state->hooks.tick.remember_foreground_terminal = all.tick.remember_foreground_terminal;
  auto settle = [&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (state->foreground_probe_busy && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return !state->foreground_probe_busy;
  };

  ::kill(xvfb.pid(), SIGSTOP);
  const std::size_t before = thread_count();
  for (int i = 0; i < 5; ++i) background_tick(*state);
  EXPECT_LE(thread_count(), before + 1) << "one probe at a time";
  EXPECT_TRUE(state->foreground_probe_busy);
  ::kill(xvfb.pid(), SIGCONT);
  ASSERT_TRUE(settle());
  EXPECT_EQ(last_terminal_app().read_or("?"), "Terminal");
  EXPECT_EQ(last_terminal_window().read_or(0), kitty.window());

  // The next tick probes again.
  desk.activate(desk.make_window("Cursor"));
  background_tick(*state);
  ASSERT_TRUE(settle());
  EXPECT_EQ(last_terminal_app().read_or("?"), "Cursor");
  EXPECT_EQ(kitty.end_and_report(), "end\n");
}

TEST_F(TerminalMemory, RemembersARealXtermAndKeepsItWhileOtherWindowsAreInFront) {
  if (!platform::find_program("xterm")) GTEST_SKIP() << "xterm is not installed (scripts/install-deps)";
  test::XvfbServer xvfb;
  ASSERT_TRUE(xvfb.running()) << xvfb.failure();
  test::ScopedEnv display("DISPLAY", xvfb.display().c_str());
  test::ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  X11Desk desk(xvfb.display());
  ASSERT_TRUE(desk.open());

  // Nothing in front yet: the memory stays empty.
  remember_foreground_terminal();
  EXPECT_EQ(last_terminal_app().read_or("?"), "");

  pid_t xterm = 0;
  std::vector<std::string> args = {"xterm", "-display", xvfb.display(), "-e", "sleep", "600"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ASSERT_EQ(::posix_spawnp(&xterm, "xterm", nullptr, nullptr, argv.data(), environ), 0);
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{xterm};

  // xterm maps its window when it is ready; wait for that event, bounded.
  std::optional<Window> window;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!(window = desk.window_of(xterm)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(window) << "xterm never showed a window";

  desk.activate(*window);
  auto name = platform::foreground_process_name();
  ASSERT_TRUE(name) << name.error();
  EXPECT_EQ(*name, "xterm");
  remember_foreground_terminal();
  EXPECT_EQ(last_terminal_app().read_or("?"), "Terminal");

  // A window of another program in front (known only by its class) changes nothing.
  desk.activate(desk.make_window("Nautilus"));
  EXPECT_EQ(platform::foreground_process_name().value_or(""), "Nautilus");
  remember_foreground_terminal();
  EXPECT_EQ(last_terminal_app().read_or("?"), "Terminal");

  // A class alone is enough to recognise an editor.
  desk.activate(desk.make_window("Cursor"));
  remember_foreground_terminal();
  EXPECT_EQ(last_terminal_app().read_or("?"), "Cursor");

  // A window id that no longer exists fails the one query, not the process.
  desk.activate(0x3fffffff);
  EXPECT_FALSE(platform::foreground_process_name());
  remember_foreground_terminal();
  EXPECT_EQ(last_terminal_app().read_or("?"), "Cursor");
}

TEST_F(TerminalMemory, WithoutADisplayTheCellStaysAsItWas) {
  last_terminal_app().set("Code");
  {
    test::ScopedEnv display("DISPLAY", nullptr);
    test::ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
    EXPECT_FALSE(platform::foreground_process_name());
    remember_foreground_terminal();
  }
  {
    test::ScopedEnv display("DISPLAY", nullptr);
    test::ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
    auto name = platform::foreground_process_name();
    ASSERT_FALSE(name);
    EXPECT_NE(name.error().find("not supported"), std::string::npos);
    remember_foreground_terminal();
  }
  EXPECT_EQ(last_terminal_app().read_or("?"), "Code");
}

}  // namespace
}  // namespace kh
