#include "app/shell/app_icon.h"

#include <zlib.h>

#include "core/paths.h"
#include "platform/runtime_dir.h"

namespace kh::platform {

IconImage clock_face_icon() {
  IconImage icon{44, 44, std::vector<std::uint8_t>(44 * 44 * 4)};
  for (int y = 0; y < icon.height; ++y) {
    for (int x = 0; x < icon.width; ++x) {
      std::uint8_t* p = icon.rgba.data() + (y * icon.width + x) * 4;
      const bool body = x >= 3 && x < 41 && y >= 7 && y < 37;
      const bool screen = x >= 8 && x < 36 && y >= 12 && y < 28;
      p[0] = screen ? 0x5a : 0x1d;
      p[1] = screen ? 0xd1 : 0x24;
      p[2] = screen ? 0xb0 : 0x33;
      p[3] = body ? 255 : 0;
    }
  }
  return icon;
}

namespace {

void append_u32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

void append_chunk(std::string& out, const char* type, const std::string& data) {
  append_u32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t typed = out.size();
  out.append(type, 4);
  out += data;
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(out.data() + typed), static_cast<uInt>(out.size() - typed));
  append_u32(out, static_cast<std::uint32_t>(crc));
}

// An 8-bit RGBA PNG, written here so that the core needs no image library for one small icon.
Result<std::string> png_bytes(const IconImage& icon) {
  std::string rows;
  const std::size_t stride = static_cast<std::size_t>(icon.width) * 4;
  for (int y = 0; y < icon.height; ++y) {
    rows.push_back('\0');  // filter: none
    rows.append(reinterpret_cast<const char*>(icon.rgba.data()) + y * stride, stride);
  }
  uLongf packed_size = compressBound(static_cast<uLong>(rows.size()));
  std::string packed(packed_size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(rows.data()),
                static_cast<uLong>(rows.size()), Z_BEST_COMPRESSION) != Z_OK)
    return fail("cannot encode the icon");
  packed.resize(packed_size);

  std::string header;
  append_u32(header, static_cast<std::uint32_t>(icon.width));
  append_u32(header, static_cast<std::uint32_t>(icon.height));
  header += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter set, no interlace
  std::string png("\x89PNG\r\n\x1a\n", 8);
  append_chunk(png, "IHDR", header);
  append_chunk(png, "IDAT", packed);
  append_chunk(png, "IEND", "");
  return png;
}

}  // namespace

// GCC 12 follows the inlined std::string move into its short-string branch, which a long string
// never takes, and reports copies past the small buffer (seen when this file compiles alone).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
Result<std::filesystem::path> store_tray_icon() {
  auto dir = private_runtime_dir();
  if (!dir) return Error{dir.error()};
  auto png = png_bytes(clock_face_icon());
  if (!png) return Error{png.error()};
  if (auto written = write_file_atomic(*dir / (std::string(kTrayIconName) + ".png"), *png); !written)
    return Error{written.error()};
  return *dir;
}
#pragma GCC diagnostic pop

}  // namespace kh::platform
