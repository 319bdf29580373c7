/*
 * Provides the byte conversions behind screen pictures, with no state shared between calls.
 * PackBits16 coding uses one header byte per packet: with its top bit set, it repeats one 2-byte
 * pixel `(h & 0x7F) + 1` times; otherwise it is followed by `h + 1` literal pixels. Pixels are
 * big-endian RGB565. BMP reading only accepts 24-bit files and emits top-down RGBA. The CRC comes
 * from zlib.
 */
#include "device_ops/screen_image.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace kh {
namespace {

// Little-endian reads; callers must have checked that the bytes reach `at + 3` (or `at + 1`).
uint32_t le32(std::string_view b, std::size_t at) {
  return uint32_t(uint8_t(b[at])) | (uint32_t(uint8_t(b[at + 1])) << 8) | (uint32_t(uint8_t(b[at + 2])) << 16) |
         (uint32_t(uint8_t(b[at + 3])) << 24);
}
uint16_t le16(std::string_view b, std::size_t at) { return uint16_t(uint8_t(b[at]) | (uint8_t(b[at + 1]) << 8)); }

}  // namespace

// Example: 0x83 AB CD gives four copies of AB CD (8 bytes), and 0x01 followed by 4 bytes gives two
// literal pixels.
Result<std::string> decode_packbits16(std::string_view coded, std::size_t pixel_count) {
  const std::size_t want = pixel_count * 2;
  std::string out;
  out.reserve(want);
  std::size_t i = 0;
  while (i < coded.size()) {
    const uint8_t h = uint8_t(coded[i]);
    if (h >= 0x80) {
      // A repeat packet needs its header plus one whole pixel.
      if (coded.size() - i < 3) return fail("Truncated PackBits16 repeat packet");
      const std::size_t n = std::size_t(h & 0x7F) + 1;
      // Checked before appending, so the output never grows past `want` however long the stream
      // claims to run.
      if (out.size() + n * 2 > want) return fail("PackBits16 repeat overflow beyond expected framebuffer size");
      for (std::size_t k = 0; k < n; ++k) out.append(coded.substr(i + 1, 2));
      i += 3;
    } else {
      const std::size_t n = std::size_t(h) + 1;
      if (coded.size() - i < 1 + 2 * n) return fail("Truncated PackBits16 literal packet");
      if (out.size() + n * 2 > want) return fail("PackBits16 literal overflow beyond expected framebuffer size");
      out.append(coded.substr(i + 1, 2 * n));
      i += 1 + 2 * n;
    }
  }
  // A stream that ends early is caught only here, once every packet has decoded.
  if (out.size() != want)
    return fail("Decoded pixel byte mismatch: got " + std::to_string(out.size()) + ", expected " + std::to_string(want));
  return out;
}

Result<std::string> encode_packbits16(std::string_view rgb565) {
  if (rgb565.size() % 2 != 0) return fail("Input must be 16-bit aligned");
  const std::size_t n = rgb565.size() / 2;
  auto px = [&](std::size_t m) { return rgb565.substr(m * 2, 2); };
  std::string out;
  std::size_t m = 0;
  while (m < n) {
    // Runs of two or more equal pixels become repeats, capped at 128 because the header holds the
    // count minus one in 7 bits.
    if (m + 1 < n && px(m + 1) == px(m)) {
      std::size_t s = 2;
      while (m + s < n && px(m + s) == px(m) && s < 128) ++s;
      out += char(0x80 | (s - 1));
      out.append(px(m));
      m += s;
    } else {
      std::size_t s = 1;
      while (s < 128 && m + s < n && !(m + s + 1 < n && px(m + s) == px(m + s + 1))) ++s;
      out += char(s - 1);
      out.append(rgb565.substr(m * 2, s * 2));
      m += s;
    }
  }
  return out;
}

