// A recording is whatever a device answering for the clock's address sends. The streaming
// converter must stay sound on any bytes cut into any pieces, and give exactly what the
// whole-recording conversion gives.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "recorder/klvy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte chooses the piece size, the rest is the recording.
  const std::size_t piece = 1 + data[0] * 3;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  std::string out;
  kh::KlvyWavStream stream([&out](std::string_view bytes) -> kh::Status {
    out.append(bytes);
    return {};
  });
  bool ok = true;
  for (std::size_t at = 0; ok && at < input.size(); at += piece) ok = static_cast<bool>(stream.feed(input.substr(at, piece)));
  if (ok) {
    auto header = stream.finish();
    ok = static_cast<bool>(header);
    if (ok && *header) {
      if (out.size() < kh::kWavHeaderBytes) __builtin_trap();
      out.replace(0, header->value().size(), **header);
    }
  }
  const auto whole = kh::convert_klvy_recording(input);
  if (ok != static_cast<bool>(whole)) __builtin_trap();
  if (ok && out != *whole) __builtin_trap();
  // A KLVY never gives more than 505 samples per 256-byte block, plus the header.
  if (ok && out.size() > kh::kWavHeaderBytes + 2 * (input.size() / 256 + 1) * 505 + input.size()) __builtin_trap();
  return 0;
}
