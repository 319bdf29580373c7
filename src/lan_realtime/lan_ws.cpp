/*
 * Builds server WebSocket frame headers, and reads and unmasks client frame fields, working on
 * plain byte strings.
 */
#include "lan_realtime/lan_ws.h"

namespace kh {

std::string ws_frame_header(int opcode, std::uint64_t length) {
  std::string out;
  out += static_cast<char>(0x80 | (opcode & 0x0F));
  // A length of 300 takes the 16-bit form: the byte 126, then 0x01 and 0x2C.
  if (length <= 125) {
    out += static_cast<char>(length);
  } else if (length <= 65535) {
    out += static_cast<char>(126);
    out += static_cast<char>((length >> 8) & 0xFF);
    out += static_cast<char>(length & 0xFF);
  } else {
    out += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xFF);
  }
  return out;
}

std::uint64_t ws_read_be(std::string_view bytes) {
  std::uint64_t n = 0;
  // The bytes 0x01 0x2C read as 300.
  for (char c : bytes) n = (n << 8) | static_cast<unsigned char>(c);
  return n;
}

void ws_unmask(char* payload, std::size_t size, const unsigned char key[4]) {
  // XOR with the same key a second time gives the payload back.
  for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>(payload[i] ^ key[i & 3]);
}

}  // namespace kh
