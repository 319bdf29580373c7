#include "app/tick_loop.h"

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>

namespace kh {
namespace {

// Sleeps for `duration` unless a stop is requested first; true when the time passed.
bool pause_for(std::chrono::milliseconds duration, const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  return !wake.wait_for(lock, stop, duration, [] { return false; }) && !stop.stop_requested();
}

}  // namespace

void run_tick_loop(const std::function<void()>& tick, std::stop_token stop, TickTiming timing) {
  if (!pause_for(timing.first_delay, stop)) return;
  while (!stop.stop_requested()) {
    try {
      tick();
    } catch (const std::exception& e) {
      // A tick that fails must not end the loop (nor, on its thread, the process).
      std::fprintf(stderr, "[Kalvory Tick] tick failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "[Kalvory Tick] tick failed\n");
    }
    if (!pause_for(timing.pause, stop)) return;
  }
}

}  // namespace kh
