/*
 * Parses, prints and orders semantic versions. `parse_semver` cuts off the build part after the
 * first '+', then the pre-release after the first '-' of what remains, and checks each
 * dot-separated identifier. It then reads exactly three numeric core fields into 64-bit integers.
 * `compare_semver` orders by the three numbers, then by pre-release identifiers, and never looks
 * at build metadata.
 */
#include "link/semver.h"

#include <charconv>
#include <vector>

namespace kh {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Empty pieces are kept: "1..2" gives three parts with an empty middle and "" gives one empty
// part, so callers that reject empty identifiers catch stray or doubled dots.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Running to size() inclusive pushes the piece after the last dot.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.') {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

bool all_digits(std::string_view id) {
  for (char c : id)
    if (!is_digit(c)) return false;
  // An empty identifier is not all digits, so an empty core field or pre-release identifier fails
  // later checks.
  return !id.empty();
}

// Digits without a leading zero, unless the identifier is "0" itself.
bool is_numeric_identifier(std::string_view id) { return all_digits(id) && (id.size() == 1 || id.front() != '0'); }

bool is_identifier(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id)
    if (!(is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  return true;
}

// Both are digit strings without leading zeros: the longer is larger, else byte order decides.
int compare_numeric(std::string_view a, std::string_view b) {
  // For example, "10" against "9" is decided by length (1), and "12" against "19" by byte order
  // (-1).
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace

std::string semver_text(const SemVer& version) {
  std::string text = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                     std::to_string(version.patch);
  if (!version.pre_release.empty()) text += "-" + version.pre_release;
  if (!version.build.empty()) text += "+" + version.build;
  return text;
}

std::optional<SemVer> parse_semver(std::string_view text) {
  std::string_view build;
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    build = text.substr(plus + 1);
    text = text.substr(0, plus);
    // Build identifiers only need the allowed characters, so leading zeros such as "+001" pass,
    // but "1.2.3+" fails on its empty identifier.
    for (auto id : split_dots(build))
      if (!is_identifier(id)) return std::nullopt;
  }
  std::string_view pre;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    for (auto id : split_dots(pre)) {
      if (!is_identifier(id)) return std::nullopt;
      // A numeric pre-release identifier with a leading zero such as "01" is refused; "0" passes.
      if (all_digits(id) && !is_numeric_identifier(id)) return std::nullopt;
    }
  }
  auto numbers = split_dots(text);
  if (numbers.size() != 3) return std::nullopt;
  SemVer version;
  std::uint64_t* fields[3] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    if (!is_numeric_identifier(numbers[i])) return std::nullopt;
    auto [end, ec] = std::from_chars(numbers[i].data(), numbers[i].data() + numbers[i].size(), *fields[i]);
    // A field above 2^64-1 makes from_chars report out of range, and the version is refused.
    if (ec != std::errc()) return std::nullopt;
  }
  version.pre_release = std::string(pre);
  version.build = std::string(build);
  return version;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A version without a pre-release ranks higher: 1.0.0-alpha against 1.0.0 gives -1.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    if (a.pre_release.empty() && b.pre_release.empty()) return 0;
    return a.pre_release.empty() ? 1 : -1;
  }
  auto left = split_dots(a.pre_release);
  auto right = split_dots(b.pre_release);
  for (std::size_t i = 0; i < left.size() && i < right.size(); ++i) {
    bool left_numeric = all_digits(left[i]);
    bool right_numeric = all_digits(right[i]);
    int order = 0;
    if (left_numeric && right_numeric) {
      order = compare_numeric(left[i], right[i]);
    } else if (left_numeric != right_numeric) {
      order = left_numeric ? -1 : 1;  // numeric identifiers sort below alphanumeric ones
    } else {
      int c = left[i].compare(right[i]);
      order = c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    if (order != 0) return order;
  }
  // When every shared identifier is equal, the longer list is larger: "alpha" < "alpha.1".
  if (left.size() == right.size()) return 0;
  return left.size() < right.size() ? -1 : 1;
}

}  // namespace kh
