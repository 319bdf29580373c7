#pragma once
// The clock recorder's KLVY file (a 32-byte header, then mono IMA ADPCM blocks of 256 bytes, each
// restarting its predictor) turned into a 16-bit PCM WAV. A RIFF/WAVE input passes unchanged.
#include <string>
#include <string_view>

#include "core/result.h"

namespace kh {

// WAV bytes, or "Invalid KLVY/WAV recording header".
Result<std::string> convert_klvy_recording(std::string_view bytes);

}  // namespace kh
