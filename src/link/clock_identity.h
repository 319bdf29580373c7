#pragma once
// Who the connected clock is and what its firmware can do: the MAC address that names a clock in
// files and in the cloud, and the two firmware version gates.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kh {

// The normal form of a MAC address written by a person, a clock or the operating system: six
// lower-case two-digit groups joined by ":". Accepts 12 hex digits, or six groups of one or two
// hex digits separated by ":" or "-" (mixed), with blanks around. The all-zero address and any
// other text have none.
std::optional<std::string> normalize_mac_address(std::string_view text);

// The lenient firmware gate: true when the version text (an optional leading "v" or "V", anything
// after the first "-" or "+" ignored, missing parts as 0) is at least major.minor.patch. A text it
// cannot read gives false.
bool firmware_at_least(std::string_view version, std::uint32_t major, std::uint32_t minor, std::uint32_t patch);

// A semantic version (MAJOR.MINOR.PATCH[-PRE][+BUILD], no prefix) as the strict gates read it.
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // dot-separated identifiers, empty for a release
};

std::optional<SemVer> parse_semver(std::string_view text);
// Precedence order: negative when a < b, 0 when equal (build metadata never counts), positive
// when a > b. A pre-release is lower than the release of the same numbers.
int compare_semver(const SemVer& a, const SemVer& b);

}  // namespace kh
