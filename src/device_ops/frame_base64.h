#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding) for screen frames: the clock's data lines and
// the RGBA payload sent to the front end.
#include <string>
#include <string_view>

#include "core/result.h"

namespace kh {

std::string frame_base64_encode(std::string_view bytes);

// Strict decoding: the length must be a multiple of four, padding only at the end, no white space.
// The error text names what was wrong.
Result<std::string> frame_base64_decode(std::string_view text);

}  // namespace kh
