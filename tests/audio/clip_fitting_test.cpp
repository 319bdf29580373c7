// Fitting a spoken clip into the clock's byte budget.
#include <gtest/gtest.h>

#include <cmath>

#include "audio/clip_fitting.h"

namespace kh {
namespace {

// Every sample is 5 outside the range, which is low enough to count as silence, and it is level
// inside the range [from, to).
std::vector<std::int16_t> with_sound(std::size_t n, std::size_t from, std::size_t to, std::int16_t level = 1000) {
  std::vector<std::int16_t> v(n, 5);
  for (std::size_t i = from; i < to; ++i) v[i] = level;
  return v;
}

// 960 samples are kept on each side of the sound: 1001 loud samples plus two margins is 2921,
// which is odd, so one pad gives 2922. A budget of 32768 caps the clip at 65528 samples. A budget
// of 3 is too small to act on, so that clip keeps its odd length of 2001 unpadded.
TEST(TrimSilence, MarginsCapAndPadding) {
  struct Case {
    const char* name;
    std::vector<std::int16_t> in;
    std::optional<std::size_t> budget;
    std::size_t length;
  };
  for (const auto& c : std::vector<Case>{
           {"empty", {}, 32768, 0},
           {"all silent keeps 100 ms", std::vector<std::int16_t>(10000, 90), std::nullopt, 1600},
           {"short silent clip, odd length padded", std::vector<std::int16_t>(99, 0), std::nullopt, 100},
           {"margins of 960", with_sound(20000, 5000, 6001), std::nullopt, 960 + 1001 + 960 + 1},
           {"margins cut at the edges", with_sound(3000, 100, 2900), 32768, 3000},
           {"odd length padded", with_sound(30001, 0, 30001), std::nullopt, 30002},
           {"cut to 2B - 8", with_sound(70000, 0, 70000), 32768, 65528},
           {"tiny budget leaves it", with_sound(2001, 0, 2001), 3, 2001},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim_silence_to_budget(c.in, c.budget).size(), c.length);
  }
  // -32768 counts as loud; the cut ends in a 320-sample fade to 0.
  auto cut = trim_silence_to_budget(with_sound(70000, 0, 70000, -32768), 32768);
  EXPECT_EQ(cut.back(), 0);
  // The fade's first sample is already scaled by 1 − 1/320, while the sample before it keeps full
  // level.
  EXPECT_EQ(cut[65528 - 320], static_cast<std::int16_t>(std::round(-32768 * (1.0 - 1.0 / 320))));
  EXPECT_EQ(cut[65528 - 321], -32768);
  auto padded = trim_silence_to_budget(with_sound(30001, 0, 30001), std::nullopt);
  EXPECT_EQ(padded.back(), 0);
}

}  // namespace
}  // namespace kh
