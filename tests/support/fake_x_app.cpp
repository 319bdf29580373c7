/*
 * Forks a child that opens its own connection to the X display, shows one window and logs the keys
 * and pasted clipboard text it receives. The child talks to the parent only through a pipe: one
 * "ready <window id>" line at start, then the whole log when it exits. The constructor blocks for
 * that line. report drains the pipe until end of file or a 20 s deadline. end_and_report first
 * sends the child a client message over a fresh connection. Free helpers put a window manager's
 * properties on the root window, read the clipboard owner, and take the clipboard away from its
 * owner.
 */
#include "support/fake_x_app.h"

#include <gtest/gtest.h>
// Xlib's macros (None, Bool, Status) would break the test framework's headers: it goes after them.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#undef Status
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace kh::test {

namespace {

// A program of its own that names itself like a terminal or editor, shows one titled window and
// writes what it received through `report`: the paste chord, the clipboard text at that moment,
// and "enter" when Return comes.
[[noreturn]] void run_fake_app(const char* display_name, const char* process_name, bool start_minimised,
                               bool keep_running, int report) {
  ::prctl(PR_SET_NAME, process_name);
  // If the display cannot be opened the child exits 2, which the constructor then reports.
  Display* d = XOpenDisplay(display_name);
  if (d == nullptr) ::_exit(2);
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 200, 100, 0, 0, 0);
  XStoreName(d, w, "fake app");
  unsigned long pid = static_cast<unsigned long>(::getpid());
  // _NET_WM_PID carries the child's pid, so its window can be tied to this process. Format 32 data
  // is passed as longs in Xlib.
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  // SelectionNotify and ClientMessage events arrive without being selected, so only key presses
  // need the mask here.
  XSelectInput(d, w, KeyPressMask | StructureNotifyMask | PropertyChangeMask);
  if (!start_minimised) XMapWindow(d, w);
  // XSync makes the window exist on the server before "ready" is written, so the parent can use
  // the id at once.
  XSync(d, False);
  const std::string ready = "ready " + std::to_string(w) + "\n";
  (void)::write(report, ready.data(), ready.size());
  const Atom end = XInternAtom(d, "FAKE_APP_END", False);
  const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  const Atom landing = XInternAtom(d, "FAKE_APP_PASTE", False);
  std::string log;
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == KeyPress) {
      // Index 0 ignores Shift, so Ctrl+Shift+V also gives XK_v, and the state bits tell the two
      // chords apart.
      KeySym sym = XLookupKeysym(&e.xkey, 0);
      if (sym == XK_v && (e.xkey.state & ControlMask)) {
        log += (e.xkey.state & ShiftMask) ? "chord=ctrl+shift+v\n" : "chord=ctrl+v\n";
        // Asks the clipboard owner to store the text as UTF8_STRING in FAKE_APP_PASTE on this
        // window. The answer comes later as a SelectionNotify.
        XConvertSelection(d, clipboard, utf8, landing, w, CurrentTime);
      } else if (sym == XK_Return) {
        log += "enter\n";
        // The log goes to the pipe only when the child exits, so until then report reads nothing
        // past the ready line.
        if (!keep_running) {
          (void)::write(report, log.data(), log.size());
          ::_exit(0);
        }
      }
    } else if (e.type == ClientMessage && e.xclient.message_type == end) {
      log += "end\n";
      (void)::write(report, log.data(), log.size());
      ::_exit(0);
    } else if (e.type == SelectionNotify && e.xselection.property != None) {
      Atom type = None;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      // A property of None means the owner refused the request. Reading deletes the property
      // (delete is True) and takes at most 65536 longs.
      XGetWindowProperty(d, w, landing, 0, 65536, True, AnyPropertyType, &type, &format, &count, &after, &data);
      if (data != nullptr) {
        // For 8-bit data `count` is the byte count.
        log += "text=" + std::string(reinterpret_cast<char*>(data), count) + "\n";
        XFree(data);
      }
    }
  }
}

}  // namespace

