/*
 * Draws test screens as big-endian RGB565 pixels — a seven-segment clock face with a battery gauge
 * and Wi-Fi dot, and a settings menu of switch rows — and packs pixels into begin, data and end
 * marker lines with PackBits16 coding, base64 and CRCs. It also writes a 24-bit BMP from RGBA
 * bytes. Canvas is the shared drawing surface, and fill clips every rectangle to the screen, so
 * callers may draw partly outside it.
 */
#include "support/clock_screen.h"

#include <algorithm>
#include <array>

#include "link/base64.h"
#include "device_ops/screen_image.h"

namespace kh::test {
namespace {

// Seven-segment digits: bits a b c d e f g from the top clockwise, g the middle bar.
constexpr std::array<uint8_t, 10> kSegments = {0x7E, 0x30, 0x6D, 0x79, 0x33, 0x5B, 0x5F, 0x70, 0x7F, 0x7B};

struct Canvas {
  uint32_t w, h;
  std::vector<uint16_t> px;
  // Fills the half-open box [x0, x1) × [y0, y1), clipped to the canvas.
  void fill(int x0, int y0, int x1, int y1, uint16_t c) {
    for (int y = std::max(0, y0); y < std::min<int>(int(h), y1); ++y)
      for (int x = std::max(0, x0); x < std::min<int>(int(w), x1); ++x) px[std::size_t(y) * w + x] = c;
  }
  void digit(int x, int y, int d, uint16_t c) {
    // A digit is 40 px wide, 80 high, with 8 px strokes. d % 10 keeps the table index in range;
    // digit 1 (0x30) lights only b and c.
    const int W = 40, H = 80, T = 8;
    uint8_t s = kSegments[std::size_t(d) % 10];
    if (s & 0x40) fill(x, y, x + W, y + T, c);                      // a
    if (s & 0x20) fill(x + W - T, y, x + W, y + H / 2, c);          // b
    if (s & 0x10) fill(x + W - T, y + H / 2, x + W, y + H, c);      // c
    if (s & 0x08) fill(x, y + H - T, x + W, y + H, c);              // d
    if (s & 0x04) fill(x, y + H / 2, x + T, y + H, c);              // e
    if (s & 0x02) fill(x, y, x + T, y + H / 2, c);                  // f
    // The middle bar straddles mid-height, from y + 36 to y + 44.
    if (s & 0x01) fill(x, y + H / 2 - T / 2, x + W, y + H / 2 + T / 2, c);  // g
  }
  // An X of two diagonal strokes in the square (x, y, side).
  void cross(int x, int y, int side, uint16_t c) {
    for (int i = 0; i < side; ++i) {
      // Each step paints a 3×3 square on both diagonals, so the strokes are 3 px thick and reach 2
      // px past side.
      fill(x + i, y + i, x + i + 3, y + i + 3, c);
      fill(x + side - 1 - i, y + i, x + side + 2 - i, y + i + 3, c);
    }
  }
  // Each pixel is written high byte first.
  std::string rgb565() const {
    std::string out;
    out.reserve(px.size() * 2);
    for (uint16_t p : px) {
      out += char(p >> 8);
      out += char(p & 0xFF);
    }
    return out;
  }
};

constexpr uint16_t kRed = 0xF800, kGreen = 0x07E0, kWhite = 0xFFFF, kGrey = 0x8410, kRowGrey = 0x2945;

void append_le32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += char((v >> (8 * i)) & 0xFF);
}
void append_le16(std::string& out, uint16_t v) {
  out += char(v & 0xFF);
  out += char(v >> 8);
}

}  // namespace

std::string render_clock_face(const ClockFace& face, uint32_t width, uint32_t height) {
  Canvas c{width, height, std::vector<uint16_t>(std::size_t(width) * height, face.background)};
  // Digits advance 52 px (40 plus a 12 px gap) and a colon 16. "12:34" spans 4 * 52 + 16 - 12 =
  // 212 px from x, roughly centred on the 110 px offset. Other characters are skipped and take no
  // room.
  int x = int(width) / 2 - 110;
  const int y = int(height) / 2 - 50;
  for (char ch : face.hhmm) {
    if (ch >= '0' && ch <= '9') {
      c.digit(x, y, ch - '0', face.foreground);
      x += 52;
    } else if (ch == ':') {
      c.fill(x + 2, y + 20, x + 10, y + 28, face.foreground);
      c.fill(x + 2, y + 52, x + 10, y + 60, face.foreground);
      x += 16;
    }
  }
  // Battery gauge in the top right corner, Wi-Fi dot in the top left.
  const int bx = int(width) - 50, by = 10;
  c.fill(bx, by, bx + 40, by + 16, 0xFFFF);
  c.fill(bx + 2, by + 2, bx + 38, by + 14, face.background);
  // The bar's width is 36 * percent / 100 after clamping to 0..100, so 50% fills 18 px.
  c.fill(bx + 2, by + 2, bx + 2 + 36 * std::clamp(face.battery_pct, 0, 100) / 100, by + 14, 0x07E0);
  if (face.wifi) c.fill(12, 12, 24, 24, 0x07FF);
  return c.rgb565();
}

