/*
 * Checks that set_clipboard_text puts trimmed text on the X11 CLIPBOARD selection by starting an
 * Xvfb server, pointing DISPLAY at it and reading the selection back as a separate client would.
 * It also checks that the call fails with a message under Wayland when no X display is set.
 */
#include <gtest/gtest.h>
// After gtest: Xlib's None and Status macros would rename its names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status

#include <chrono>
#include <thread>

#include "platform/desktop_input.h"
#include "support/temp_home.h"
#include "support/xvfb.h"

namespace kh {
namespace {

// Reads the CLIPBOARD selection as UTF-8 text, as another program would.
std::string read_clipboard() {
  // A connection of its own, so the clipboard owner answers a request from a different client.
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return "<no display>";
  Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom property = XInternAtom(display, "KH_TEST", False);
  // Asks the owner to write UTF-8 text into the KH_TEST property of this 1x1 window and then send
  // SelectionNotify.
  XConvertSelection(display, clipboard, utf8, property, window, CurrentTime);
  XFlush(display);
  std::string text = "<no answer>";
  // Polls instead of blocking, so an owner that never answers gives "<no answer>" after five
  // seconds rather than a hang.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (XPending(display) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    XEvent event;
    XNextEvent(display, &event);
    if (event.type != SelectionNotify) continue;
    // A None property is the owner's refusal to convert.
    if (event.xselection.property == None) {
      text = "<refused>";
      break;
    }
    Atom type;
    int format;
    unsigned long items, left;
    unsigned char* data = nullptr;
    // The length argument counts 32-bit units. For 8-bit text, items is the byte count.
    XGetWindowProperty(display, window, property, 0, 1 << 20, False, AnyPropertyType, &type, &format, &items, &left, &data);
    text.assign(reinterpret_cast<char*>(data), items);
    XFree(data);
    break;
  }
  XDestroyWindow(display, window);
  XCloseDisplay(display);
  return text;
}

TEST(Clipboard, PutsTheTrimmedTextOnTheX11Clipboard) {
  test::XvfbServer x;
  if (!x.running()) GTEST_SKIP() << "no X server for the clipboard: " << x.failure();
  test::ScopedEnv display("DISPLAY", x.display().c_str());
  // Clearing WAYLAND_DISPLAY leaves the X server as the only display on offer.
  test::ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);

  // Leading and trailing spaces and the newline go, and the non-ASCII characters survive.
  ASSERT_TRUE(platform::set_clipboard_text("  run the tests 测试  \n"));
  EXPECT_EQ(read_clipboard(), "run the tests 测试");
  ASSERT_TRUE(platform::set_clipboard_text("second"));
  EXPECT_EQ(read_clipboard(), "second");
  // Text that is only spaces trims to nothing and is refused.
  auto blank = platform::set_clipboard_text("   ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(read_clipboard(), "second") << "a refused text leaves the clipboard as it was";
}

TEST(Clipboard, WaylandWithoutX11IsNotSupported) {
  test::ScopedEnv display("DISPLAY", nullptr);
  test::ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
  auto set = platform::set_clipboard_text("text");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), "The clipboard is not supported on Wayland without X11");
}

}  // namespace
}  // namespace kh
