#pragma once
// WebSocket framing of the LAN voice sessions, without the sockets.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kh {

// FIN set, the opcode, then the length unmasked in 7, 16 or 64 bits (the server never masks).
std::string ws_frame_header(int opcode, std::uint64_t length);
// A big-endian number of 2 or 8 bytes.
std::uint64_t ws_read_be(std::string_view bytes);
// XOR with the client's masking key, byte i with key byte i mod 4.
void ws_unmask(char* payload, std::size_t size, const unsigned char key[4]);

}  // namespace kh
