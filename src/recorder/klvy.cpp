#include "recorder/klvy.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace kh {
namespace {

constexpr std::int32_t kStepTable[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
constexpr std::int32_t kIndexTable[16] = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};

constexpr std::size_t kHeaderBytes = 32;
constexpr std::size_t kBlockBytes = 256;
constexpr std::size_t kSamplesPerBlock = 505;

std::uint32_t read_u32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

void put_u32(char* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put_u16(char* out, std::uint16_t v) {
  out[0] = static_cast<char>(v & 0xFF);
  out[1] = static_cast<char>(v >> 8);
}

}  // namespace

Result<std::string> convert_klvy_recording(std::string_view bytes) {
  if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WAVE") return std::string(bytes);
  if (bytes.size() < kHeaderBytes || bytes.substr(0, 4) != "KLVY") return fail("Invalid KLVY/WAV recording header");

  std::uint32_t rate = read_u32(bytes, 8) < 8001 ? 8000 : read_u32(bytes, 8);
  std::uint32_t declared = read_u32(bytes, 16);
  // The output is sized by what the blocks can yield, never by the declared count alone.
  std::size_t body = bytes.size() - kHeaderBytes;
  std::size_t full_blocks = body / kBlockBytes, tail = body % kBlockBytes;
  std::size_t yield = full_blocks * kSamplesPerBlock + (tail >= 4 ? 1 + 2 * (tail - 4) : 0);

  std::string out(44 + yield * 2, '\0');
  auto* sample_out = reinterpret_cast<unsigned char*>(out.data() + 44);
  std::size_t samples = 0;
  auto emit = [&](std::int32_t sample) {
    auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(sample));
    sample_out[0] = static_cast<unsigned char>(v & 0xFF);
    sample_out[1] = static_cast<unsigned char>(v >> 8);
    sample_out += 2;
    ++samples;
  };

  for (std::size_t at = kHeaderBytes; bytes.size() - at >= 4;) {
    std::size_t block = std::min(kBlockBytes, bytes.size() - at);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    std::int32_t predictor = static_cast<std::int16_t>(p[0] | (p[1] << 8));
    std::int32_t index = std::min<std::int32_t>(p[2], 88);
    emit(predictor);
    auto decode = [&](int nibble) {
      std::int32_t step = kStepTable[index];
      std::int32_t diff = step >> 3;
      if (nibble & 4) diff += step;
      if (nibble & 2) diff += step >> 1;
      if (nibble & 1) diff += step >> 2;
      predictor += (nibble & 8) ? -diff : diff;
      predictor = std::clamp<std::int32_t>(predictor, -32768, 32767);
      index = std::clamp<std::int32_t>(index + kIndexTable[nibble], 0, 88);
      emit(predictor);
    };
    for (std::size_t i = 4; i < block; ++i) {
      decode(p[i] & 0x0F);
      decode(p[i] >> 4);
    }
    at += block;
  }
  if (declared != 0 && samples > declared) samples = declared;
  out.resize(44 + samples * 2);

  std::uint64_t data_len64 = static_cast<std::uint64_t>(samples) * 2;
  auto data_len = static_cast<std::uint32_t>(data_len64);
  std::uint64_t riff = data_len64 + 36;
  char* h = out.data();
  std::copy_n("RIFF", 4, h);
  put_u32(h + 4, riff > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                                   : static_cast<std::uint32_t>(riff));
  std::copy_n("WAVEfmt ", 8, h + 8);
  put_u32(h + 16, 16);
  put_u16(h + 20, 1);
  put_u16(h + 22, 1);
  put_u32(h + 24, rate);
  put_u32(h + 28, rate * 2);
  put_u16(h + 32, 2);
  put_u16(h + 34, 16);
  std::copy_n("data", 4, h + 36);
  put_u32(h + 40, data_len);
  return out;
}

}  // namespace kh
