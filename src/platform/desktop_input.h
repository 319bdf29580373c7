#pragma once
// The desktop's input services on X11. On a Wayland session without X11 they fail with a clear
// "not supported" text.
#include <string>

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

}  // namespace kh::platform
