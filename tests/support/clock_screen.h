#pragma once
// The simulated clock's screen: a 320 × 240 RGB565 picture of a clock face, and the two forms the
// clock sends it in (PackBits16 framebuffer lines over USB, a 24-bit BMP over the LAN).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kh::test {

struct ClockFace {
  std::string hhmm = "07:30";
  int battery_pct = 80;
  bool wifi = true;
  uint16_t background = 0x0841;  // RGB565, big-endian when written
  uint16_t foreground = 0xFFE0;
};

// Big-endian RGB565 pixels of the face, row by row.
std::string render_clock_face(const ClockFace& face, uint32_t width = 320, uint32_t height = 240);

// The settings menu: a title bar, then one bar per row with the cursor's row framed. Every row but
// the last carries a switch at its right (green when on); the last row, red with a cross, closes
// the menu, and so does the red corner at the lower right.
struct SettingsMenuScreen {
  int cursor = 0;
  std::vector<bool> switches;  // one per row but the closing one
};

// Big-endian RGB565 pixels of the menu, in the same form as the face.
std::string render_settings_menu(const SettingsMenuScreen& menu, uint32_t width = 320, uint32_t height = 240);

// The clock's answer to "@@HIL:SHOT@@": begin line, data lines of at most `bytes_per_line` coded
// bytes, end line. `stated_crc` overrides the CRC written in the begin line.
std::vector<std::string> framebuffer_lines(std::string_view rgb565, uint32_t width, uint32_t height,
                                           std::size_t bytes_per_line = 384, const uint32_t* stated_crc = nullptr);

// A 24-bit BMP of RGBA pixels; `top_down` writes a negative height.
std::string encode_bmp24(std::string_view rgba, uint32_t width, uint32_t height, bool top_down = false);

}  // namespace kh::test
