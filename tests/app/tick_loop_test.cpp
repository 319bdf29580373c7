#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/tick_loop.h"

namespace kh {
namespace {

TEST(TickLoop, TicksNeverOverlapAndStopEndsTheLoop) {
  std::atomic<int> running{0}, overlaps{0}, ticks{0};
  std::jthread loop([&](std::stop_token stop) {
    run_tick_loop(
        [&] {
          if (running.fetch_add(1) != 0) overlaps++;
          std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a tick slower than the pause
          running.fetch_sub(1);
          ticks++;
        },
        stop, TickTiming{std::chrono::milliseconds(1), std::chrono::milliseconds(1)});
  });
  while (ticks < 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  loop.request_stop();
  loop.join();
  EXPECT_EQ(overlaps, 0);
  const int after_stop = ticks;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ticks, after_stop);
}

TEST(TickLoop, AStopDuringTheFirstDelayRunsNoTick) {
  std::stop_source source;
  source.request_stop();
  int ticks = 0;
  run_tick_loop([&] { ticks++; }, source.get_token());
  EXPECT_EQ(ticks, 0);
}

}  // namespace
}  // namespace kh
