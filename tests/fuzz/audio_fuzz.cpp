// libFuzzer target for the audio readers of outside input: the WAV chunk walk, IMA-ADPCM clips
// and FFmpeg's decoding from memory. The first byte picks the reader.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "audio/toolkit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto clip = kh::parse_wav(input);
      // Samples come only from bytes present: never more than two per byte.
      if (clip.ok() && clip->samples.size() > 2 * input.size()) std::abort();
      break;
    }
    case 1: {
      auto samples = kh::decode_ima_adpcm(input);
      if (samples.ok() && samples->size() != 2 * (input.size() - 4)) std::abort();
      if (samples.ok() && kh::encode_ima_adpcm(*samples).size() != 4 + (samples->size() + 1) / 2) std::abort();
      break;
    }
    case 2: {
      auto clock = kh::decode_clock_audio_16k(input);
      if (clock.ok() && !kh::parse_wav(clock->wav).ok()) std::abort();
      break;
    }
    default: {
      auto clip = kh::decode_compressed_audio(input, data[0] & 4 ? std::optional<std::string>("ogg") : std::nullopt);
      // An empty clip is a success only for a WAV whose own reader finds no samples in it.
      if (clip.ok() && clip->samples.empty() && !kh::parse_wav(input).ok()) std::abort();
      break;
    }
  }
  return 0;
}