std::string rgb565_to_rgba(std::string_view rgb565) {
  std::string out;
  out.reserve(rgb565.size() / 2 * 4);
  for (std::size_t i = 0; i + 1 < rgb565.size(); i += 2) {
    // The high byte comes first.
    const unsigned p = (unsigned(uint8_t(rgb565[i])) << 8) | uint8_t(rgb565[i + 1]);
    const unsigned r5 = p >> 11, g6 = (p >> 5) & 0x3F, b5 = p & 0x1F;
    // Repeating the top bits stretches the channel to the full 8-bit range: r5 = 31 gives 248 | 7
    // = 255, and 0 stays 0.
    out += char((r5 << 3) | (r5 >> 2));
    out += char((g6 << 2) | (g6 >> 4));
    out += char((b5 << 3) | (b5 >> 2));
    out += char(0xFF);
  }
  return out;
}

std::string rgba_to_rgb565(std::string_view rgba) {
  std::string out;
  out.reserve(rgba.size() / 4 * 2);
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    // Keeps the top 5, 6 and 5 bits of red, green and blue; alpha is dropped.
    const unsigned p = ((unsigned(uint8_t(rgba[i])) >> 3) << 11) | ((unsigned(uint8_t(rgba[i + 1])) >> 2) << 5) |
                       (unsigned(uint8_t(rgba[i + 2])) >> 3);
    out += char(p >> 8);
    out += char(p & 0xFF);
  }
  return out;
}

Result<RgbaImage> decode_bmp24_to_rgba(std::string_view bytes) {
  // 54 bytes hold the 14-byte file header and the 40-byte info header, which contain the fields
  // read at offsets 10, 18, 22 and 28.
  if (bytes.size() < 54 || bytes[0] != 'B' || bytes[1] != 'M') return fail("not a BMP file");
  const uint32_t offset = le32(bytes, 10);
  const int32_t width = int32_t(le32(bytes, 18));
  const int32_t height = int32_t(le32(bytes, 22));
  const uint16_t bpp = le16(bytes, 28);
  // A negative height marks rows stored top-down.
  if (width < 1 || height == 0 || bpp != 24) return fail("not a 24-bit BMP");
  // |INT32_MIN| does not fit an int32; widen before taking the magnitude.
  const uint64_t rows = uint64_t(std::llabs(int64_t(height)));
  // Rows are padded to 4 bytes: a width of 3 takes 9 bytes and a stride of 12.
  const uint64_t stride = (uint64_t(width) * 3 + 3) / 4 * 4;
  // The end of the pixel data is checked in 64 bits before anything is reserved.
  if (uint64_t(offset) + rows * stride > bytes.size()) return fail("BMP pixel data truncated");
  RgbaImage image;
  image.width = uint32_t(width);
  image.height = uint32_t(rows);
  image.rgba.reserve(std::size_t(rows) * width * 4);
  for (uint64_t r = 0; r < rows; ++r) {
    // With a positive height the last stored row is the top one.
    const uint64_t stored = height > 0 ? rows - 1 - r : r;
    const std::size_t base = std::size_t(offset + stored * stride);
    for (int32_t x = 0; x < width; ++x) {
      const std::size_t at = base + std::size_t(x) * 3;
      // BMP stores blue, green, red; they are swapped into RGB order.
      image.rgba += bytes[at + 2];
      image.rgba += bytes[at + 1];
      image.rgba += bytes[at];
      image.rgba += char(0xFF);
    }
  }
  return image;
}

uint32_t crc32_ieee(std::string_view bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes a 32-bit length; feed large inputs in pieces.
  while (!bytes.empty()) {
    const std::size_t n = std::min<std::size_t>(bytes.size(), 1u << 30);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), uInt(n));
    bytes.remove_prefix(n);
  }
  return uint32_t(crc);
}

std::string crc32_text(uint32_t crc) {
  char buf[9];
  // Nine bytes: eight digits and the terminating NUL.
  std::snprintf(buf, sizeof buf, "%08X", crc);
  return buf;
}

}  // namespace kh
