// libFuzzer target for the screen-mirror decoders: PackBits16, the 24-bit BMP and the framebuffer
// lines. The sources are compiled in directly so the target builds with clang alone.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "link/base64.cpp"
#include "device_ops/screen_image.cpp"
#include "device_ops/screen_mirror.cpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 3, size - 3);
  switch (data[0] % 3) {
    case 0: {
      // The pixel count comes from the input too, as the clock's begin line would give it.
      const std::size_t pixels = (std::size_t(data[1]) << 8 | data[2]) % (kh::kMaxShotPixels + 1);
      auto decoded = kh::decode_packbits16(input, pixels);
      if (decoded.ok()) {
        if (decoded->size() != pixels * 2) std::abort();
        auto again = kh::decode_packbits16(*kh::encode_packbits16(*decoded), pixels);
        if (!again.ok() || *again != *decoded) std::abort();
      }
      break;
    }
    case 1: {
      auto image = kh::decode_bmp24_to_rgba(input);
      if (image.ok() && image->rgba.size() != std::size_t(image->width) * image->height * 4) std::abort();
      break;
    }
    default: {
      std::vector<std::string> lines;
      std::size_t start = 0;
      for (std::size_t i = 0; i <= input.size(); ++i)
        if (i == input.size() || input[i] == '\n') {
          lines.emplace_back(input.substr(start, i - start));
          start = i + 1;
        }
      auto frame = kh::parse_framebuffer_lines(lines);
      if (frame.ok() && std::size_t(frame->width) * frame->height > kh::kMaxShotPixels) std::abort();
      break;
    }
  }
  return 0;
}
