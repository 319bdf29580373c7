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

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "core/text.h"
#include "core/guarded.h"
#include "platform/shared_library.h"

namespace kh::platform {

namespace {

// libX11 and libXtst are opened when a display is first opened, never by a start without one.
// These pointers have the names of the Xlib functions they stand for, so that every call below
// goes through them; x_library() fills them once.
decltype(&::XChangeProperty) XChangeProperty = nullptr;
decltype(&::XCloseDisplay) XCloseDisplay = nullptr;
decltype(&::XCreateSimpleWindow) XCreateSimpleWindow = nullptr;
decltype(&::XDestroyWindow) XDestroyWindow = nullptr;
decltype(&::XEventsQueued) XEventsQueued = nullptr;
decltype(&::XFetchName) XFetchName = nullptr;
decltype(&::XFlush) XFlush = nullptr;
decltype(&::XFree) XFree = nullptr;
decltype(&::XGetClassHint) XGetClassHint = nullptr;
decltype(&::XGetInputFocus) XGetInputFocus = nullptr;
decltype(&::XGetSelectionOwner) XGetSelectionOwner = nullptr;
decltype(&::XGetWindowAttributes) XGetWindowAttributes = nullptr;
decltype(&::XGetWindowProperty) XGetWindowProperty = nullptr;
decltype(&::XInternAtom) XInternAtom = nullptr;
decltype(&::XKeysymToKeycode) XKeysymToKeycode = nullptr;
decltype(&::XMapWindow) XMapWindow = nullptr;
decltype(&::XNextEvent) XNextEvent = nullptr;
decltype(&::XOpenDisplay) XOpenDisplay = nullptr;
decltype(&::XQueryTree) XQueryTree = nullptr;
decltype(&::XRaiseWindow) XRaiseWindow = nullptr;
decltype(&::XSendEvent) XSendEvent = nullptr;
decltype(&::XSetErrorHandler) XSetErrorHandler = nullptr;
decltype(&::XSetIOErrorExitHandler) XSetIOErrorExitHandler = nullptr;
decltype(&::XSetIOErrorHandler) XSetIOErrorHandler = nullptr;
decltype(&::XSetInputFocus) XSetInputFocus = nullptr;
decltype(&::XSetSelectionOwner) XSetSelectionOwner = nullptr;
decltype(&::XSync) XSync = nullptr;
decltype(&::XTestFakeKeyEvent) XTestFakeKeyEvent = nullptr;
decltype(&::XTestQueryExtension) XTestQueryExtension = nullptr;

const Status& x_library() {
  static const Status loaded = []() -> Status {
    auto x11 = open_shared_library("libX11.so.6");
    if (!x11) return Error{x11.error()};
    auto xtst = open_shared_library("libXtst.so.6");
    if (!xtst) return Error{xtst.error()};
    for (auto status : {resolve_function(*x11, "XChangeProperty", XChangeProperty),
                        resolve_function(*x11, "XCloseDisplay", XCloseDisplay),
                        resolve_function(*x11, "XCreateSimpleWindow", XCreateSimpleWindow),
                        resolve_function(*x11, "XDestroyWindow", XDestroyWindow),
                        resolve_function(*x11, "XEventsQueued", XEventsQueued),
                        resolve_function(*x11, "XFetchName", XFetchName),
                        resolve_function(*x11, "XFlush", XFlush),
                        resolve_function(*x11, "XFree", XFree),
                        resolve_function(*x11, "XGetClassHint", XGetClassHint),
                        resolve_function(*x11, "XGetInputFocus", XGetInputFocus),
                        resolve_function(*x11, "XGetSelectionOwner", XGetSelectionOwner),
                        resolve_function(*x11, "XGetWindowAttributes", XGetWindowAttributes),
                        resolve_function(*x11, "XGetWindowProperty", XGetWindowProperty),
                        resolve_function(*x11, "XInternAtom", XInternAtom),
                        resolve_function(*x11, "XKeysymToKeycode", XKeysymToKeycode),
                        resolve_function(*x11, "XMapWindow", XMapWindow),
                        resolve_function(*x11, "XNextEvent", XNextEvent),
                        resolve_function(*x11, "XOpenDisplay", XOpenDisplay),
                        resolve_function(*x11, "XQueryTree", XQueryTree),
                        resolve_function(*x11, "XRaiseWindow", XRaiseWindow),
                        resolve_function(*x11, "XSendEvent", XSendEvent),
                        resolve_function(*x11, "XSetErrorHandler", XSetErrorHandler),
                        resolve_function(*x11, "XSetIOErrorExitHandler", XSetIOErrorExitHandler),
                        resolve_function(*x11, "XSetIOErrorHandler", XSetIOErrorHandler),
                        resolve_function(*x11, "XSetInputFocus", XSetInputFocus),
                        resolve_function(*x11, "XSetSelectionOwner", XSetSelectionOwner),
                        resolve_function(*x11, "XSync", XSync),
                        resolve_function(*xtst, "XTestFakeKeyEvent", XTestFakeKeyEvent),
                        resolve_function(*xtst, "XTestQueryExtension", XTestQueryExtension)})
      if (!status) return status;
    return {};
  }();
  return loaded;
}

bool display_named() {
  const char* display = std::getenv("DISPLAY");
  return display != nullptr && *display != '\0';
}

bool wayland_without_x11() {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (display == nullptr || *display == '\0') && wayland != nullptr && *wayland != '\0';
}

// The connections this layer opened, with what went wrong on each. Xlib calls the handlers on the
// thread of the failing request, with that connection's lock held; they only touch this table.
struct XConnection {
  unsigned long errors = 0;
  bool broken = false;
  bool closing = false;
};
std::mutex g_x_mutex;
std::map<Display*, XConnection> g_x_connections;
std::once_flag g_x_handlers_once;
XErrorHandler g_other_error_handler = nullptr;
XIOErrorHandler g_other_io_handler = nullptr;

int on_x_error(Display* display, XErrorEvent* error) {
  {
    std::lock_guard lock(g_x_mutex);
    if (auto it = g_x_connections.find(display); it != g_x_connections.end()) {
      ++it->second.errors;
      return 0;
    }
  }
  if (g_other_error_handler != nullptr) return g_other_error_handler(display, error);
  return 0;
}

int on_x_io_error(Display* display) {
  {
    std::lock_guard lock(g_x_mutex);
    if (auto it = g_x_connections.find(display); it != g_x_connections.end()) {
      it->second.broken = true;
      return 0;
    }
  }
  return g_other_io_handler != nullptr ? g_other_io_handler(display) : 0;
}

// Called after the I/O error handler returned: the connection stays dead, the process goes on.
void on_x_connection_lost(Display* display, void*) {
  std::lock_guard lock(g_x_mutex);
  if (auto it = g_x_connections.find(display); it != g_x_connections.end()) it->second.broken = true;
}

Display* open_x_display() {
  if (!display_named() || !x_library()) return nullptr;
  install_x_error_handler();
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return nullptr;
  {
    std::lock_guard lock(g_x_mutex);
    g_x_connections[display] = XConnection{};
  }
  XSetIOErrorExitHandler(display, on_x_connection_lost, nullptr);
  return display;
}

void close_x_display(Display* display) {
  {
    std::lock_guard lock(g_x_mutex);
    g_x_connections[display].closing = true;
  }
  // Errors of the closing handshake still land in the table; the entry goes only afterwards, and
  // only when no new connection was given the same address in between.
  XCloseDisplay(display);
  std::lock_guard lock(g_x_mutex);
  if (auto it = g_x_connections.find(display); it != g_x_connections.end() && it->second.closing)
    g_x_connections.erase(it);
}

XConnection x_connection(Display* display) {
  std::lock_guard lock(g_x_mutex);
  auto it = g_x_connections.find(display);
  return it == g_x_connections.end() ? XConnection{} : it->second;
}

unsigned long x_errors(Display* display) { return x_connection(display).errors; }
bool x_broken(Display* display) { return x_connection(display).broken; }

// Whether a request since `mark` failed: the server has answered everything sent so far.
bool x_failed_since(Display* display, unsigned long mark) {
  XSync(display, False);
  const XConnection state = x_connection(display);
  return state.broken || state.errors != mark;
}

std::mutex g_fetch_mutex;
std::condition_variable g_fetch_changed;
std::uint64_t g_fetches = 0;

void note_clipboard_fetch() {
  {
    std::lock_guard lock(g_fetch_mutex);
    ++g_fetches;
  }
  g_fetch_changed.notify_all();
}

std::uint64_t clipboard_fetches() {
  std::lock_guard lock(g_fetch_mutex);
  return g_fetches;
}

// Waits until a program fetched the clipboard's text after `mark`, at most `limit`.
void wait_for_clipboard_fetch(std::uint64_t mark, std::chrono::milliseconds limit) {
  std::unique_lock lock(g_fetch_mutex);
  g_fetch_changed.wait_for(lock, limit, [&] { return g_fetches != mark; });
}

// Answers the requests for the selection until another client owns it.
void serve_selection(Display* display, Window window, Atom clipboard, std::string text) {
  Atom targets = XInternAtom(display, "TARGETS", False);
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom text_atom = XInternAtom(display, "TEXT", False);
  int fd = ConnectionNumber(display);
  for (;;) {
    // Look before reading, and leave the connection alone once the server has closed it.
    if (x_broken(display)) break;
    if (XEventsQueued(display, QueuedAlready) == 0) {
      struct pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) break;
      char probe;
      ssize_t n = ::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
      if (n > 0 && XEventsQueued(display, QueuedAfterReading) == 0) continue;
      if (n < 0) continue;
    }
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == SelectionClear && event.xselectionclear.selection == clipboard) break;
    if (event.type != SelectionRequest) continue;
    // A requestor may destroy its window before the answer: the error is recorded against this
    // connection and the next request is served as usual.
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
    const unsigned long mark = x_errors(display);
    XSendEvent(display, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    // The round trip puts the answer in the requestor's queue before whatever the paster sends
    // after learning of the fetch (the Enter).
    if (!x_failed_since(display, mark) && reply.property != None && req.target != targets) note_clipboard_fetch();
  }
  // Closing the connection frees the window too; its destruction tells others we are gone.
  (void)window;
  close_x_display(display);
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
  return to_valid_utf8(name);
}

std::optional<std::string> window_class(Display* display, Window window) {
  XClassHint hint{};
  if (XGetClassHint(display, window, &hint) == 0) return std::nullopt;
  std::optional<std::string> name;
  if (hint.res_class != nullptr && *hint.res_class != '\0') name = to_valid_utf8(hint.res_class);
  if (hint.res_name != nullptr) XFree(hint.res_name);
  if (hint.res_class != nullptr) XFree(hint.res_class);
  return name;
}

}  // namespace