std::string render_settings_menu(const SettingsMenuScreen& menu, uint32_t width, uint32_t height) {
  const ClockFace colours;
  Canvas c{width, height, std::vector<uint16_t>(std::size_t(width) * height, colours.background)};
  const int w = int(width);
  c.fill(0, 0, w, 24, colours.foreground);
  const int rows = int(menu.switches.size()) + 1;
  // Rows are the switches plus a closing row, sharing the height left after 32 px at the top and
  // 32 at the bottom, but never under 8 px each. Height 240 with 3 switches gives pitch 44 and bar
  // 38.
  const int top = 32, pitch = std::max(8, (int(height) - 32 - top) / rows), bar = pitch - 6;
  for (int row = 0; row < rows; ++row) {
    const int y = top + row * pitch;
    const bool closing = row == rows - 1;
    // The cursor draws a 3 px frame around its row. A cursor of rows - 1 marks the closing row,
    // and one outside 0..rows-1 marks none.
    if (row == menu.cursor) c.fill(6, y - 3, w - 6, y + bar + 3, colours.foreground);
    c.fill(10, y, w - 10, y + bar, closing ? kRed : kRowGrey);
    if (closing) {
      c.cross(w / 2 - bar / 3, y + bar / 6, bar * 2 / 3, kWhite);
    } else {
      // The switch knob is green when on, grey when off.
      c.fill(w - 60, y + bar / 4, w - 20, y + bar - bar / 4, menu.switches[std::size_t(row)] ? kGreen : kGrey);
    }
  }
  // A red close button with a 16 px white X in the bottom right corner.
  c.fill(w - 56, int(height) - 22, w - 6, int(height) - 2, kRed);
  c.cross(w - 40, int(height) - 20, 16, kWhite);
  return c.rgb565();
}

std::vector<std::string> framebuffer_lines(std::string_view rgb565, uint32_t width, uint32_t height,
                                           std::size_t bytes_per_line, const uint32_t* stated_crc) {
  const std::string coded = *encode_packbits16(rgb565);
  // stated_crc lets a test put a CRC in the header other than that of the pixels; otherwise the
  // raw pixels' CRC is used.
  const uint32_t crc = stated_crc ? *stated_crc : crc32_ieee(rgb565);
  std::vector<std::string> lines;
  // The begin line gives width, height, the raw pixels' CRC and the length of the coded bytes.
  lines.push_back("@@HIL_FB_BEGIN:" + std::to_string(width) + ":" + std::to_string(height) + ":" + crc32_text(crc) +
                  ":" + std::to_string(coded.size()) + "@@");
  // The coded bytes are cut into bytes_per_line chunks before base64, and the last chunk may be
  // shorter.
  for (std::size_t at = 0; at < coded.size(); at += bytes_per_line)
    lines.push_back("@@HIL_FB_DATA:" + base64_encode(std::string_view(coded).substr(at, bytes_per_line)) + "@@");
  // The end line's CRC covers the coded bytes, not the raw pixels.
  lines.push_back("@@HIL_FB_END:" + crc32_text(crc32_ieee(coded)) + "@@");
  return lines;
}

std::string encode_bmp24(std::string_view rgba, uint32_t width, uint32_t height, bool top_down) {
  // Rows pad to a multiple of 4 bytes: width 5 needs 15 bytes, stored as 16. The pixels start at
  // byte 54, after the 14-byte file header and the 40-byte info header.
  const uint32_t stride = (width * 3 + 3) / 4 * 4;
  std::string out;
  out += "BM";
  append_le32(out, 54 + stride * height);
  append_le32(out, 0);
  append_le32(out, 54);
  append_le32(out, 40);
  append_le32(out, width);
  // A negative height marks rows stored top-down.
  append_le32(out, top_down ? uint32_t(-int32_t(height)) : height);
  append_le16(out, 1);
  append_le16(out, 24);
  append_le32(out, 0);
  append_le32(out, stride * height);
  // 2835 pixels per metre horizontally and vertically, then zero for colours used and important.
  for (int i = 0; i < 4; ++i) append_le32(out, 2835 * (i < 2));
  for (uint32_t r = 0; r < height; ++r) {
    // A bottom-up BMP stores the last image row first.
    const uint32_t src = top_down ? r : height - 1 - r;
    std::string row;
    for (uint32_t x = 0; x < width; ++x) {
      const std::size_t at = (std::size_t(src) * width + x) * 4;
      // BMP pixels are blue, green, red; the alpha byte is dropped.
      row += rgba[at + 2];
      row += rgba[at + 1];
      row += rgba[at];
    }
    row.resize(stride, '\0');
    out += row;
  }
  return out;
}

}  // namespace kh::test
