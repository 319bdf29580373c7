/*
 * Finds over-deep JSON in a single pass that counts bracket depth outside strings.
 */
#include "core/json_limits.h"

namespace kh {

std::optional<std::size_t> json_too_deep_at(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Tracks escapes so that \" does not end a string, and a bracket inside a string adds no
      // depth.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > kJsonDepthLimit) return i;
        break;
      case ']':
      case '}':
        // A stray closing bracket never takes the depth below zero.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return std::nullopt;
}

}  // namespace kh
