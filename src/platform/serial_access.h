#pragma once
// What the hub says when this user may not open the clock's serial port: on a stock Debian or
// Ubuntu desktop the port belongs to the "dialout" group, and the README's "USB access" gives the
// two remedies.
#include <string>
#include <string_view>

namespace kh::platform {

inline constexpr std::string_view kSerialAccessDeniedPrefix = "Permission denied opening ";

// "Permission denied opening {port}: the clock's USB port needs access (see the README's "USB
// access")".
inline std::string serial_access_denied_text(const std::string& port) {
  return std::string(kSerialAccessDeniedPrefix) + port +
         ": the clock's USB port needs access (see the README's \"USB access\")";
}

}  // namespace kh::platform
