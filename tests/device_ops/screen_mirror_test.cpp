/*
 * Checks how a USB framebuffer answer is parsed into a mirror frame: a BEGIN line giving width,
 * height, CRC and coded length, DATA lines carrying base64 PackBits16 chunks, and an END line,
 * with unrelated lines skipped. Lines go through parse_fb_begin, start_framebuffer_shot and
 * feed_framebuffer_line, or all at once through parse_framebuffer_lines. A LAN BMP capture takes
 * the same output form through mirror_frame_from_bmp, and mirror_frame_json serialises either
 * kind.
 */
#include <gtest/gtest.h>

#include "link/base64.h"
#include "device_ops/screen_mirror.h"
#include "support/clock_screen.h"

namespace kh {
namespace {

TEST(FramebufferLines, DecodesTheFrameTheSimulatedClockSends) {
  test::ClockFace face;
  face.hhmm = "12:34";
  const std::string pixels = test::render_clock_face(face);
  // Chunk sizes from 57 to 4096 coded bytes per line must all give the same frame.
  for (std::size_t per_line : {57u, 384u, 4096u}) {
    auto lines = test::framebuffer_lines(pixels, 320, 240, per_line);
    // A log line between data lines and a stray line before BEGIN must both be skipped.
    lines.insert(lines.begin() + 2, "I (1234) hil: log output between data lines");
    lines.insert(lines.begin(), "stale line before the answer");
    auto frame = parse_framebuffer_lines(lines);
    ASSERT_TRUE(frame.ok()) << frame.error();
    EXPECT_EQ(frame->width, 320u);
    EXPECT_EQ(frame->height, 240u);
    EXPECT_EQ(frame->via, "usb");
    // USB frames take the CRC of the RGB565 pixels as sent, not of the widened RGBA.
    EXPECT_EQ(frame->crc32, crc32_text(crc32_ieee(pixels)));
    EXPECT_EQ(*base64_decode(frame->rgba_b64), rgb565_to_rgba(pixels));
  }
}

TEST(FramebufferLines, BeginLineGrammar) {
  struct Case {
    std::string line;
    std::string error;  // empty: accepted
  };
  // BEGIN needs exactly four colon-separated fields between the markers, and each number may carry
  // a leading plus sign.
  const Case cases[] = {
      {"@@HIL_FB_BEGIN:2:1:0:6@@", ""},
      {"@@HIL_FB_BEGIN:+2:+1:+ZZ:+6@@", ""},  // a crc that is not hex switches the check off
      {"@@HIL_FB_BEGIN:2:1:0:6", "malformed_fb_begin"},
      {"@@HIL_FB_BEGIN:@", "malformed_fb_begin"},
      {"@@HIL_FB_BEGIN:2:1:0@@", "bad_fb_begin:2:1:0"},
      {"@@HIL_FB_BEGIN:2:1:0:6:7@@", "bad_fb_begin:2:1:0:6:7"},
      {"@@HIL_FB_BEGIN:-2:1:0:6@@", "bad_w"},
      {"@@HIL_FB_BEGIN:2:x:0:6@@", "bad_h"},
      {"@@HIL_FB_BEGIN:2:1:0:@@", "bad_rle_len"},
      {"@@HIL_FB_BEGIN:99999:99999:0:6@@", "shot_too_large: 99999x99999 (6 B RLE)"},
      {"@@HIL_FB_BEGIN:320:240:0:99999999999@@", "shot_too_large: 320x240 (99999999999 B RLE)"},
  };
  for (const auto& c : cases) {
    auto begin = parse_fb_begin(c.line);
    EXPECT_EQ(begin.ok() ? "" : begin.error(), c.error) << c.line;
  }
  // The non-hex CRC field is stored as 0.
  EXPECT_EQ(parse_fb_begin("@@HIL_FB_BEGIN:+2:+1:+ZZ:+6@@")->crc, 0u);
}

TEST(FramebufferLines, DataAndEndLineFailures) {
  // Two red pixels as one repeat packet: 3 coded bytes.
  const std::string pixels("\xF8\x00\xF8\x00", 4);
  // Two red pixels encode to the 3-byte repeat packet, matching the coded length of 3 announced by
  // BEGIN.
  const std::string data = "@@HIL_FB_DATA:" + base64_encode(*encode_packbits16(pixels)) + "@@";
  const std::string begin = "@@HIL_FB_BEGIN:2:1:" + crc32_text(crc32_ieee(pixels)) + ":3@@";
  struct Case {
    std::vector<std::string> lines;
    std::string error;
  };
  const Case cases[] = {
      {{begin, "noise " + data, "x @@HIL_FB_END:0@@"}, ""},
      {{"no answer"}, "shot_begin_timeout"},
      {{begin, "@@HIL_FB_DATA:+AAA"}, "truncated_fb_data"},
      {{begin, "@@HIL_FB_DATA:+A=A@@"}, "b64_err: invalid padding at offset 2"},
      {{begin, "@@HIL_FB_DATA:+AA@@"}, "b64_err: invalid length 3"},
      {{begin, data, "@@HIL_FB_END:0"}, "malformed_fb_end"},
      {{begin, data, "@@HIL_FB_END:XYZ@@"}, "incomplete_shot (3/3)"},
      {{begin, data, data, "@@HIL_FB_END:0@@"}, "incomplete_shot (6/3)"},
      {{begin, data}, "incomplete_shot (3/3)"},
      {{"@@HIL_FB_BEGIN:2:1:DEADBEEF:3@@", data, "@@HIL_FB_END:0@@"},
       "shot_crc_mismatch: got " + crc32_text(crc32_ieee(pixels)) + " expected DEADBEEF"},
      {{"@@HIL_FB_BEGIN:0:1:0:3@@", data, "@@HIL_FB_END:0@@"}, "shot_too_large: 0x1 (3 B RLE)"},
      {{"@@HIL_FB_BEGIN:3:1:0:3@@", data, "@@HIL_FB_END:0@@"}, "Decoded pixel byte mismatch: got 4, expected 6"},
  };
  for (const auto& c : cases) {
    auto frame = parse_framebuffer_lines(c.lines);
    EXPECT_EQ(frame.ok() ? "" : frame.error(), c.error) << c.lines.back();
  }
}

// One pixel is announced with a coded length of 3 and then fed three lines of 3000 bytes each.
TEST(FramebufferLines, ExtraBytesAreCountedButNotKept) {
  auto shot = start_framebuffer_shot(*parse_fb_begin("@@HIL_FB_BEGIN:1:1:0:3@@"));
  const std::string big = "@@HIL_FB_DATA:" + base64_encode(std::string(3000, 'x')) + "@@";
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(feed_framebuffer_line(shot, big).ok());
  // Only the announced 3 coded bytes are stored, while received counts all 9000.
  EXPECT_EQ(shot.coded.size(), 3u);
  EXPECT_EQ(shot.received, 9000u);
  // The overrun is reported only when END arrives.
  EXPECT_EQ(feed_framebuffer_line(shot, "@@HIL_FB_END:0@@").error(), "incomplete_shot (9000/3)");
}

TEST(MirrorFrame, BmpCaptureAndJsonOrder) {
  const std::string pixels = test::render_clock_face({});
  const std::string rgba = rgb565_to_rgba(pixels);
  auto frame = mirror_frame_from_bmp(test::encode_bmp24(rgba, 320, 240));
  ASSERT_TRUE(frame.ok()) << frame.error();
  EXPECT_EQ(frame->via, "http");
  EXPECT_EQ(frame->crc32, crc32_text(crc32_ieee(rgba))) << "LAN frames take the CRC of the RGBA bytes";
  EXPECT_EQ(*base64_decode(frame->rgba_b64), rgba);
  // Keys come out in the fixed order width, height, rgba_b64, crc32, via, not sorted.
  EXPECT_EQ(mirror_frame_json({2, 1, "AAAA", "00000001", "usb"}).dump(),
            R"({"width":2,"height":1,"rgba_b64":"AAAA","crc32":"00000001","via":"usb"})");
}

}  // namespace
}  // namespace kh