FakeXApp::FakeXApp(const std::string& display, const char* process_name, bool start_minimised, bool keep_running)
    : display_(display) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // The pipe exists before the fork, so both processes hold both ends.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(fds[0]);
    run_fake_app(display.c_str(), process_name, start_minimised, keep_running, fds[1]);
  }
  ::close(fds[1]);
  read_fd_ = fds[0];
  // Blocks with no timeout until a newline arrives or the child exits.
  const std::string ready = read_line_block();
  if (ready.starts_with("ready ")) {
    window_ = std::stoul(ready.substr(6));
    return;
  }
  int status = 0;
  // On failure the child is reaped and pid_ is set to -1, so the destructor sends no signal.
  const bool ended = ::waitpid(pid_, &status, 0) == pid_;
  pid_ = -1;
  ADD_FAILURE() << "the fake application did not report its window: \"" << ready << "\", "
                << (!ended ? "not waited for"
                    : WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                        : "signal " + std::to_string(WTERMSIG(status)));
}

std::string FakeXApp::end_and_report() {
  if (window_ == 0) return report();  // it never showed a window: nothing to send the message to
  Display* d = XOpenDisplay(display_.c_str());
  EXPECT_NE(d, nullptr);
  if (d != nullptr) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window_;
    e.xclient.message_type = XInternAtom(d, "FAKE_APP_END", False);
    e.xclient.format = 32;
    // With an empty event mask XSendEvent delivers the event to the client that created `window_`,
    // which is the child.
    XSendEvent(d, window_, False, NoEventMask, &e);
    // Flushes the event to the server before the connection closes.
    XSync(d, False);
    XCloseDisplay(d);
  }
  return report();
}

FakeXApp::~FakeXApp() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  ::close(read_fd_);
}

std::string FakeXApp::report() {
  std::string out;
  char buffer[512];
  // A single deadline covers all reads, so a child that keeps writing still stops being read after
  // 20 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    struct pollfd p{read_fd_, POLLIN, 0};
    // The poll waits only for the milliseconds left; a timeout or an error ends the read.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::read(read_fd_, buffer, sizeof buffer);
    // Zero bytes means end of file: the child has exited and closed its end.
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

std::string FakeXApp::read_line_block() {
  std::string line;
  char c = 0;
  // Reads one byte at a time so nothing after the ready line is consumed; the rest stays for
  // report.
  while (::read(read_fd_, &c, 1) == 1) {
    line += c;
    if (c == '\n') break;
  }
  return line;
}

// Both root properties point at a 1×1 window of this connection. Nothing here handles events, so
// _NET_ACTIVE_WINDOW never moves. The window lasts as long as display_.
StubbornWindowManager::StubbornWindowManager(const std::string& display_name) {
  Display* d = XOpenDisplay(display_name.c_str());
  EXPECT_NE(d, nullptr);
  if (d == nullptr) return;
  display_ = d;
  const Window root = DefaultRootWindow(d);
  unsigned long check = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
  XChangeProperty(d, root, XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False), XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&check), 1);
  XChangeProperty(d, root, XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&check), 1);
  // Makes the properties visible before the constructor returns.
  XSync(d, False);
}

StubbornWindowManager::~StubbornWindowManager() {
  auto* d = static_cast<Display*>(display_);
  if (d == nullptr) return;
  XDeleteProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False));
  XDeleteProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False));
  XCloseDisplay(d);
}

// Gives the owner's window id, or 0 when there is no owner or the display cannot be opened.
unsigned long x_clipboard_owner(const std::string& display_name) {
  Display* d = XOpenDisplay(display_name.c_str());
  if (d == nullptr) return 0;
  const Window owner = XGetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False));
  XCloseDisplay(d);
  return owner;
}

void release_x_clipboard(const std::string& display_name) {
  Display* d = XOpenDisplay(display_name.c_str());
  if (d == nullptr) return;
  const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  const Window owner = XGetSelectionOwner(d, clipboard);
  if (owner != 0) {
    // Selecting StructureNotify on the owner's window makes its DestroyNotify come to this
    // connection.
    XSelectInput(d, owner, StructureNotifyMask);
    Window mine = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    // Taking the selection with a new window of this connection; the loop then waits for the
    // former owner's window to be destroyed.
    XSetSelectionOwner(d, clipboard, mine, CurrentTime);
    XSync(d, False);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool gone = false;
    while (!gone && std::chrono::steady_clock::now() < deadline) {
      // With no queued event, waits up to 100 ms on the socket so the deadline is checked again.
      if (XPending(d) == 0) {
        struct pollfd p{ConnectionNumber(d), POLLIN, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      XEvent e;
      XNextEvent(d, &e);
      gone = e.type == DestroyNotify && e.xdestroywindow.window == owner;
    }
    EXPECT_TRUE(gone) << "the clipboard connection did not close";
  }
  XCloseDisplay(d);
}

}  // namespace kh::test