Status set_clipboard_text(const std::string& raw) {
  std::string text = trim(raw);
  if (text.empty()) return fail("Cannot inject or paste empty voice text");
  if (wayland_without_x11()) return fail("The clipboard is not supported on Wayland without X11");
  Display* display = nullptr;
  for (int attempt = 0; attempt < 8 && display == nullptr; ++attempt) {
    display = open_x_display();
    if (display == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(12));
  }
  if (display == nullptr) return fail("Opening the X11 clipboard failed");
  Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
  XSetSelectionOwner(display, clipboard, window, CurrentTime);
  if (XGetSelectionOwner(display, clipboard) != window) {
    XDestroyWindow(display, window);
    close_x_display(display);
    return fail("Taking the X11 clipboard failed");
  }
  XFlush(display);
  std::thread([display, window, clipboard, text = std::move(text)]() mutable {
    run_guarded("clipboard owner", [&] { serve_selection(display, window, clipboard, std::move(text)); });
  }).detach();
  return {};
}

}  // namespace kh::platform

// ---- windows, focus and keystrokes ----

namespace kh::platform {

namespace {

// One connection of this layer for one query, closed with it.
class QueryDisplay {
 public:
  QueryDisplay() : display_(open_x_display()) {}
  ~QueryDisplay() {
    if (display_ != nullptr) close_x_display(display_);
  }
  QueryDisplay(const QueryDisplay&) = delete;
  QueryDisplay& operator=(const QueryDisplay&) = delete;
  Display* get() const { return display_; }

