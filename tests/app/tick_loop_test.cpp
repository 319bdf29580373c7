#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/tick_loop.h"

namespace kh {
namespace {

// Ticks slower than the pause: each next tick starts a full pause after the last one ended, so
// a schedule at a fixed rate (which catches up) or ticks on several threads both fail here.
TEST(TickLoop, ThePauseRunsFromTheEndOfOneTickToTheStartOfTheNext) {
  using Clock = std::chrono::steady_clock;
  const auto pause = std::chrono::milliseconds(10);
  struct Span {
    Clock::time_point start, end;
  };
  std::vector<Span> spans;
  std::atomic<int> running{0};
  int overlaps = 0;
  std::stop_source stop;
  run_tick_loop(
      [&] {
        if (running.fetch_add(1) != 0) overlaps++;
        Span span{Clock::now(), {}};
        std::this_thread::sleep_for(3 * pause);  // the tick's own work, longer than the pause
        span.end = Clock::now();
        spans.push_back(span);
        running.fetch_sub(1);
        if (spans.size() == 4) stop.request_stop();
      },
      stop.get_token(), TickTiming{std::chrono::milliseconds(1), pause});
  ASSERT_EQ(spans.size(), 4u) << "a stop asked for during a tick ends the loop before the next";
  EXPECT_EQ(overlaps, 0);
  for (std::size_t i = 1; i < spans.size(); ++i) EXPECT_GE(spans[i].start - spans[i - 1].end, pause) << "tick " << i;
}

TEST(TickLoop, ATickThatThrowsDoesNotEndTheLoop) {
  std::stop_source stop;
  int ticks = 0;
  run_tick_loop(
      [&] {
        if (++ticks == 3) stop.request_stop();
        throw std::runtime_error("tick broke");
      },
      stop.get_token(), TickTiming{std::chrono::milliseconds(1), std::chrono::milliseconds(1)});
  EXPECT_EQ(ticks, 3);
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
