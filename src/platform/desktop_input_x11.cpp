#include "platform/desktop_input.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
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
  XDestroyWindow(display, window);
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
