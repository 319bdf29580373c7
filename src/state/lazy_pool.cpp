#include "state/lazy_pool.h"

#include <utility>

namespace kh {

LazyThreadPool::LazyThreadPool(unsigned max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

LazyThreadPool::~LazyThreadPool() { stop_and_join(); }

void LazyThreadPool::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  queue_.push_back(std::move(task));
  // Every queued task needs a thread of its own to be picked up without waiting for another task:
  // a task may block on work it queued itself.
  if (queue_.size() > idle_ && threads_.size() < max_threads_) {
    threads_.emplace_back([this] { run(); });
  } else {
    wake_.notify_one();
  }
}

void LazyThreadPool::stop_and_join() {
  std::vector<std::thread> threads;
  std::deque<std::function<void()>> dropped;  // destroyed outside the lock: a capture may post
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    dropped.swap(queue_);
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& thread : threads)
    if (thread.joinable()) thread.join();
}

std::size_t LazyThreadPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

std::size_t LazyThreadPool::idle_thread_count() const {
  std::lock_guard lock(mutex_);
  return idle_;
}

void LazyThreadPool::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
    --idle_;
    if (stopped_) return;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // its captures go before the lock is taken again
    lock.lock();
  }
}

}  // namespace kh
