#pragma once
// The desktop's input services on X11. On a Wayland session without X11 they fail with a clear
// "not supported" text.
#include <string>
#include <vector>

#include "core/result.h"

namespace kh::platform {

// Puts the trimmed text on the CLIPBOARD selection (and serves it until another program takes
// the clipboard). "Cannot inject or paste empty voice text" for a blank text.
Status set_clipboard_text(const std::string& text);

// The program behind the active window (`_NET_ACTIVE_WINDOW` of the root window): its process
// name from `_NET_WM_PID` and /proc, else the class of `WM_CLASS`. An error when there is no
// display, no active window or no name; "not supported" on Wayland without X11. Never waits on
// anything but the X server's replies.
Result<std::string> foreground_process_name();

// A top-level window with a title, and the name of the process behind it.
struct WindowEntry {
  unsigned long id = 0;
  std::string process_name;
};

// The windows the window manager lists in `_NET_CLIENT_LIST`, else the root's titled children, in
// that order.
Result<std::vector<WindowEntry>> list_titled_windows();
// The active window (`_NET_ACTIVE_WINDOW`, else the input focus) with its process name.
Result<WindowEntry> foreground_window();
// Restores a minimised window and gives it the focus: by a `_NET_ACTIVE_WINDOW` request when a
// window manager runs, else map, raise and focus.
Status activate_window(unsigned long id);

enum class PasteChord { terminal, editor };
// Ctrl+Shift+V (terminals) or Ctrl+V (editors) through XTest, then after 65 ms Return when asked.
// "X11 paste keystrokes failed" when the keys cannot be sent.
Status send_paste_keystrokes(PasteChord chord, bool enter);

}  // namespace kh::platform
