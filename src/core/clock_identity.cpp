/*
 * Normalises MAC address texts, derives the 12-digit device id from one, and compares firmware
 * version texts against a wanted major.minor.patch. All parsing is done by hand over ASCII
 * hexadecimal or decimal digits, so no locale or library number rule enters.
 */
#include "core/clock_identity.h"

#include <optional>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "core/text.h"

namespace kh {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  // Only reached for 'A' to 'F', since every caller checks is_hex first.
  return c - 'A' + 10;
}

}  // namespace

std::optional<std::string> normalize_mac_address(std::string_view text) {
  std::string t = trim(text);
  if (t.empty()) return std::nullopt;
  std::array<int, 6> bytes{};
  // With no separator at all, the text must be twelve bare digits, read as six pairs.
  if (t.find_first_of(":-") == std::string::npos) {
    if (t.size() != 12) return std::nullopt;
    for (std::size_t i = 0; i < 12; ++i)
      if (!is_hex(t[i])) return std::nullopt;
    for (std::size_t i = 0; i < 6; ++i) bytes[i] = hex_value(t[2 * i]) * 16 + hex_value(t[2 * i + 1]);
  } else {
    std::size_t part = 0, start = 0;
    while (true) {
      std::size_t end = t.find_first_of(":-", start);
      // A group runs up to the next ":" or "-", and the two may be mixed: "a:b-c:d:e:f" gives six
      // one-digit groups, each a byte from 0 to 15.
      std::string_view group = std::string_view(t).substr(start, end == std::string::npos ? std::string::npos : end - start);
      // Refuses a seventh group, an empty group from doubled or trailing separators, and any group
      // of three or more digits, so every byte stays within 0 to 255.
      if (part >= 6 || group.empty() || group.size() > 2) return std::nullopt;
      int value = 0;
      for (char c : group) {
        if (!is_hex(c)) return std::nullopt;
        value = value * 16 + hex_value(c);
      }
      bytes[part++] = value;
      if (end == std::string::npos) break;
      start = end + 1;
    }
    // Fewer than six groups, such as "aa:bb:cc", is refused.
    if (part != 6) return std::nullopt;
  }
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  bool all_zero = true;
  for (std::size_t i = 0; i < 6; ++i) {
    if (i > 0) out += ':';
    // High nibble then low nibble, so the byte 10 is written as "0a".
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xF];
    all_zero = all_zero && bytes[i] == 0;
  }
  if (all_zero) return std::nullopt;
  return out;
}

// Collects hexadecimal digits anywhere in the text, skips separators and upper-cases a to f, so
// "aa:bb:cc:dd:ee:ff" gives "AABBCCDDEEFF". It returns at the twelfth digit, so anything after
// that is ignored.
std::string device_id_from_mac(std::string_view mac) {
  std::string digits;
  for (char c : mac) {
    if (!is_hex(c)) continue;
    digits += (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c;
    if (digits.size() == 12) return digits;
  }
  return "";
}

namespace {

// An unsigned 32-bit decimal: an optional "+", then digits only.
std::optional<std::uint64_t> read_version_number(const std::string& text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after every digit, so the value never exceeds 10 × 0xFFFFFFFF + 9 and the 64-bit
    // arithmetic cannot wrap; "4294967296" is refused.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return value;
}

}  // namespace

bool firmware_at_least(std::string_view version, unsigned major, unsigned minor, unsigned patch) {
  std::string text = trim(version);
  // Only one leading "v" is dropped.
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.erase(0, 1);
  // Cuts at the first "-" or "+", so "v1.2.3-beta" and "1.2.3+build" both leave "1.2.3".
  text = trim(text.substr(0, text.find_first_of("-+")));
  if (text.empty()) return false;

  std::vector<std::string> parts;
  for (std::size_t start = 0; parts.size() < 3;) {
    std::size_t end = text.find('.', start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  auto got_major = read_version_number(trim(parts[0]));
  if (!got_major) return false;
  std::uint64_t got_minor = 0;
  if (parts.size() > 1) {
    std::string minor_text = trim(parts[1]);
    // "1." with an empty minor is refused, while a missing minor, as in "1", counts as 0.
    if (minor_text.empty()) return false;
    auto read = read_version_number(minor_text);
    if (!read) return false;
    got_minor = *read;
  }
  // The patch is read by its leading digits only, so "1rc1" counts as 1 and "x" as 0.
  std::string patch_text = parts.size() > 2 ? trim(parts[2]) : "0";
  std::uint64_t got_patch = 0;
  for (char c : patch_text) {
    if (c < '0' || c > '9') break;
    got_patch = got_patch * 10 + static_cast<std::uint64_t>(c - '0');
    if (got_patch > 0xFFFFFFFFull) return false;
  }
  const std::uint64_t got[3] = {*got_major, got_minor, got_patch};
  const std::uint64_t wanted[3] = {major, minor, patch};
  // Compared from major down to patch, and the first part that differs decides: 1.10.0 beats 1.9.5
  // at the minor, because 10 > 9.
  for (std::size_t i = 0; i < 3; ++i)
    if (got[i] != wanted[i]) return got[i] > wanted[i];
  // An exactly equal version counts as new enough.
  return true;
}

}  // namespace kh