 private:
  Display* display_;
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
    title = to_valid_utf8(std::string_view(reinterpret_cast<char*>(data), count));
  if (data != nullptr) XFree(data);
  if (title) return title;
  char* name = nullptr;
  if (XFetchName(display, window, &name) != 0 && name != nullptr) {
    if (*name != '\0') title = to_valid_utf8(name);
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

std::optional<Window> active_window_property(Display* display) {
  const Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  auto window = window_cardinal(display, DefaultRootWindow(display), active, XA_WINDOW);
  if (!window || *window == None) return std::nullopt;
  return static_cast<Window>(*window);
}

// The active window of `_NET_ACTIVE_WINDOW` with its program's name.
Result<WindowEntry> active_window_entry(Display* display) {
  const unsigned long mark = x_errors(display);
  auto window = active_window_property(display);
  if (!window) return fail(x_broken(display) ? "The X server went away" : "No foreground window");
  auto name = window_process_name(display, *window);
  if (x_failed_since(display, mark)) return fail("The foreground window went away");
  if (!name) return fail("The foreground window has no process name");
  return WindowEntry{*window, *name};
}

// The windows of a root property that lists them (`_NET_CLIENT_LIST_STACKING`: bottom first).
std::vector<Window> root_window_list(Display* display, const char* property) {
  const Atom list = XInternAtom(display, property, False);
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
  return out;
}

// Top-level windows, the one in front first. Both sources list the bottom window first.
std::vector<Window> windows_front_first(Display* display) {
  std::vector<Window> out = root_window_list(display, "_NET_CLIENT_LIST_STACKING");
  if (out.empty()) {
    Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(display, root, &root, &parent, &children, &n) != 0 && children != nullptr) {
      out.assign(children, children + n);
      XFree(children);
    }
  }
  std::reverse(out.begin(), out.end());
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

// Whether the keyboard reaches `window`: it is the window manager's active window, or without one
// the input focus is on it or inside it.
bool window_in_front(Display* display, Window window, bool managed) {
  if (managed) return active_window_property(display) == window;
  Window focus = None;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  const Window root = DefaultRootWindow(display);
  for (int depth = 0; depth < 64 && focus != None && focus != PointerRoot && focus != root; ++depth) {
    if (focus == window) return true;
    Window tree_root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(display, focus, &tree_root, &parent, &children, &n) == 0) return false;
    if (children != nullptr) XFree(children);
    focus = parent;
  }
  return false;
}

}  // namespace

void install_x_error_handler() {
  if (!display_named() || !x_library()) return;  // no X11 connection will be opened
  std::call_once(g_x_handlers_once, [] {
    // Setting null puts Xlib's own handler in place and gives back what was there, so the second
    // call names Xlib's handler: only a handler that is not Xlib's is kept for the others.
    XErrorHandler previous = XSetErrorHandler(nullptr);
    XErrorHandler xlib_default = XSetErrorHandler(on_x_error);
    if (previous != xlib_default && previous != on_x_error) g_other_error_handler = previous;
    XIOErrorHandler previous_io = XSetIOErrorHandler(nullptr);
    XIOErrorHandler xlib_default_io = XSetIOErrorHandler(on_x_io_error);
    // Other connections keep the behaviour they had (Xlib's own ends the process there).
    g_other_io_handler = previous_io != on_x_io_error ? previous_io : xlib_default_io;
  });
}

Result<WindowEntry> probe_foreground_window() {
  if (wayland_without_x11()) return fail("Reading the foreground window is not supported on Wayland without X11");
  struct Probe {
    std::mutex mutex;
    Display* display = nullptr;
    std::string name;
  };
  static Probe probe;
  std::lock_guard lock(probe.mutex);
  const char* env = std::getenv("DISPLAY");
  const std::string name = env == nullptr ? "" : env;
  // A kept connection may turn out dead only when it is used: then one new one is tried at once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (probe.display != nullptr && (x_broken(probe.display) || probe.name != name)) {
      close_x_display(probe.display);
      probe.display = nullptr;
    }
    if (probe.display == nullptr) {
      probe.display = open_x_display();
      if (probe.display == nullptr) return fail("No X11 display");
      probe.name = name;
    }
    auto entry = active_window_entry(probe.display);
    if (!x_broken(probe.display)) return entry;
  }
  return fail("The X server went away");
}

