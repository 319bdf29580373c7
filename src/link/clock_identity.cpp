/*
 * Parses and compares the clock's identity texts without any I/O. MAC addresses become one
 * lower-case colon form. Firmware versions are read either leniently, for firmware_at_least, or
 * strictly as semantic versions, for parse_semver and compare_semver. The helpers in the unnamed
 * namespace do the character checks and the splitting that the public functions share. Because
 * split keeps empty pieces, empty groups and empty version parts reach those checks and are
 * refused there.
 */
#include "link/clock_identity.h"

#include <charconv>
#include <vector>

#include "core/text.h"

namespace kh {

namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only meaningful after is_hex_digit accepted c; any other character falls to the upper-case
// branch and gives a meaningless value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Keeps every piece, empty ones included, and always returns at least one: "" gives [""], and
// "a..b" split on "." gives ["a", "", "b"]. Callers rely on this to read the first piece without a
// size check and to refuse empty groups.
std::vector<std::string_view> split(std::string_view text, auto is_separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || is_separator(text[i])) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// An unsigned 32-bit decimal with an optional leading "+".
std::optional<std::uint32_t> read_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // The digit check comes before from_chars, so a sign or blank never reaches it; a value above
  // 4294967295 then fails with result_out_of_range at the next check.
  for (char c : text)
    if (!is_digit(c)) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A numeric identifier of a semantic version: digits, no leading zero unless it is "0".
bool is_numeric_identifier(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id)
    if (!is_digit(c)) return false;
  return id.size() == 1 || id.front() != '0';
}

