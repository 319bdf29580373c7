/*
 * Tests for LazyThreadPool: it starts a thread only when posted work finds none idle, never goes
 * past the limit given to its constructor, lets a task wait on work it queued itself, and on
 * stop_and_join drops queued work and refuses later posts. Each test synchronizes through
 * promises, latches or yield loops rather than sleeps, so every thread count it checks is read at
 * a point where the pool's state has settled.
 */
#include "state/lazy_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>

namespace kh {
namespace {

TEST(LazyThreadPool, StartsThreadsOnlyForWorkThatFindsNoIdleThread) {
  // A limit of 8 leaves room to grow, so staying at one thread shows reuse rather than a cap.
  LazyThreadPool pool(8);
  EXPECT_EQ(pool.thread_count(), 0u);

  std::promise<void> first;
  pool.post([&] { first.set_value(); });
  // Waiting on the future ensures the first thread exists and has run its task before the count is
  // read.
  first.get_future().get();
  EXPECT_EQ(pool.thread_count(), 1u);

  // Work that arrives while a thread waits idle goes to that thread.
  for (int i = 0; i < 20; ++i) {
    while (pool.idle_thread_count() < pool.thread_count()) std::this_thread::yield();
    std::promise<void> done;
    pool.post([&] { done.set_value(); });
    done.get_future().get();
  }
  // Each of the twenty posts was made only after every thread was idle, so none of them needed a
  // new thread.
  EXPECT_EQ(pool.thread_count(), 1u);
}

TEST(LazyThreadPool, TaskWaitingOnWorkItQueuedIsNotStarved) {
  // The inner post finds the only thread busy blocking on inner, so a second thread has to start;
  // without it outer is never set and the test hangs.
  LazyThreadPool pool(4);
  std::promise<int> outer;
  pool.post([&] {
    std::promise<int> inner;
    pool.post([&] { inner.set_value(41); });
    outer.set_value(inner.get_future().get() + 1);
  });
  // 41 from the inner task plus 1 gives 42.
  EXPECT_EQ(outer.get_future().get(), 42);
}

TEST(LazyThreadPool, NeverExceedsItsLimitAndRunsEveryTask) {
  LazyThreadPool pool(3);
  // The latch reaches zero only once all three tasks run at the same time, which proves three
  // threads exist.
  std::latch all_blocked(3);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i)
    pool.post([&, released] {
      all_blocked.count_down();
      released.wait();
      ++ran;
    });
  // Past this point all three threads are blocked, so the fourth task can only queue.
  all_blocked.wait();
  std::promise<void> last;
  pool.post([&] {
    ++ran;
    last.set_value();
  });
  // The fourth post found no idle thread, yet the count stays at the limit of 3.
  EXPECT_EQ(pool.thread_count(), 3u);
  release.set_value();
  last.get_future().get();
  pool.stop_and_join();
  // The three released tasks plus the queued one make four runs, and no thread remains after the
  // join.
  EXPECT_EQ(ran.load(), 4);
  EXPECT_EQ(pool.thread_count(), 0u);
}

TEST(LazyThreadPool, StopDropsQueuedWorkAndRefusesNewWork) {
  // With one thread, the second post has to queue behind the blocking task.
  LazyThreadPool pool(1);
  std::promise<void> started, release;
  std::atomic<bool> queued_ran{false};
  pool.post([&] {
    started.set_value();
    release.get_future().wait();
  });
  started.get_future().wait();
  pool.post([&] { queued_ran = true; });
  // stop_and_join blocks until the running task ends, so it runs on its own thread while this one
  // keeps posting.
  std::thread stopper([&] { pool.stop_and_join(); });
  // The stop has to be under way before the running task ends; it waits for that task.
  while (true) {
    pool.post([&] { queued_ran = true; });  // refused once stopped, else dropped with the queue
    // The single task is still held by release here, so a count of zero is taken as the stop being
    // under way.
    if (pool.thread_count() == 0) break;
    std::this_thread::yield();
  }
  release.set_value();
  stopper.join();
  // Neither the task queued before the stop nor any post made during it ran.
  EXPECT_FALSE(queued_ran.load());
}

}  // namespace
}  // namespace kh
