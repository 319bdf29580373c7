#include "platform/desktop_input.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// Xlib's own "Status" macro would rename the hub's result type.
#undef Status

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include <optional>

#include "core/text.h"

namespace kh::platform {

namespace {

bool wayland_without_x11() {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (display == nullptr || *display == '\0') && wayland != nullptr && *wayland != '\0';
}

// Answers the requests for the selection until another client owns it.
void serve_selection(Display* display, Window window, Atom clipboard, std::string text) {
  Atom targets = XInternAtom(display, "TARGETS", False);
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom text_atom = XInternAtom(display, "TEXT", False);
  int fd = ConnectionNumber(display);
  for (;;) {
    // Xlib ends the whole process when its server goes away under a read; look first, and leave
    // the connection alone once the server has closed it.
    if (XEventsQueued(display, QueuedAlready) == 0) {
      struct pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
      char probe;
      ssize_t n = ::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
      if (n > 0 && XEventsQueued(display, QueuedAfterReading) == 0) continue;
      if (n < 0) continue;
    }
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == SelectionClear && event.xselectionclear.selection == clipboard) break;
    if (event.type != SelectionRequest) continue;
    const XSelectionRequestEvent& req = event.xselectionrequest;
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = req.display;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    reply.property = req.property == None ? req.target : req.property;
    if (req.target == targets) {
      Atom offered[] = {targets, utf8, XA_STRING, text_atom};
      XChangeProperty(display, req.requestor, reply.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(offered), 4);
    } else if (req.target == utf8 || req.target == XA_STRING || req.target == text_atom) {
      XChangeProperty(display, req.requestor, reply.property, req.target == XA_STRING ? XA_STRING : utf8, 8,
                      PropModeReplace, reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
    } else {
      reply.property = None;
    }
    XSendEvent(display, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(display);
  }
  // Closing the connection frees the window too; its destruction tells others we are gone.
  (void)window;
  XCloseDisplay(display);
}

// Xlib's default error handler ends the process; a window that closes while we read it must only
// make this one query fail. The handler is process-wide, so it is set around the query alone.
std::mutex g_query_mutex;
bool g_query_failed = false;
int note_query_error(Display*, XErrorEvent*) {
  g_query_failed = true;
  return 0;
}

std::optional<unsigned long> window_cardinal(Display* display, Window window, Atom property, Atom type) {
  Atom actual_type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, property, 0, 1, False, type, &actual_type, &format, &count, &after,
                         &data) != Success)
    return std::nullopt;
  std::optional<unsigned long> value;
  if (data != nullptr && actual_type == type && format == 32 && count == 1)
    value = *reinterpret_cast<unsigned long*>(data);
  if (data != nullptr) XFree(data);
  return value;
}

std::optional<std::string> process_comm(unsigned long pid) {
  if (pid == 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (!in || !std::getline(in, name) || name.empty()) return std::nullopt;
  return name;
}

std::optional<std::string> window_class(Display* display, Window window) {
  XClassHint hint{};
  if (XGetClassHint(display, window, &hint) == 0) return std::nullopt;
  std::optional<std::string> name;
  if (hint.res_class != nullptr && *hint.res_class != '\0') name = hint.res_class;
  if (hint.res_name != nullptr) XFree(hint.res_name);
  if (hint.res_class != nullptr) XFree(hint.res_class);
  return name;
}

}  // namespace

Result<std::string> foreground_process_name() {
  if (wayland_without_x11()) return fail("Reading the foreground window is not supported on Wayland without X11");
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return fail("No X11 display");
  std::lock_guard lock(g_query_mutex);
  g_query_failed = false;
  auto previous = XSetErrorHandler(note_query_error);
  Result<std::string> name = fail("The foreground window has no process name");
  const Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  const Atom wm_pid = XInternAtom(display, "_NET_WM_PID", False);
  auto window = window_cardinal(display, DefaultRootWindow(display), active, XA_WINDOW);
  if (!window || *window == None) {
    name = fail("No foreground window");
  } else if (auto pid = window_cardinal(display, *window, wm_pid, XA_CARDINAL); pid && !g_query_failed) {
    if (auto comm = process_comm(*pid)) name = *comm;
  }
  if (!name && window && *window != None && !g_query_failed) {
    if (auto cls = window_class(display, *window); cls && !g_query_failed) name = *cls;
  }
  XSync(display, False);
  if (g_query_failed && name) name = fail("The foreground window went away");
  XSetErrorHandler(previous);
  XCloseDisplay(display);
  return name;
}

Status set_clipboard_text(const std::string& raw) {
  std::string text = trim(raw);
  if (text.empty()) return fail("Cannot inject or paste empty voice text");
  if (wayland_without_x11()) return fail("The clipboard is not supported on Wayland without X11");
  Display* display = nullptr;
  for (int attempt = 0; attempt < 8 && display == nullptr; ++attempt) {
    display = XOpenDisplay(nullptr);
    if (display == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(12));
  }
  if (display == nullptr) return fail("Opening the X11 clipboard failed");
  Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
  XSetSelectionOwner(display, clipboard, window, CurrentTime);
  if (XGetSelectionOwner(display, clipboard) != window) {
    XDestroyWindow(display, window);
    XCloseDisplay(display);
    return fail("Taking the X11 clipboard failed");
  }
  XFlush(display);
  std::thread(serve_selection, display, window, clipboard, std::move(text)).detach();
  return {};
}

}  // namespace kh::platform

