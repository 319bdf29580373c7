#pragma once
// The hub's threads: a worker pool for command bodies and detached tasks, a blocking pool for
// serial conversations, child programs and other long blocking work, and one I/O thread that runs
// the servers. Asio stays inside runtime.cpp; servers reach the I/O context through
// runtime_asio.h.
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

namespace kh {

struct Runtime;

struct RuntimeOptions {
  unsigned workers = 0;   // 0: one per processor, at least 4
  unsigned blocking = 16;
};

std::shared_ptr<Runtime> start_runtime(RuntimeOptions options = {});
// Stops the I/O thread and both pools and waits for their threads. Call it from the thread that
// started the runtime, never from a task.
void stop_runtime(Runtime& runtime);

// Runs `task` on the worker pool; nothing waits for it.
void spawn_task(Runtime& runtime, std::function<void()> task);
// Runs `job` on the blocking pool; nothing waits for it.
void spawn_blocking(Runtime& runtime, std::function<void()> job);

// How many jobs of the USB lane may hold blocking threads at once, and how many may wait.
inline constexpr std::size_t kUsbLaneRunning = 4;
inline constexpr std::size_t kUsbLaneQueue = 64;

// Runs `job` on the blocking pool through the USB lane: work that mostly waits for the one USB
// conversation at a time. At most kUsbLaneRunning lane jobs hold a pool thread; the others wait in
// order without holding any thread, so the pool's other users (child programs, file staging) keep
// the rest. False, and `job` never runs, when kUsbLaneQueue jobs already wait.
bool spawn_usb_blocking(Runtime& runtime, std::function<void()> job);

// The same bounds for the lane of the LAN voice turns (recognition, synthesis and the other blocking
// jobs a turn starts), so that any number of LAN peers never holds more than a few pool threads.
inline constexpr std::size_t kLanTurnLaneRunning = 4;
inline constexpr std::size_t kLanTurnLaneQueue = 12;

// Runs `job` on the blocking pool through the LAN turn lane, as spawn_usb_blocking does through the
// USB lane. False, and `job` never runs, when kLanTurnLaneQueue jobs already wait. A waiting job
// for which `dropped` answers true (asked under the lane's lock, from any thread) leaves the queue
// without running.
bool spawn_lan_turn_blocking(Runtime& runtime, std::function<void()> job, std::function<bool()> dropped = {});

// Runs `job` on the blocking pool and waits for its result (or its exception).
template <class F>
auto run_blocking(Runtime& runtime, F job) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(job));
  auto done = task->get_future();
  spawn_blocking(runtime, [task] { (*task)(); });
  return done.get();
}

}  // namespace kh