Result<std::string> foreground_process_name() {
  auto window = probe_foreground_window();
  if (!window) return fail(window.error());
  return window->process_name;
}

Result<std::vector<WindowEntry>> list_titled_windows() {
  if (wayland_without_x11()) return fail("Listing windows is not supported on Wayland without X11");
  QueryDisplay display;
  Display* d = display.get();
  if (d == nullptr) return fail("No X11 display");
  std::vector<WindowEntry> out;
  for (Window window : windows_front_first(d)) {
    // A window that closes while it is read is left out.
    const unsigned long mark = x_errors(d);
    auto title = window_title(d, window);
    if (!title || title->empty() || x_errors(d) != mark) continue;
    auto name = window_process_name(d, window);
    if (!name || name->empty() || x_errors(d) != mark) continue;
    out.push_back({window, *name});
  }
  if (x_broken(d)) return fail("The X server went away");
  return out;
}

Result<WindowEntry> foreground_window() {
  if (wayland_without_x11()) return fail("Reading the foreground window is not supported on Wayland without X11");
  QueryDisplay display;
  Display* d = display.get();
  if (d == nullptr) return fail("No X11 display");
  const unsigned long mark = x_errors(d);
  std::optional<Window> window = active_window_property(d);
  if (!window) {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    if (focus != None && focus != PointerRoot) window = focus;
  }
  if (!window) return fail("No foreground window");
  auto name = window_process_name(d, *window);
  if (!name || x_failed_since(d, mark)) return fail("The foreground window has no process name");
  return WindowEntry{*window, *name};
}

