#pragma once
// The outermost frame of every thread body, detached task and handler: an exception that escapes
// the work is logged and ends that task only, never the program.
#include <exception>
#include <utility>

namespace kh {

// Writes "[Kalvory] {task} failed: {what}" to standard error.
void log_task_failure(const char* task, const char* what) noexcept;

template <class F>
void run_guarded(const char* task, F&& work) noexcept {
  try {
    std::forward<F>(work)();
  } catch (const std::exception& e) {
    log_task_failure(task, e.what());
  } catch (...) {
    log_task_failure(task, "unknown error");
  }
}

// `work` wrapped so that it runs guarded, for std::thread and for posting.
template <class F>
auto guarded_task(const char* task, F work) {
  return [task, work = std::move(work)]() mutable noexcept { run_guarded(task, work); };
}

}  // namespace kh
