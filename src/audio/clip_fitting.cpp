/*
 * Trims a 16-bit clip to its loud span plus margins. Given a byte budget, it cuts and fades the
 * clip to fit and pads an odd length to an even one.
 */
#include "audio/clip_fitting.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace kh {

std::vector<std::int16_t> trim_silence_to_budget(const std::vector<std::int16_t>& samples,
                                                 std::optional<std::size_t> budget_bytes) {
  if (samples.empty()) return {};
  auto loud = [](std::int16_t s) { return std::min(std::abs(static_cast<int>(s)), 32767) > 90; };
  const auto first = std::find_if(samples.begin(), samples.end(), loud);
  std::vector<std::int16_t> out;
  if (first == samples.end()) {
    out.assign(samples.begin(), samples.begin() + static_cast<long>(std::min<std::size_t>(samples.size(), 1600)));
  } else {
    const auto last = std::find_if(samples.rbegin(), samples.rend(), loud);
    const std::size_t first_at = static_cast<std::size_t>(first - samples.begin());
    const std::size_t last_at = samples.size() - 1 - static_cast<std::size_t>(last - samples.rbegin());
    const std::size_t from = first_at >= 960 ? first_at - 960 : 0;
    const std::size_t to = std::min(last_at + 960 + 1, samples.size());
    out.assign(samples.begin() + static_cast<long>(from), samples.begin() + static_cast<long>(to));
  }
  std::optional<std::size_t> cap;
  // With B = 1000 bytes the cap is 1992 samples. A budget below 4 bytes sets no cap and skips both
  // the cut and the padding below.
  if (budget_bytes && *budget_bytes >= 4) cap = 2 * *budget_bytes - 8;
  if (!budget_bytes || *budget_bytes >= 4) {
    if (cap && out.size() > *cap) {
      out.resize(*cap);
      // The fade covers the last 320 samples, or the whole clip when the cap is shorter. At j = n
      // the factor is 0, so the final sample is silent.
      const std::size_t n = std::min<std::size_t>(*cap, 320);
      for (std::size_t j = 1; j <= n; ++j) {
        std::int16_t& s = out[*cap - n + j - 1];
        const double v = std::round(s * (1.0 - static_cast<double>(j) / static_cast<double>(n)));
        s = static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
      }
    } else if (out.size() % 2 == 1 && (!cap || out.size() < *cap)) {
      out.push_back(0);
    }
  }
  return out;
}

}  // namespace kh
