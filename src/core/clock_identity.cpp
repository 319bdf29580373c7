#include "core/clock_identity.h"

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
  return c - 'A' + 10;
}

}  // namespace

std::optional<std::string> normalize_mac_address(std::string_view text) {
  std::string t = trim(text);
  if (t.empty()) return std::nullopt;
  std::array<int, 6> bytes{};
  if (t.find_first_of(":-") == std::string::npos) {
    if (t.size() != 12) return std::nullopt;
    for (std::size_t i = 0; i < 12; ++i)
      if (!is_hex(t[i])) return std::nullopt;
    for (std::size_t i = 0; i < 6; ++i) bytes[i] = hex_value(t[2 * i]) * 16 + hex_value(t[2 * i + 1]);
  } else {
    std::size_t part = 0, start = 0;
    while (true) {
      std::size_t end = t.find_first_of(":-", start);
      std::string_view group = std::string_view(t).substr(start, end == std::string::npos ? std::string::npos : end - start);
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
    if (part != 6) return std::nullopt;
  }
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  bool all_zero = true;
  for (std::size_t i = 0; i < 6; ++i) {
    if (i > 0) out += ':';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xF];
    all_zero = all_zero && bytes[i] == 0;
  }
  if (all_zero) return std::nullopt;
  return out;
}

std::string device_id_from_mac(std::string_view mac) {
  std::string digits;
  for (char c : mac) {
    if (!is_hex(c)) continue;
    digits += (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c;
    if (digits.size() == 12) return digits;
  }
  return "";
}

bool firmware_at_least(std::string_view version, unsigned major, unsigned minor, unsigned patch) {
  std::size_t v = version.find('v');
  if (v == std::string_view::npos) v = version.find('V');
  std::string_view rest = v == std::string_view::npos ? version : version.substr(v + 1);
  rest = rest.substr(0, rest.find_first_of("-+"));
  std::string text = trim(rest);
  if (text.empty()) return false;

  std::vector<std::uint64_t> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('.', start);
    std::string piece = trim(std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (piece.empty() || piece.size() > 18) return false;
    std::uint64_t value = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    parts.push_back(value);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  parts.resize(std::max<std::size_t>(parts.size(), 3), 0);
  const std::uint64_t wanted[3] = {major, minor, patch};
  for (std::size_t i = 0; i < 3; ++i)
    if (parts[i] != wanted[i]) return parts[i] > wanted[i];
  return true;
}

}  // namespace kh
