#pragma once
// The clock's screen pictures: the PackBits16 run-length code of RGB565 images, RGB565 to RGBA,
// the 24-bit BMP the clock serves over the LAN, and the CRC-32 shown for a frame.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kh {

// The clock's screen; no mirror frame is ever larger than this.
inline constexpr uint32_t kClockScreenWidth = 320;
inline constexpr uint32_t kClockScreenHeight = 240;
inline constexpr std::size_t kClockScreenPixels = std::size_t(kClockScreenWidth) * kClockScreenHeight;

// Exactly 2 × `pixel_count` bytes of big-endian RGB565, or one of the decoder's error texts.
Result<std::string> decode_packbits16(std::string_view coded, std::size_t pixel_count);

// The stream the front end's encoder makes: repeats for runs of two or more equal pixels, literals
// otherwise. The input must hold whole pixels ("Input must be 16-bit aligned").
Result<std::string> encode_packbits16(std::string_view rgb565);

// 4 bytes of RGBA for every 2 bytes of big-endian RGB565; an odd last byte is ignored.
std::string rgb565_to_rgba(std::string_view rgb565);
// RGBA to big-endian RGB565 by truncation; a trailing partial pixel is ignored.
std::string rgba_to_rgb565(std::string_view rgba);

struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::string rgba;
};

// A 24-bit BMP as top-down RGBA. The headers' sizes are only trusted as far as the bytes at hand
// hold them, so the output never outgrows the input by more than a third.
Result<RgbaImage> decode_bmp24_to_rgba(std::string_view bytes);

// The CRC-32 of zlib and PNG, and its text form of eight upper-case hexadecimal digits.
uint32_t crc32_ieee(std::string_view bytes);
std::string crc32_text(uint32_t crc);

}  // namespace kh
