#pragma once
// The desktop's input services on X11. On a Wayland session without X11 they fail with a clear
// "not supported" text.
#include <string>

#include "core/result.h"

namespace kh::platform {

// Puts the trimmed text on the CLIPBOARD selection (and serves it until another program takes
// the clipboard). "Cannot inject or paste empty voice text" for a blank text.
Status set_clipboard_text(const std::string& text);

}  // namespace kh::platform
