#pragma once
// The background loop's rhythm: one tick shortly after start-up, then a fixed pause measured from
// the end of one tick to the start of the next. A slow tick delays the next one; missed ticks are
// never caught up and two ticks never run at once.
#include <chrono>
#include <functional>
#include <stop_token>

namespace kh {

struct TickTiming {
  std::chrono::milliseconds first_delay{300};
  std::chrono::milliseconds pause{1500};
};

// Runs `tick` until `stop` is requested (the hub itself never requests it; tests and shutdown do).
// A tick that throws is logged and the loop goes on.
void run_tick_loop(const std::function<void()>& tick, std::stop_token stop, TickTiming timing = {});

}  // namespace kh