// ---- windows, focus and keystrokes ----

namespace kh::platform {

namespace {

// One display connection with the query error handler in place.
class QueryDisplay {
 public:
  QueryDisplay() : lock_(g_query_mutex) {
    display_ = XOpenDisplay(nullptr);
    g_query_failed = false;
    previous_ = XSetErrorHandler(note_query_error);
  }
  ~QueryDisplay() {
    if (display_ != nullptr) {
      XSync(display_, False);
      XCloseDisplay(display_);
    }
    XSetErrorHandler(previous_);
  }
  Display* get() const { return display_; }

 private:
  std::lock_guard<std::mutex> lock_;
  Display* display_ = nullptr;
  int (*previous_)(Display*, XErrorEvent*) = nullptr;
};

std::optional<std::string> window_title(Display* display, Window window) {
  const Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<std::string> title;
  if (XGetWindowProperty(display, window, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
          Success &&
      data != nullptr && count > 0)
    title = std::string(reinterpret_cast<char*>(data), count);
  if (data != nullptr) XFree(data);
  if (title) return title;
  char* name = nullptr;
  if (XFetchName(display, window, &name) != 0 && name != nullptr) {
    if (*name != '\0') title = std::string(name);
    XFree(name);
  }
  return title;
}

std::optional<std::string> window_process_name(Display* display, Window window) {
  const Atom wm_pid = XInternAtom(display, "_NET_WM_PID", False);
  if (auto pid = window_cardinal(display, window, wm_pid, XA_CARDINAL))
    if (auto comm = process_comm(*pid)) return comm;
  return window_class(display, window);
}

std::vector<Window> client_list(Display* display) {
  const Atom list = XInternAtom(display, "_NET_CLIENT_LIST", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<Window> out;
  if (XGetWindowProperty(display, DefaultRootWindow(display), list, 0, 4096, False, XA_WINDOW, &type, &format, &count,
                         &after, &data) == Success &&
      data != nullptr && type == XA_WINDOW && format == 32) {
    auto* windows = reinterpret_cast<unsigned long*>(data);
    out.assign(windows, windows + count);
  }
  if (data != nullptr) XFree(data);
  if (!out.empty()) return out;
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(display, root, &root, &parent, &children, &n) != 0 && children != nullptr) {
    out.assign(children, children + n);
    XFree(children);
  }
  return out;
}

bool window_manager_running(Display* display) {
  const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  return window_cardinal(display, DefaultRootWindow(display), check, XA_WINDOW).has_value();
}

bool window_minimised(Display* display, Window window) {
  const Atom wm_state = XInternAtom(display, "WM_STATE", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  bool iconic = false;
  if (XGetWindowProperty(display, window, wm_state, 0, 2, False, wm_state, &type, &format, &count, &after, &data) ==
          Success &&
      data != nullptr && format == 32 && count >= 1)
    iconic = reinterpret_cast<unsigned long*>(data)[0] == IconicState;
  if (data != nullptr) XFree(data);
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(display, window, &attributes) != 0 && attributes.map_state != IsViewable) iconic = true;
  return iconic;
}

}  // namespace

Result<std::vector<WindowEntry>> list_titled_windows() {
  if (wayland_without_x11()) return fail("Listing windows is not supported on Wayland without X11");
  QueryDisplay display;
  if (display.get() == nullptr) return fail("No X11 display");
  std::vector<WindowEntry> out;
  for (Window window : client_list(display.get())) {
    g_query_failed = false;
    auto title = window_title(display.get(), window);
    if (!title || title->empty() || g_query_failed) continue;
    auto name = window_process_name(display.get(), window);
    if (!name || name->empty() || g_query_failed) continue;
    out.push_back({window, *name});
  }
  return out;
}

Result<WindowEntry> foreground_window() {
  if (wayland_without_x11()) return fail("Reading the foreground window is not supported on Wayland without X11");
  QueryDisplay display;
  if (display.get() == nullptr) return fail("No X11 display");
  const Atom active = XInternAtom(display.get(), "_NET_ACTIVE_WINDOW", False);
  std::optional<unsigned long> window = window_cardinal(display.get(), DefaultRootWindow(display.get()), active, XA_WINDOW);
  if (!window || *window == None) {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display.get(), &focus, &revert);
    if (focus != None && focus != PointerRoot) window = focus;
  }
  if (!window || *window == None) return fail("No foreground window");
  auto name = window_process_name(display.get(), *window);
  if (!name || g_query_failed) return fail("The foreground window has no process name");
  return WindowEntry{*window, *name};
}

Status activate_window(unsigned long id) {
  QueryDisplay display;
  Display* d = display.get();
  if (d == nullptr) return fail("No X11 display");
  const Window window = id;
  if (window_manager_running(d)) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // a pager's request: honoured without a user timestamp
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  } else {
    if (window_minimised(d, window)) XMapWindow(d, window);
    XRaiseWindow(d, window);
    XSync(d, False);
    // A window just mapped is not viewable until the server says so; focusing it earlier fails.
    for (int i = 0; i < 50; ++i) {
      XWindowAttributes attributes{};
      if (XGetWindowAttributes(d, window, &attributes) == 0 || attributes.map_state == IsViewable) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    XSetInputFocus(d, window, RevertToParent, CurrentTime);
  }
  XSync(d, False);
  if (g_query_failed) return fail("The window went away");
  return {};
}

Status send_paste_keystrokes(PasteChord chord, bool enter) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return fail("X11 paste keystrokes failed");
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d, &event_base, &error_base, &major, &minor)) {
    XCloseDisplay(d);
    return fail("X11 paste keystrokes failed");
  }
  const KeyCode ctrl = XKeysymToKeycode(d, XK_Control_L);
  const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
  const KeyCode v = XKeysymToKeycode(d, XK_v);
  const KeyCode ret = XKeysymToKeycode(d, XK_Return);
  bool sent = ctrl != 0 && v != 0;
  if (sent) {
    const bool with_shift = chord == PasteChord::terminal && shift != 0;
    sent = XTestFakeKeyEvent(d, ctrl, True, CurrentTime) != 0;
    if (with_shift) sent = XTestFakeKeyEvent(d, shift, True, CurrentTime) != 0 && sent;
    sent = XTestFakeKeyEvent(d, v, True, CurrentTime) != 0 && sent;
    sent = XTestFakeKeyEvent(d, v, False, CurrentTime) != 0 && sent;
    if (with_shift) sent = XTestFakeKeyEvent(d, shift, False, CurrentTime) != 0 && sent;
    sent = XTestFakeKeyEvent(d, ctrl, False, CurrentTime) != 0 && sent;
    XSync(d, False);
  }
  if (sent && enter && ret != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(65));
    XTestFakeKeyEvent(d, ret, True, CurrentTime);
    XTestFakeKeyEvent(d, ret, False, CurrentTime);
    XSync(d, False);
  }
  XCloseDisplay(d);
  if (!sent) return fail("X11 paste keystrokes failed");
  return {};
}

}  // namespace kh::platform
