/*
 * Checks the pixel codecs used for clock screenshots: the PackBits16 run-length format over 16-bit
 * pixels, RGB565 to RGBA widening, CRC-32 text formatting and 24-bit BMP decoding. Decoding is
 * checked against hand-built byte streams, encoding against exact packet bytes, and both together
 * by round trips. BMP inputs come from a test encoder and are then damaged header byte by header
 * byte.
 */
#include <gtest/gtest.h>

#include <random>

#include "device_ops/screen_image.h"
#include "support/clock_screen.h"

namespace kh {
namespace {

// Each int becomes one char, so values from 128 to 255 give bytes with the high bit set.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += char(v);
  return out;
}

TEST(PackBits16, DecodesPacketsAndRefusesBadStreams) {
  struct Case {
    std::string coded;
    std::size_t pixels;
    std::string expect;  // decoded bytes, or the error text
    bool ok;
  };
  // A header with the high bit set repeats the next 2-byte pixel (low 7 bits + 1) times, so 0x82
  // gives 3 pixels; otherwise the header + 1 pixels follow literally, so 0x01 carries 4 bytes.
  const Case cases[] = {
      {bytes({0x82, 0x12, 0x34}), 3, bytes({0x12, 0x34, 0x12, 0x34, 0x12, 0x34}), true},
      {bytes({0x80, 0xAB, 0xCD}), 1, bytes({0xAB, 0xCD}), true},  // a one-pixel repeat is accepted
      {bytes({0x01, 1, 2, 3, 4, 0x81, 5, 6}), 4, bytes({1, 2, 3, 4, 5, 6, 5, 6}), true},
      {"", 0, "", true},
      {bytes({0x82, 0x12}), 3, "Truncated PackBits16 repeat packet", false},
      {bytes({0x02, 1, 2, 3, 4}), 3, "Truncated PackBits16 literal packet", false},
      {bytes({0x83, 1, 2}), 3, "PackBits16 repeat overflow beyond expected framebuffer size", false},
      {bytes({0x01, 1, 2, 3, 4}), 1, "PackBits16 literal overflow beyond expected framebuffer size", false},
      {bytes({0x81, 1, 2}), 3, "Decoded pixel byte mismatch: got 4, expected 6", false},
  };
  for (const auto& c : cases) {
    auto out = decode_packbits16(c.coded, c.pixels);
    // Asserting on ok first means the comparison below reads the value only from successful
    // results and the error text only from failed ones.
    ASSERT_EQ(out.ok(), c.ok) << c.expect;
    EXPECT_EQ(c.ok ? *out : out.error(), c.expect);
  }
}

TEST(PackBits16, EncoderMakesRepeatsOfTwoOrMoreAndCapsPacketsAt128) {
  // 130 equal pixels: one full repeat of 128, then a repeat of 2.
  std::string run;
  for (int i = 0; i < 130; ++i) run += bytes({0x12, 0x34});
  // 130 pixels split as 0xFF (128 repeats) then 0x81 (2 repeats).
  EXPECT_EQ(*encode_packbits16(run), bytes({0xFF, 0x12, 0x34, 0x81, 0x12, 0x34}));
  // A literal stops right before two equal neighbours.
  EXPECT_EQ(*encode_packbits16(bytes({0, 1, 0, 2, 0, 3, 0, 3})), bytes({0x01, 0, 1, 0, 2, 0x81, 0, 3}));
  // Three bytes are not a whole number of 2-byte pixels, so encoding refuses them.
  EXPECT_EQ(encode_packbits16(bytes({1, 2, 3})).error(), "Input must be 16-bit aligned");
}

TEST(PackBits16, RoundTripsTheClockFaceAndNoise) {
  const std::string face = test::render_clock_face({});
  auto coded = *encode_packbits16(face);
  // The default face has long uniform runs, so its coding must be under a quarter of the raw size.
  EXPECT_LT(coded.size(), face.size() / 4) << "a clock face is mostly runs";
  // The decoder takes a pixel count, which is half the byte count.
  EXPECT_EQ(*decode_packbits16(coded, face.size() / 2), face);

  // The fixed seed keeps the noise the same on every run; values 0 to 2 give many short runs mixed
  // with literals.
  std::mt19937 rng(7);
  std::string noise;
  for (int i = 0; i < 2 * 1000; ++i) noise += char(rng() % 3);  // short runs and literals mixed
  EXPECT_EQ(*decode_packbits16(*encode_packbits16(noise), 1000), noise);
}

TEST(Rgb565, WidensChannelsByRepeatingTheirTopBits) {
  // The first byte holds the high bits: red is its top 5 bits, and each channel is widened by
  // appending its own top bits.
  EXPECT_EQ(rgb565_to_rgba(bytes({0xFF, 0xFF})), bytes({255, 255, 255, 255}));
  EXPECT_EQ(rgb565_to_rgba(bytes({0xF8, 0x00})), bytes({255, 0, 0, 255}));
  // 0x0841 splits into red 1, green 2, blue 1; red 1<<3|1>>2 = 8, green 2<<2|2>>4 = 8, blue 8.
  EXPECT_EQ(rgb565_to_rgba(bytes({0x08, 0x41})), bytes({8, 8, 8, 255}));
  EXPECT_EQ(rgb565_to_rgba(bytes({0x84, 0x10, 0x07})), bytes({132, 130, 132, 255})) << "odd last byte ignored";
  // Dropping the low bits again restores the exact RGB565 input, since widening only appended
  // copies of the top bits.
  EXPECT_EQ(rgba_to_rgb565(rgb565_to_rgba(bytes({0x84, 0x10}))), bytes({0x84, 0x10}));
}

TEST(Crc32, IsTheZlibCrcInUpperCaseHex) {
  // "123456789" is the standard CRC-32 check input.
  EXPECT_EQ(crc32_text(crc32_ieee("123456789")), "CBF43926");
  // Values are zero-padded to eight hex digits.
  EXPECT_EQ(crc32_text(0xA1B2C3), "00A1B2C3");
}

// Every pixel gets its own colour so any swapped row or column changes the result; alpha is always
// 255, since a 24-bit BMP carries none.
std::string rgba_pattern(uint32_t w, uint32_t h) {
  std::string out;
  for (uint32_t i = 0; i < w * h; ++i) out += bytes({int(i * 7 % 256), int(i * 13 % 256), int(i % 256), 255});
  return out;
}

TEST(Bmp24, ReadsRowOrderAndStride) {
  for (bool top_down : {false, true}) {
    for (uint32_t w : {1u, 4u, 5u}) {
      const auto rgba = rgba_pattern(w, 3);
      const auto bmp = test::encode_bmp24(rgba, w, 3, top_down);
      // Rows are padded to 4 bytes after the 54-byte header: width 1 takes 3 bytes padded to 4,
      // width 4 takes 12, width 5 takes 15 padded to 16.
      EXPECT_EQ(bmp.size(), 54 + (w == 1 ? 4u : w == 4 ? 12u : 16u) * 3);
      auto image = decode_bmp24_to_rgba(bmp);
      ASSERT_TRUE(image.ok()) << image.error();
      EXPECT_EQ(image->width, w);
      EXPECT_EQ(image->height, 3u);
      EXPECT_EQ(image->rgba, rgba) << "top_down=" << top_down << " w=" << w;
    }
  }
}

TEST(Bmp24, RefusesOtherDepthsAndShortBodies) {
  const auto good = test::encode_bmp24(rgba_pattern(4, 2), 4, 2);
  auto with_bpp = [&](int bpp) {
    std::string b = good;
    // Offset 28 is the BMP header's bits-per-pixel field.
    b[28] = char(bpp);
    return b;
  };
  EXPECT_FALSE(decode_bmp24_to_rgba(with_bpp(8)).ok());
  EXPECT_FALSE(decode_bmp24_to_rgba(with_bpp(32)).ok());
  EXPECT_FALSE(decode_bmp24_to_rgba(good.substr(0, good.size() - 1)).ok());
  // 53 bytes is one byte short of the header itself.
  EXPECT_FALSE(decode_bmp24_to_rgba(good.substr(0, 53)).ok());
  std::string not_bm = good;
  not_bm[0] = 'X';
  EXPECT_FALSE(decode_bmp24_to_rgba(not_bm).ok());
  std::string huge = good;  // a header claiming a huge picture over a small body
  // Offsets 22 to 25 hold the little-endian height, set here to 0x7FFFFFFF.
  huge[22] = char(0xFF);
  huge[23] = char(0xFF);
  huge[24] = char(0xFF);
  huge[25] = char(0x7F);
  EXPECT_FALSE(decode_bmp24_to_rgba(huge).ok());
}

}  // namespace
}  // namespace kh
