#pragma once
// One captured picture of the clock's screen, and the framebuffer lines the clock answers
// "@@HIL:SHOT@@" with: a begin line stating the size, CRC and coded length, Base64 data lines of
// PackBits16-coded RGB565, and an end line.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "device_ops/screen_image.h"

namespace kh {

struct MirrorFrame {
  uint32_t width = 0;
  uint32_t height = 0;
  std::string rgba_b64;
  std::string crc32;  // eight upper-case hexadecimal digits
  std::string via;    // "usb" or "http"
};

// {width, height, rgba_b64, crc32, via} in that order.
nlohmann::ordered_json mirror_frame_json(const MirrorFrame& frame);

inline constexpr std::string_view kFbBeginMarker = "@@HIL_FB_BEGIN:";
inline constexpr std::string_view kFbDataMarker = "@@HIL_FB_DATA:";
inline constexpr std::string_view kFbEndMarker = "@@HIL_FB_END:";

// The largest picture a begin line may announce, and the largest coded stream: PackBits16 spends
// at most three bytes on a pixel (a one-pixel literal or repeat), so anything longer cannot decode.
inline constexpr std::size_t kMaxShotPixels = kClockScreenPixels;
inline constexpr std::size_t kMaxShotCodedBytes = 3 * kMaxShotPixels;

struct FramebufferBegin {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t crc = 0;  // 0 turns the check off
  uint64_t rle_len = 0;
};

// `line` runs from the begin marker on. Declarations larger than the clock's screen are refused
// ("shot_too_large: ...") before anything is reserved for them.
Result<FramebufferBegin> parse_fb_begin(std::string_view line);

// The coded bytes of one shot as its data lines arrive. Bytes beyond the declared length are
// counted but not kept, so a clock that sends too much cannot grow the buffer.
struct FramebufferShot {
  FramebufferBegin begin;
  std::string coded;
  uint64_t received = 0;
};

FramebufferShot start_framebuffer_shot(const FramebufferBegin& begin);

enum class ShotLine { ignored, data, end };

// One line after the begin line: a data line adds its bytes, the end line closes the shot (with
// "incomplete_shot (received/declared)" when the count is off), other lines are log output.
Result<ShotLine> feed_framebuffer_line(FramebufferShot& shot, std::string_view line);

std::string incomplete_shot_text(const FramebufferShot& shot);

// Decodes a complete shot, checks the stated CRC and answers the frame with `via` "usb".
Result<MirrorFrame> finish_framebuffer_shot(const FramebufferShot& shot);

// The whole exchange over lines already read: skips to the begin line ("shot_begin_timeout" when
// there is none), collects the data and decodes at the end line ("incomplete_shot" without one).
Result<MirrorFrame> parse_framebuffer_lines(const std::vector<std::string>& lines);

// A LAN capture body: the BMP's pixels, with the CRC taken over the RGBA bytes, `via` "http".
Result<MirrorFrame> mirror_frame_from_bmp(std::string_view body);

}  // namespace kh
