#pragma once
// The monotonic clock that windows and deadlines are counted on. A test hands in its own, so that
// time passes on its terms (during a slow exchange, say) instead of the machine's.
#include <chrono>
#include <functional>

namespace kh {

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

// The reading of `now`, or of steady_clock when none was given.
inline std::chrono::steady_clock::time_point steady_now(const SteadyNow& now) {
  return now ? now() : std::chrono::steady_clock::now();
}

}  // namespace kh
