#include "platform/desktop_input.h"

#include <gtest/gtest.h>
// Xlib's macros (None, Bool, Status) would break the test framework's headers: it goes after them.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "support/fake_x_app.h"
#include "support/temp_home.h"
#include "support/xvfb.h"

namespace kh {
namespace {

// A program of our own that asks for the clipboard's text, as a pasting application does.
class Requestor {
 public:
  explicit Requestor(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
    if (d_ != nullptr) w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
  }
  ~Requestor() {
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  bool open() const { return d_ != nullptr; }

  // Asks for `target` and destroys its window and connection before the owner can answer: the
  // server is held for the two requests, so the owner sees the request only once the window is gone.
  void ask_and_vanish(const char* target) {
    XGrabServer(d_);
    XConvertSelection(d_, atom("CLIPBOARD"), atom(target), atom("LANDING"), w_, CurrentTime);
    XDestroyWindow(d_, w_);
    XUngrabServer(d_);
    XSync(d_, False);
    XCloseDisplay(d_);
    d_ = nullptr;
  }

  // The text the owner gives, waiting at most 20 s.
  std::optional<std::string> fetch_text() {
    XConvertSelection(d_, atom("CLIPBOARD"), atom("UTF8_STRING"), atom("LANDING"), w_, CurrentTime);
    XFlush(d_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (XPending(d_) == 0) {
        struct pollfd p{ConnectionNumber(d_), POLLIN, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      XEvent e;
      XNextEvent(d_, &e);
      if (e.type != SelectionNotify || e.xselection.target != atom("UTF8_STRING")) continue;
      if (e.xselection.property == None) return std::nullopt;
      Atom type = None;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      XGetWindowProperty(d_, w_, atom("LANDING"), 0, 65536, True, AnyPropertyType, &type, &format, &count, &after,
                         &data);
      std::string text = data != nullptr ? std::string(reinterpret_cast<char*>(data), count) : "";
      if (data != nullptr) XFree(data);
      return text;
    }
    return std::nullopt;
  }

 private:
  Atom atom(const char* name) { return XInternAtom(d_, name, False); }
  Display* d_;
  Window w_ = 0;
};

// The first byte of the server's answer to a bare connection set-up (1: accepted), or what
// happened instead.
std::string x_setup_answer(const std::string& socket_path) {
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socket_path.copy(address.sun_path, sizeof address.sun_path - 1);
  std::string answer;
  const unsigned char setup[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // protocol 11.0, no authorisation
  struct pollfd p{s, POLLIN, 0};
  unsigned char first = 0;
  if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    answer = "cannot connect";
  else if (::write(s, setup, sizeof setup) != sizeof setup)
    answer = "cannot send";
  else if (::poll(&p, 1, 20000) <= 0)
    answer = "no answer";
  else if (::read(s, &first, 1) != 1)
    answer = "closed unanswered";
  else
    answer = std::to_string(first);
  ::close(s);
  return answer;
}

// Each connection here is the server's only client, and each close leaves it with none: a test
// display must answer the next one all the same.
TEST(XvfbServer, AnswersEachClientThatComesAfterTheLastOneLeft) {
  test::XvfbServer xvfb;
  ASSERT_TRUE(xvfb.running()) << xvfb.failure();
  const std::string path = "/tmp/.X11-unix/X" + xvfb.display().substr(1);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(x_setup_answer(path), "1") << "connection " << i;
}

// A requestor that destroys its window before the answer made the hub end with "BadWindow"; the
// clipboard must go on serving the next one.
TEST(DesktopInput, ClipboardOutlivesARequestorThatVanishes) {
  test::XvfbServer xvfb;
  ASSERT_TRUE(xvfb.running()) << xvfb.failure();
  test::ScopedEnv display("DISPLAY", xvfb.display().c_str());
  test::ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  ASSERT_TRUE(platform::set_clipboard_text("  the words  "));
  // Made first: the server may give a vanished client's window ids to a later one, which would
  // then receive the answers meant for the vanished windows.
  Requestor reader(xvfb.display());
  ASSERT_TRUE(reader.open());
  for (const char* target : {"UTF8_STRING", "TARGETS", "STRING"}) {
    Requestor vanishing(xvfb.display());
    ASSERT_TRUE(vanishing.open());
    vanishing.ask_and_vanish(target);
  }
  EXPECT_EQ(reader.fetch_text().value_or("<no answer>"), "the words");
  test::release_x_clipboard(xvfb.display());
}

// The foreground probe keeps its connection; a server that goes away ends that connection, not
// the process, and a probe after the display is back connects again.
TEST(DesktopInput, ForegroundProbeSurvivesItsServerGoingAway) {
  test::ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  std::optional<test::XvfbServer> first(std::in_place);
  ASSERT_TRUE(first->running()) << first->failure();
  std::optional<test::ScopedEnv> display(std::in_place, "DISPLAY", first->display().c_str());
  auto none = platform::probe_foreground_window();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No foreground window");
  first.reset();
  auto gone = platform::probe_foreground_window();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "No X11 display");

  test::XvfbServer second;
  ASSERT_TRUE(second.running()) << second.failure();
  display.reset();
  display.emplace("DISPLAY", second.display().c_str());
  test::FakeXApp kitty(second.display(), "kitty", false, true);
  Display* d = XOpenDisplay(second.display().c_str());
  ASSERT_NE(d, nullptr);
  unsigned long window = kitty.window();
  XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(&window), 1);
  XSync(d, False);
  auto front = platform::probe_foreground_window();
  ASSERT_TRUE(front) << front.error();
  EXPECT_EQ(front->id, window);
  EXPECT_EQ(front->process_name, "kitty");
  XDeleteProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False));
  XCloseDisplay(d);
  EXPECT_EQ(kitty.end_and_report(), "end\n");
}

}  // namespace
}  // namespace kh
