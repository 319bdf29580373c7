// A device address is typed by the user or taken from what the clock reports. The parser must
// stay sound on any bytes, and what it accepts must be a plain base URL that parses again to
// itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "recorder/web_url.h"

namespace {

bool plain_base(const std::string& base) {
  if (base.rfind("http://", 0) != 0 && base.rfind("https://", 0) != 0) return false;
  for (unsigned char c : base)
    if (c <= 0x20 || c >= 0x7F || c == '?' || c == '#' || c == '@' || c == '\\') return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)kh::parse_web_host(input);
  (void)kh::parse_web_url(input);
  auto base = kh::normalize_device_url(input);
  if (!base) return 0;
  if (!plain_base(*base)) __builtin_trap();
  auto again = kh::normalize_device_url(*base);
  if (!again || *again != *base) __builtin_trap();
  return 0;
}
