#pragma once
// Semantic versions as the strict firmware gates read them: MAJOR.MINOR.PATCH with optional
// pre-release and build parts, no prefix, compared by the standard's precedence.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kh {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release = {};  // dot-separated identifiers, empty for a release
  std::string build = {};        // build metadata: printed back, never compared
};

std::optional<SemVer> parse_semver(std::string_view text);
// Negative when a < b, 0 when equal (build metadata never counts), positive when a > b. A
// pre-release is lower than the release of the same numbers.
int compare_semver(const SemVer& a, const SemVer& b);
// MAJOR.MINOR.PATCH with "-pre-release" and "+build" when present.
std::string semver_text(const SemVer& version);

}  // namespace kh