bool is_identifier(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id)
    if (!(is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  return true;
}

bool all_digits(std::string_view id) {
  for (char c : id)
    if (!is_digit(c)) return false;
  return !id.empty();
}

// Both are digit strings without leading zeros: the longer is larger, else byte order decides.
int compare_numeric(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

}  // namespace

std::optional<std::string> normalize_mac_address(std::string_view text) {
  std::string trimmed = trim(text);
  if (trimmed.empty()) return std::nullopt;
  unsigned char bytes[6] = {};
  // No separator means the bare form: exactly 12 hex digits read in pairs, so "AABBCC001122" gives
  // aa:bb:cc:00:11:22.
  if (trimmed.find_first_of(":-") == std::string::npos) {
    if (trimmed.size() != 12) return std::nullopt;
    for (std::size_t i = 0; i < 12; ++i)
      if (!is_hex_digit(trimmed[i])) return std::nullopt;
    for (std::size_t i = 0; i < 6; ++i) bytes[i] = static_cast<unsigned char>(hex_value(trimmed[2 * i]) * 16 + hex_value(trimmed[2 * i + 1]));
  } else {
    // Groups may have one digit, so "a-B:c:1:2:3" gives 0a:0b:0c:01:02:03; an empty group, as in
    // "::", fails the size check.
    auto parts = split(trimmed, [](char c) { return c == ':' || c == '-'; });
    if (parts.size() != 6) return std::nullopt;
    for (std::size_t i = 0; i < 6; ++i) {
      auto part = parts[i];
      if (part.empty() || part.size() > 2) return std::nullopt;
      int value = 0;
      for (char c : part) {
        if (!is_hex_digit(c)) return std::nullopt;
        value = value * 16 + hex_value(c);
      }
      bytes[i] = static_cast<unsigned char>(value);
    }
  }
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 6; ++i) {
    if (i > 0) out += ':';
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  // Compared after formatting, so every spelling of the zero address is refused, such as
  // "0:0:0:0:0:0" or "000000000000".
  if (out == "00:00:00:00:00:00") return std::nullopt;
  return out;
}

bool firmware_at_least(std::string_view version, std::uint32_t major, std::uint32_t minor, std::uint32_t patch) {
  std::string text = trim(version);
  std::string_view rest = text;
  if (!rest.empty() && (rest.front() == 'v' || rest.front() == 'V')) rest.remove_prefix(1);
  // Everything from the first "-" or "+" on is dropped before splitting, so "v1.2.3-beta" compares
  // as 1.2.3.
  rest = rest.substr(0, rest.find_first_of("-+"));
  std::string core = trim(rest);
  if (core.empty()) return false;
  auto parts = split(std::string_view(core), [](char c) { return c == '.'; });

  // A missing minor or patch stays 0, so "2" counts as 2.0.0 and passes a gate of 1.9.9.
  auto have_major = read_u32(trim(parts[0]));
  if (!have_major) return false;
  std::uint32_t have_minor = 0;
  if (parts.size() > 1) {
    auto value = read_u32(trim(parts[1]));
    if (!value) return false;
    have_minor = *value;
  }
  // The patch part is only its leading digits, so "1.0.6rc1" reads as 1.0.6 and "1.0.x" as 1.0.0.
  std::uint32_t have_patch = 0;
  if (parts.size() > 2) {
    std::string third = trim(parts[2]);
    std::size_t n = 0;
    while (n < third.size() && is_digit(third[n])) ++n;
    if (n > 0) {
      auto value = read_u32(std::string_view(third).substr(0, n));
      if (!value) return false;
      have_patch = *value;
    }
  }
  // Parts are compared in order and the first difference decides; "1.4.0" against 1.3.9 returns
  // true at the minor step.
  if (*have_major != major) return *have_major > major;
  if (have_minor != minor) return have_minor > minor;
  return have_patch >= patch;
}

std::optional<SemVer> parse_semver(std::string_view text) {
  std::string_view build;
  // Build metadata is cut off first, so a "-" inside it never starts the pre-release; its
  // identifiers are checked and then dropped.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    build = text.substr(plus + 1);
    text = text.substr(0, plus);
    for (auto id : split(build, [](char c) { return c == '.'; }))
      if (!is_identifier(id)) return std::nullopt;
  }
  std::string_view pre;
  // The first "-" starts the pre-release, so "1.0.0-alpha-1" has pre-release "alpha-1". "1.0.0-"
  // fails on the empty identifier, and "1.0.0-01" fails on the leading zero.
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    for (auto id : split(pre, [](char c) { return c == '.'; })) {
      if (!is_identifier(id)) return std::nullopt;
      if (all_digits(id) && !is_numeric_identifier(id)) return std::nullopt;
    }
  }
  auto numbers = split(text, [](char c) { return c == '.'; });
  // Exactly three numbers, each without leading zeros: "1.2" and "1.02.3" give nullopt, and
  // from_chars fails on a number beyond 64 bits.
  if (numbers.size() != 3) return std::nullopt;
  SemVer version;
  std::uint64_t* fields[3] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    if (!is_numeric_identifier(numbers[i])) return std::nullopt;
    auto [end, ec] = std::from_chars(numbers[i].data(), numbers[i].data() + numbers[i].size(), *fields[i]);
    if (ec != std::errc()) return std::nullopt;
  }
  version.pre_release = std::string(pre);
  return version;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A version without a pre-release ranks above one with it: 1.0.0 > 1.0.0-rc.1.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    if (a.pre_release.empty() && b.pre_release.empty()) return 0;
    return a.pre_release.empty() ? 1 : -1;
  }
  auto left = split(std::string_view(a.pre_release), [](char c) { return c == '.'; });
  auto right = split(std::string_view(b.pre_release), [](char c) { return c == '.'; });
  // Identifiers are compared pairwise until one differs: "alpha.1" < "alpha.beta" because numeric
  // sorts lower, and "rc.2" < "rc.10" because length decides first.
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
  // When the shared identifiers are equal, more identifiers rank higher, so "alpha" < "alpha.1".
  if (left.size() == right.size()) return 0;
  return left.size() < right.size() ? -1 : 1;
}

}  // namespace kh
