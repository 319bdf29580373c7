/*
 * Writes a failed task's name and message to standard error.
 */
#include "core/guarded.h"

#include <cstdio>

namespace kh {

void log_task_failure(const char* task, const char* what) noexcept {
  std::fprintf(stderr, "[Kalvory] %s failed: %s\n", task, what);
}

}  // namespace kh
