#pragma once
// Fitting a spoken clip into the clock's byte budget: silence trimmed to a 60 ms margin, then a
// cut with a 20 ms fade when it is still too long.
#include <cstdint>
#include <optional>
#include <vector>

namespace kh {

// Samples above magnitude 90 are sound; 960 samples are kept around them (the first 1600 of an
// all-silent clip). With a budget of B bytes (B >= 4) the clip is cut to 2B - 8 samples and faded
// out; an odd length below the cap gets one zero sample so it fills whole ADPCM bytes.
std::vector<std::int16_t> trim_silence_to_budget(const std::vector<std::int16_t>& samples,
                                                 std::optional<std::size_t> budget_bytes);

}  // namespace kh