Status activate_window(unsigned long id) {
  QueryDisplay display;
  Display* d = display.get();
  if (d == nullptr) return fail("No X11 display");
  const Window window = id;
  const bool managed = window_manager_running(d);
  if (managed) {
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
  // The request is only a wish: a window manager may refuse it, a window may give the focus away.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  for (;;) {
    if (x_broken(d)) return fail("The X server went away");
    if (window_in_front(d, window, managed)) return {};
    if (std::chrono::steady_clock::now() >= deadline) return fail("The window did not come to the front");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Status send_paste_keystrokes(PasteChord chord, bool enter) {
  QueryDisplay display;
  Display* d = display.get();
  if (d == nullptr) return fail("X11 paste keystrokes failed");
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d, &event_base, &error_base, &major, &minor)) return fail("X11 paste keystrokes failed");
  const KeyCode ctrl = XKeysymToKeycode(d, XK_Control_L);
  const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
  const KeyCode v = XKeysymToKeycode(d, XK_v);
  const KeyCode ret = XKeysymToKeycode(d, XK_Return);
  const std::uint64_t fetches = clipboard_fetches();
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
  // The receiving program fetches the text after it saw the chord; Enter before that would submit
  // the line without it, and a next delivery could take the clipboard first. A program that never
  // asks (a clipboard manager may answer instead) costs one second.
  if (sent) {
    const auto started = std::chrono::steady_clock::now();
    wait_for_clipboard_fetch(fetches, std::chrono::seconds(1));
    std::this_thread::sleep_until(started + std::chrono::milliseconds(65));
  }
  if (sent && enter && ret != 0) {
    XTestFakeKeyEvent(d, ret, True, CurrentTime);
    XTestFakeKeyEvent(d, ret, False, CurrentTime);
    XSync(d, False);
  }
  if (!sent || x_broken(d)) return fail("X11 paste keystrokes failed");
  return {};
}

}  // namespace kh::platform
