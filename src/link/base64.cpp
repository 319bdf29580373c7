/*
 * Encodes and strictly decodes standard padded Base64. Encoding turns each three bytes into four
 * symbols and pads a final one or two bytes. Decoding first checks every symbol against a reverse
 * table, then checks the length, then rebuilds the bytes group by group. It refuses a last group
 * whose unused bits are not zero.
 */
#include "link/base64.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace kh {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_reverse() {
  std::array<std::int8_t, 256> table{};
  // -1 marks bytes outside the alphabet, "=" among them.
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr auto kReverse = make_reverse();

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Four symbols per started group of three: 5 bytes reserve 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                      static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    // "Ma" takes this path and encodes as "TWE=".
    std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  auto decoded = base64_decode_checked(text);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

Result<std::string> base64_decode_checked(std::string_view text) {
  // Padding may only close the text: one "=" or two.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  // Trailing "=" are counted, at most two, and left out of the symbol check. Any "=" before them
  // fails at its offset, so "===" is refused at offset 0.
  const std::size_t symbols = text.size() - pad;
  for (std::size_t i = 0; i < symbols; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '=') return fail(fmt::format("invalid padding at offset {}", i));
    if (kReverse[c] < 0) return fail(fmt::format("invalid byte {} at offset {}", c, i));
  }
  // The length is checked after the symbols, so a bad byte is reported even in a text of the wrong
  // length.
  if (text.size() % 4 != 0) return fail(fmt::format("invalid length {}", text.size()));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    // Only the last group may lack symbols; its padded places count as zero bits.
    const int present = i + 4 == text.size() ? 4 - static_cast<int>(pad) : 4;
    std::uint32_t n = 0;
    for (int k = 0; k < 4; ++k)
      n = (n << 6) | (k < present ? static_cast<std::uint32_t>(kReverse[static_cast<unsigned char>(text[i + k])]) : 0u);
    out += static_cast<char>((n >> 16) & 0xFF);
    if (present > 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (present > 3) out += static_cast<char>(n & 0xFF);
    // Bits below the last whole byte must be zero, or two texts would decode alike.
    if ((present == 2 && (n & 0xFFFF) != 0) || (present == 3 && (n & 0xFF) != 0)) {
      // "TWE=" passes, while "TWF=" leaves the value 64 in n's low byte and fails here.
      const std::size_t last = i + static_cast<std::size_t>(present) - 1;
      return fail(fmt::format("invalid last symbol {} at offset {}", static_cast<unsigned char>(text[last]), last));
    }
  }
  return out;
}

}  // namespace kh
