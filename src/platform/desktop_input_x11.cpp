#include "platform/desktop_input.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
// Xlib's own "Status" macro would rename the hub's result type.
#undef Status

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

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

}  // namespace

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
