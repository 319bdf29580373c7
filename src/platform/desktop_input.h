#pragma once
// The desktop's input services on X11. On a Wayland session without X11 they fail with a clear
// "not supported" text.
#include <string>
#include <vector>

#include "core/result.h"

namespace kh::platform {

// Xlib's error handlers are process-wide and its defaults end the process: a window that closes
// while it is read, or a requestor that vanishes before the clipboard answers, would end the hub.
// Installs, once, handlers that record an error against the connection of this layer it happened
// on and never exit (errors on other connections go to the handler that was there before, such
// as the toolkit's); a connection whose server goes away is marked broken and reopened by its
// next user. Every function below installs them on first use; start-up calls it after the
// toolkit has set its own. Xlib is opened only when DISPLAY names a display: without one this
// does nothing, and the functions below fail as with a display that cannot be opened.
void install_x_error_handler();

// Puts the trimmed text on the CLIPBOARD selection (and serves it until another program takes
// the clipboard). "Cannot inject or paste empty voice text" for a blank text.
Status set_clipboard_text(const std::string& text);

// A top-level window with a title, and the name of the process behind it.
struct WindowEntry {
  unsigned long id = 0;
  std::string process_name;
};

// The active window (`_NET_ACTIVE_WINDOW` of the root window) and the program behind it: its
// process name from `_NET_WM_PID` and /proc, else the class of `WM_CLASS`. An error when there is
// no display, no active window or no name; "not supported" on Wayland without X11. Never waits on
// anything but the X server's replies. The periodic probe: it keeps one connection open between
// calls (one caller at a time; a second waits) and opens a new one when DISPLAY changed or the
// kept one turns out dead (its server went away).
Result<WindowEntry> probe_foreground_window();
// The process name of `probe_foreground_window`.
Result<std::string> foreground_process_name();

// The titled windows, the one in front first: the window manager's `_NET_CLIENT_LIST_STACKING`
// from the top, else the root's children from the top.
Result<std::vector<WindowEntry>> list_titled_windows();
// The active window (`_NET_ACTIVE_WINDOW`, else the input focus) with its process name.
Result<WindowEntry> foreground_window();
// Restores a minimised window and asks for the focus (a `_NET_ACTIVE_WINDOW` request when a
// window manager runs, else map, raise and focus), then waits up to 500 ms until the window is
// the active one (`_NET_ACTIVE_WINDOW`, or without a window manager the input focus). An error
// when it never becomes so: typing then would reach another window.
Status activate_window(unsigned long id);

enum class PasteChord { terminal, editor };
// Ctrl+Shift+V (terminals) or Ctrl+V (editors) through XTest; then, once the receiving program
// has fetched the text of `set_clipboard_text` (at least 65 ms, at most a second later), Return
// when asked. "X11 paste keystrokes failed" when the keys cannot be sent.
Status send_paste_keystrokes(PasteChord chord, bool enter);

}  // namespace kh::platform
