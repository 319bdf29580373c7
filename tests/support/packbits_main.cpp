// The back end's picture code as a small program, so the front end's tests can check that both
// sides agree byte for byte.
//   packbits encode            raw RGB565 on stdin -> PackBits16 on stdout
//   packbits decode PIXELS     PackBits16 on stdin -> raw RGB565 on stdout
//   packbits crc               bytes on stdin -> CRC-32 as eight hex digits
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "device_ops/screen_image.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  const std::string mode = argc > 1 ? argv[1] : "";
  const std::string in{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  if (mode == "crc") {
    std::cout << kh::crc32_text(kh::crc32_ieee(in)) << "\n";
    return 0;
  }
  kh::Result<std::string> out = kh::fail("usage: packbits encode | decode PIXELS | crc");
  if (mode == "encode") {
    out = kh::encode_packbits16(in);
  } else if (mode == "decode" && argc > 2) {
    out = kh::decode_packbits16(in, std::stoul(argv[2]));
  }
  if (!out.ok()) {
    std::cerr << out.error() << "\n";
    return 1;
  }
  std::cout.write(out.value().data(), static_cast<std::streamsize>(out.value().size()));
  return 0;
}
