/*
 * Turns the clock's framebuffer lines, or a LAN BMP, into a `MirrorFrame`. `parse_fb_begin` reads
 * the size, CRC and coded length and refuses oversize shots. `start_framebuffer_shot` then makes
 * the accumulator, each later line goes through `feed_framebuffer_line` until the end line, and
 * `finish_framebuffer_shot` decodes PackBits16, checks the CRC and Base64-encodes RGBA. The serial
 * reader runs this sequence one line at a time, and `parse_framebuffer_lines` runs it over lines
 * already collected.
 */
#include "device_ops/screen_mirror.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>

#include "link/base64.h"

namespace kh {
namespace {

// Unsigned numbers as the clock writes them: digits of one base, one optional leading "+".
template <class T>
bool parse_unsigned(std::string_view text, int base, T& out) {
  // `from_chars` does not take a "+", so it is stripped first; a lone "+" leaves nothing and
  // fails.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  // The whole text must be consumed, so "12x" fails; a value too large for `T` fails too.
  return ec == std::errc() && end == text.data() + text.size();
}

// Empty fields are kept: "a::b" gives three parts, and an empty text gives one empty part.
std::vector<std::string_view> split_colons(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(':', start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

bool ends_with_close(std::string_view text) { return text.size() >= 2 && text.substr(text.size() - 2) == "@@"; }

}  // namespace

nlohmann::ordered_json mirror_frame_json(const MirrorFrame& frame) {
  nlohmann::ordered_json out;
  out["width"] = frame.width;
  out["height"] = frame.height;
  out["rgba_b64"] = frame.rgba_b64;
  out["crc32"] = frame.crc32;
  out["via"] = frame.via;
  return out;
}

Result<FramebufferBegin> parse_fb_begin(std::string_view line) {
  // The line must at least hold the marker and the closing "@@".
  if (line.size() < kFbBeginMarker.size() + 2 || !ends_with_close(line) || line.substr(0, kFbBeginMarker.size()) != kFbBeginMarker)
    return fail("malformed_fb_begin");
  // Example: "@@HIL_FB_BEGIN:320:240:1A2B3C4D:9000@@" leaves "320:240:1A2B3C4D:9000".
  std::string_view inner = line.substr(kFbBeginMarker.size(), line.size() - kFbBeginMarker.size() - 2);
  auto fields = split_colons(inner);
  if (fields.size() != 4) return fail("bad_fb_begin:" + std::string(inner));
  FramebufferBegin begin;
  if (!parse_unsigned(fields[0], 10, begin.width)) return fail("bad_w");
  if (!parse_unsigned(fields[1], 10, begin.height)) return fail("bad_h");
  // An unreadable CRC becomes 0, which turns the check off instead of failing the shot.
  if (!parse_unsigned(fields[2], 16, begin.crc)) begin.crc = 0;
  if (!parse_unsigned(fields[3], 10, begin.rle_len)) return fail("bad_rle_len");
  const uint64_t pixels = uint64_t(begin.width) * begin.height;
  // The product is taken in 64 bits so a huge width and height cannot wrap. At 320 by 240, up to
  // 230400 coded bytes are allowed.
  if (pixels > kMaxShotPixels || begin.rle_len > 3 * pixels)
    return fail("shot_too_large: " + std::to_string(begin.width) + "x" + std::to_string(begin.height) + " (" +
                std::to_string(begin.rle_len) + " B RLE)");
  return begin;
}

FramebufferShot start_framebuffer_shot(const FramebufferBegin& begin) {
  FramebufferShot shot;
  shot.begin = begin;
  // Bounded by the size check in `parse_fb_begin`.
  shot.coded.reserve(std::size_t(begin.rle_len));
  return shot;
}

std::string incomplete_shot_text(const FramebufferShot& shot) {
  return "incomplete_shot (" + std::to_string(shot.received) + "/" + std::to_string(shot.begin.rle_len) + ")";
}

Result<ShotLine> feed_framebuffer_line(FramebufferShot& shot, std::string_view line) {
  // The marker may follow other text on the same line, so it is searched for rather than matched
  // at the start.
  if (auto at = line.find(kFbDataMarker); at != std::string_view::npos) {
    std::string_view rest = line.substr(at + kFbDataMarker.size());
    if (!ends_with_close(rest)) return fail("truncated_fb_data");
    auto bytes = base64_decode_checked(rest.substr(0, rest.size() - 2));
    if (!bytes) return fail("b64_err: " + bytes.error());
    // Every decoded byte is counted, including those dropped below, so an overlong shot fails the
    // count at the end line.
    shot.received += bytes->size();
    // The space left before the declared length; 0 once `coded` is full.
    const uint64_t room = shot.begin.rle_len - std::min<uint64_t>(shot.begin.rle_len, shot.coded.size());
    shot.coded.append(*bytes, 0, std::size_t(std::min<uint64_t>(room, bytes->size())));
    return ShotLine::data;
  }
  if (auto at = line.find(kFbEndMarker); at != std::string_view::npos) {
    std::string_view rest = line.substr(at + kFbEndMarker.size());
    if (!ends_with_close(rest)) return fail("malformed_fb_end");
    uint32_t checksum = 0;  // stated, but only its form is checked
    // The count must match exactly, too few or too many.
    if (!parse_unsigned(rest.substr(0, rest.size() - 2), 16, checksum) || shot.received != shot.begin.rle_len)
      return fail(incomplete_shot_text(shot));
    return ShotLine::end;
  }
  return ShotLine::ignored;
}

Result<MirrorFrame> finish_framebuffer_shot(const FramebufferShot& shot) {
  const auto& b = shot.begin;
  // Expects exactly width × height pixels; a short or overflowing stream fails with the decoder's
  // text.
  auto pixels = decode_packbits16(shot.coded, std::size_t(b.width) * b.height);
  if (!pixels) return fail(pixels.error());
  const uint32_t crc = crc32_ieee(*pixels);
  if (b.crc != 0 && b.crc != crc)
    return fail("shot_crc_mismatch: got " + crc32_text(crc) + " expected " + crc32_text(b.crc));
  MirrorFrame frame;
  frame.width = b.width;
  frame.height = b.height;
  frame.rgba_b64 = base64_encode(rgb565_to_rgba(*pixels));
  frame.crc32 = crc32_text(crc);
  frame.via = "usb";
  return frame;
}

Result<MirrorFrame> parse_framebuffer_lines(const std::vector<std::string>& lines) {
  std::size_t i = 0;
  std::optional<FramebufferShot> shot;
  // When the begin line is found, the loop's increment still runs, so `i` is left at the line
  // after it.
  for (; i < lines.size() && !shot; ++i) {
    auto at = lines[i].find(kFbBeginMarker);
    if (at == std::string::npos) continue;
    // Parsing starts at the marker, so text before it on the line is ignored.
    auto begin = parse_fb_begin(std::string_view(lines[i]).substr(at));
    if (!begin) return fail(begin.error());
    shot = start_framebuffer_shot(*begin);
  }
  // The same text the serial reader gives when no begin line arrives.
  if (!shot) return fail("shot_begin_timeout");
  for (; i < lines.size(); ++i) {
    auto step = feed_framebuffer_line(*shot, lines[i]);
    if (!step) return fail(step.error());
    if (*step == ShotLine::end) return finish_framebuffer_shot(*shot);
  }
  return fail(incomplete_shot_text(*shot));
}

Result<MirrorFrame> mirror_frame_from_bmp(std::string_view body) {
  auto image = decode_bmp24_to_rgba(body);
  if (!image) return fail(image.error());
  MirrorFrame frame;
  frame.width = image->width;
  frame.height = image->height;
  frame.rgba_b64 = base64_encode(image->rgba);
  // Here the CRC covers RGBA bytes, while a USB frame's CRC covers RGB565 pixels, so the two never
  // match for the same screen.
  frame.crc32 = crc32_text(crc32_ieee(image->rgba));
  frame.via = "http";
  return frame;
}

}  // namespace kh
