#pragma once
// What the hub says when this user may not open the clock's serial port: on a stock Debian or
// Ubuntu desktop the port belongs to the "dialout" group, and the README's "USB access" gives the
// two remedies.
#include <optional>
#include <string>
#include <string_view>

namespace kh::platform {

inline constexpr std::string_view kSerialAccessDeniedPrefix = "Permission denied opening ";

inline constexpr std::string_view kSerialAccessDeniedSuffix =
    ": the clock's USB port needs access (see the README's \"USB access\")";

// "Permission denied opening {port}: the clock's USB port needs access (see the README's "USB
// access")".
inline std::string serial_access_denied_text(const std::string& port) {
  return std::string(kSerialAccessDeniedPrefix) + port + std::string(kSerialAccessDeniedSuffix);
}

// The port an error of `serial_access_denied_text` names; nothing for any other error. Lets the
// status refresh tell the front end which port wants access without it reading a display text.
inline std::optional<std::string> serial_access_denied_port(std::string_view error) {
  const auto& prefix = kSerialAccessDeniedPrefix;
  const auto& suffix = kSerialAccessDeniedSuffix;
  if (error.size() <= prefix.size() + suffix.size() || !error.starts_with(prefix) || !error.ends_with(suffix))
    return std::nullopt;
  return std::string(error.substr(prefix.size(), error.size() - prefix.size() - suffix.size()));
}

}  // namespace kh::platform
