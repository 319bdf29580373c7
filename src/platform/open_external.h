#pragma once
// Opens a folder or a URL with the desktop's default program (xdg-open).
#include <string>

#include "core/result.h"

namespace kh::platform {

// Starts the opener and does not wait for it; the error is the system's text when it cannot start.
Status open_external(const std::string& target);

}  // namespace kh::platform
