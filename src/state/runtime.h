#pragma once
// The hub's threads: a worker pool for command bodies and detached tasks, a blocking pool for
// serial conversations, child programs and other long blocking work, and one I/O thread that runs
// the servers. Asio stays inside runtime.cpp; servers reach the I/O context through
// runtime_asio.h.
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <string>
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

// The lane of the LAN voice turns (recognition, synthesis and the other blocking jobs a turn
// starts), so that any number of LAN peers never holds more than a few pool threads. Peers' jobs
// hold at most kLanTurnLaneRunning threads; the user's own and the clock's may also take
// kLanTurnLaneKeptRunning more, which peers never can, and go before peers' jobs that wait.
inline constexpr std::size_t kLanTurnLaneRunning = 4;
inline constexpr std::size_t kLanTurnLaneKeptRunning = 2;
inline constexpr std::size_t kLanTurnLaneQueue = 12;

// One job of a lane and whose it is.
struct LaneJob {
  std::function<void()> run;
  // Asked under the lane's lock, from any thread: true once nobody wants the job any more; a
  // waiting job that is not wanted leaves the queue without running.
  std::function<bool()> dropped;
  // Tells the job's owner that the lane dropped it, still waiting, to make room (called under the
  // lane's lock: it must not come back to the lane).
  std::function<void()> evicted;
  // Whose job it is (a LAN address, another account): the owner holding the most places gives up
  // a waiting job first.
  std::string owner;
  // The user's own or the clock's.
  bool kept = false;
};

// Runs `job.run` on the blocking pool through the LAN turn lane. False, and the job never runs,
// when kLanTurnLaneQueue jobs already wait: for a peer's job always, for a kept job only when no
// peer's job waits (otherwise the waiting job of the peer holding the most places is evicted).
bool spawn_lan_turn_blocking(Runtime& runtime, LaneJob job);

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
