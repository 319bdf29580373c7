/*
 * Encodes standard Base64 and decodes it strictly, using the 64-symbol alphabet and a reverse
 * table built at compile time.
 */
#include "device_ops/frame_base64.h"

#include <array>
#include <cstdint>

namespace kh {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte outside the alphabet maps to -1, which decode reports as an invalid symbol. The "="
// sign is also -1, but decode handles it before the lookup.
constexpr std::array<int8_t, 256> make_reverse() {
  std::array<int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return table;
}
constexpr auto kReverse = make_reverse();

}  // namespace

std::string frame_base64_encode(std::string_view bytes) {
  std::string out;
  // Four characters per started group of three bytes: 5 bytes reserve (5+2)/3*4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) | uint8_t(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // A leftover of one byte gives two symbols and "==", and two bytes give three symbols and "=";
  // none adds nothing.
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t n = uint32_t(uint8_t(bytes[i])) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t n = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::string> frame_base64_decode(std::string_view text) {
  // An empty text passes and decodes to an empty string.
  if (text.size() % 4 != 0) return fail("Invalid input length");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    uint32_t n = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      char c = text[i + k];
      int v;
      if (c == '=') {
        // Padding may only close the final quantum, and only its last one or two symbols.
        if (!last || k < 2) return fail("Invalid padding");
        ++pad;
        v = 0;
      } else {
        if (pad > 0) return fail("Invalid padding");
        v = kReverse[static_cast<unsigned char>(c)];
        if (v < 0) return fail("Invalid symbol " + std::to_string(static_cast<unsigned char>(c)) + ", offset " +
                               std::to_string(i + k) + ".");
      }
      // Each symbol adds six bits, with padding adding zeros, so four symbols fill the low 24
      // bits.
      n = (n << 6) | uint32_t(v);
    }
    out += char((n >> 16) & 0xFF);
    // Example: "QQ==" gives n = 0x410000, which yields one byte 0x41 and zero hidden bits. "QR=="
    // gives 0x411000, whose low 16 bits are 0x1000, so it fails below.
    if (pad < 2) out += char((n >> 8) & 0xFF);
    if (pad < 1) out += char(n & 0xFF);
    // Trailing bits hidden under padding must be zero, or two texts would decode to one value.
    if ((pad == 1 && (n & 0xFF) != 0) || (pad == 2 && (n & 0xFFFF) != 0)) return fail("Invalid last symbol");
  }
  return out;
}

}  // namespace kh
