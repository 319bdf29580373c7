#include "state/runtime.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <deque>
#include <mutex>
#include <exception>
#include <optional>
#include <thread>

#include "core/guarded.h"
#include "state/lazy_pool.h"
#include "state/runtime_asio.h"

namespace kh {

namespace asio = boost::asio;

// A lane onto the blocking pool: at most `running` of its jobs hold a thread, the others wait in
// order without holding any.
struct BlockingLane {
  BlockingLane(std::size_t running, std::size_t queue) : max_running(running), max_waiting(queue) {}
  const std::size_t max_running, max_waiting;
  std::mutex mutex;
  std::size_t running = 0;
  struct Waiting {
    std::function<void()> job;
    // Asked under the lane's lock: true once the job is no longer wanted (its owner has gone).
    std::function<bool()> dropped;
    bool wanted() const { return !dropped || !dropped(); }
  };
  std::deque<Waiting> waiting;

  // Forgets waiting jobs nobody wants any more, so that they hold no place in the queue. Under
  // the lane's lock.
  void forget_dropped() {
    std::erase_if(waiting, [](const Waiting& w) { return !w.wanted(); });
  }
};

struct Runtime {
  explicit Runtime(const RuntimeOptions& o)
      : workers(o.workers != 0 ? o.workers : std::max(4u, std::thread::hardware_concurrency())),
        blocking(o.blocking != 0 ? o.blocking : 16) {}

  // Threads start as work arrives: an idle hub holds only those it has needed so far.
  LazyThreadPool workers;
  LazyThreadPool blocking;
  BlockingLane usb_lane{kUsbLaneRunning, kUsbLaneQueue};
  BlockingLane lan_turn_lane{kLanTurnLaneRunning, kLanTurnLaneQueue};
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> io_guard;
  std::thread io_thread;
  bool stopped = false;

  ~Runtime();
};

namespace {

// A task that throws must not take its pool thread down with it.
constexpr const char* kPoolTask = "runtime task";

}  // namespace

std::shared_ptr<Runtime> start_runtime(RuntimeOptions options) {
  auto runtime = std::make_shared<Runtime>(options);
  runtime->io_guard.emplace(runtime->io.get_executor());
  runtime->io_thread = std::thread([rt = runtime.get()] {
    for (;;) {
      try {
        rt->io.run();
        return;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "[Kalvory Runtime] server handler failed: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "[Kalvory Runtime] server handler failed\n");
      }
    }
  });
  return runtime;
}

void stop_runtime(Runtime& runtime) {
  if (runtime.stopped) return;
  runtime.stopped = true;
  runtime.io_guard.reset();
  runtime.io.stop();
  if (runtime.io_thread.joinable()) runtime.io_thread.join();
  runtime.workers.stop_and_join();
  runtime.blocking.stop_and_join();
}

Runtime::~Runtime() { stop_runtime(*this); }

void spawn_task(Runtime& runtime, std::function<void()> task) { runtime.workers.post(guarded_task(kPoolTask, std::move(task))); }

void spawn_blocking(Runtime& runtime, std::function<void()> job) {
  runtime.blocking.post(guarded_task(kPoolTask, std::move(job)));
}

namespace {

// Runs `job` on a blocking thread, then hands that thread's place in the lane to the next waiting
// job, also when `job` throws (a lane that lost a place would stall for good).
void run_in_lane(Runtime& runtime, BlockingLane& lane, std::function<void()> job) {
  runtime.blocking.post([&runtime, &lane, job = std::move(job)] {
    struct HandOn {
      Runtime& runtime;
      BlockingLane& lane;
      ~HandOn() {
        std::function<void()> next;
        {
          std::lock_guard hold(lane.mutex);
          lane.forget_dropped();
          if (lane.waiting.empty()) {
            --lane.running;
            return;
          }
          next = std::move(lane.waiting.front().job);
          lane.waiting.pop_front();
        }
        run_in_lane(runtime, lane, std::move(next));
      }
    } hand_on{runtime, lane};
    run_guarded(kPoolTask, job);
  });
}

bool spawn_in_lane(Runtime& runtime, BlockingLane& lane, std::function<void()> job,
                   std::function<bool()> dropped = {}) {
  {
    std::lock_guard hold(lane.mutex);
    if (lane.running >= lane.max_running) {
      lane.forget_dropped();
      if (lane.waiting.size() >= lane.max_waiting) return false;
      lane.waiting.push_back({std::move(job), std::move(dropped)});
      return true;
    }
    ++lane.running;
  }
  run_in_lane(runtime, lane, std::move(job));
  return true;
}

}  // namespace

bool spawn_usb_blocking(Runtime& runtime, std::function<void()> job) {
  return spawn_in_lane(runtime, runtime.usb_lane, std::move(job));
}

bool spawn_lan_turn_blocking(Runtime& runtime, std::function<void()> job, std::function<bool()> dropped) {
  return spawn_in_lane(runtime, runtime.lan_turn_lane, std::move(job), std::move(dropped));
}

asio::io_context& server_io(Runtime& runtime) { return runtime.io; }

}  // namespace kh
