#pragma once
// A thread pool that starts its threads only as work arrives: a hub that is never asked for much
// keeps few threads. A thread is added when a task is queued and no idle thread is left to take
// it, up to the limit; threads then stay for the rest of the run.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kh {

class LazyThreadPool {
 public:
  explicit LazyThreadPool(unsigned max_threads);
  LazyThreadPool(const LazyThreadPool&) = delete;
  LazyThreadPool& operator=(const LazyThreadPool&) = delete;
  ~LazyThreadPool();

  // Queues `task`; dropped once the pool is stopped.
  void post(std::function<void()> task);
  // Drops what is still queued, lets running tasks finish and waits for every thread.
  void stop_and_join();
  std::size_t thread_count() const;
  std::size_t idle_thread_count() const;

 private:
  void run();

  const unsigned max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopped_ = false;
};

}  // namespace kh
