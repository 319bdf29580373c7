#include "state/runtime.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <exception>
#include <optional>
#include <thread>

#include "core/guarded.h"
#include "state/lazy_pool.h"
#include "state/runtime_asio.h"

namespace kh {

namespace asio = boost::asio;

// A lane onto the blocking pool: at most `running` of its jobs hold a thread (and kept jobs
// `kept_running` more), the others wait without holding any, kept ones first.
struct BlockingLane {
  BlockingLane(std::size_t running, std::size_t kept_running, std::size_t queue)
      : max_running(running), max_kept_running(kept_running), max_waiting(queue) {}
  const std::size_t max_running, max_kept_running, max_waiting;
  std::mutex mutex;
  std::size_t running = 0;
  std::size_t running_unkept = 0;
  // Places (running or waiting) held by each owner's jobs that are not kept.
  std::map<std::string, std::size_t> places;
  std::deque<LaneJob> waiting;

  static bool wanted(const LaneJob& job) { return !job.dropped || !job.dropped(); }

  bool may_start(const LaneJob& job) const {
    if (running >= max_running + max_kept_running) return false;
    return job.kept || running_unkept < max_running;
  }
  void take_place(const LaneJob& job) {
    if (!job.kept) ++places[job.owner];
  }
  void give_place(const LaneJob& job) {
    if (job.kept) return;
    auto it = places.find(job.owner);
    if (it != places.end() && --it->second == 0) places.erase(it);
  }
  void start(const LaneJob& job) {
    ++running;
    if (!job.kept) ++running_unkept;
  }
  void finish(const LaneJob& job) {
    --running;
    if (!job.kept) --running_unkept;
    give_place(job);
  }

  // Forgets waiting jobs nobody wants any more, so that they hold no place in the queue.
  void forget_dropped() {
    std::erase_if(waiting, [this](const LaneJob& job) {
      if (wanted(job)) return false;
      give_place(job);
      return true;
    });
  }
  // The next waiting job that may start: kept ones first, each kind in order.
  std::optional<LaneJob> next() {
    for (bool kept : {true, false}) {
      auto it = std::find_if(waiting.begin(), waiting.end(), [kept](const LaneJob& j) { return j.kept == kept; });
      if (it == waiting.end() || !may_start(*it)) continue;
      LaneJob job = std::move(*it);
      waiting.erase(it);
      return job;
    }
    return std::nullopt;
  }
  // Makes a waiting place for a kept job: the owner holding the most places gives up the job it
  // queued last. False when only kept jobs wait.
  bool evict_for_kept() {
    auto chosen = waiting.end();
    for (auto it = waiting.begin(); it != waiting.end(); ++it) {
      if (it->kept) continue;
      if (chosen == waiting.end() || places[it->owner] >= places[chosen->owner]) chosen = it;
    }
    if (chosen == waiting.end()) return false;
    LaneJob job = std::move(*chosen);
    waiting.erase(chosen);
    give_place(job);
    if (job.evicted) job.evicted();
    return true;
  }
};

struct Runtime {
  explicit Runtime(const RuntimeOptions& o)
      : workers(o.workers != 0 ? o.workers : std::max(4u, std::thread::hardware_concurrency())),
        blocking(o.blocking != 0 ? o.blocking : 16) {}

  // Threads start as work arrives: an idle hub holds only those it has needed so far.
  LazyThreadPool workers;
  LazyThreadPool blocking;
  BlockingLane usb_lane{kUsbLaneRunning, 0, kUsbLaneQueue};
  BlockingLane lan_turn_lane{kLanTurnLaneRunning, kLanTurnLaneKeptRunning, kLanTurnLaneQueue};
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
void run_in_lane(Runtime& runtime, BlockingLane& lane, LaneJob job) {
  runtime.blocking.post([&runtime, &lane, job = std::move(job)]() mutable {
    struct HandOn {
      Runtime& runtime;
      BlockingLane& lane;
      const LaneJob& done;
      ~HandOn() {
        std::optional<LaneJob> next;
        {
          std::lock_guard hold(lane.mutex);
          lane.finish(done);
          lane.forget_dropped();
          next = lane.next();
          if (!next) return;
          lane.start(*next);
        }
        run_in_lane(runtime, lane, std::move(*next));
      }
    } hand_on{runtime, lane, job};
    run_guarded(kPoolTask, job.run);
  });
}

bool spawn_in_lane(Runtime& runtime, BlockingLane& lane, LaneJob job) {
  {
    std::lock_guard hold(lane.mutex);
    lane.forget_dropped();
    if (!lane.may_start(job)) {
      if (lane.waiting.size() >= lane.max_waiting && !(job.kept && lane.evict_for_kept())) return false;
      lane.take_place(job);
      lane.waiting.push_back(std::move(job));
      return true;
    }
    lane.take_place(job);
    lane.start(job);
  }
  run_in_lane(runtime, lane, std::move(job));
  return true;
}

}  // namespace

bool spawn_usb_blocking(Runtime& runtime, std::function<void()> job) {
  return spawn_in_lane(runtime, runtime.usb_lane, LaneJob{std::move(job), {}, {}, {}, false});
}

bool spawn_lan_turn_blocking(Runtime& runtime, LaneJob job) {
  return spawn_in_lane(runtime, runtime.lan_turn_lane, std::move(job));
}

asio::io_context& server_io(Runtime& runtime) { return runtime.io; }

}  // namespace kh
