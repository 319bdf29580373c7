/*
 * Routes detached work to the runtime's pools while the runtime still exists, else onto a fresh
 * thread.
 */
#include "state/app_state.h"

#include <thread>

#include "state/runtime.h"
#include "core/guarded.h"

namespace kh {

namespace {

void run_detached(const std::weak_ptr<Runtime>& weak, std::function<void()> work, bool blocking) {
  if (auto runtime = weak.lock()) {
    if (blocking) spawn_blocking(*runtime, std::move(work));
    else spawn_task(*runtime, std::move(work));
    return;
  }
  // With the runtime gone or absent, the work gets its own detached thread wrapped by guarded_task
  // under the label "detached task".
  std::thread(guarded_task("detached task", std::move(work))).detach();
}

}  // namespace

void spawn_task(AppState& state, std::function<void()> task) { run_detached(state.runtime, std::move(task), false); }

void spawn_blocking(AppState& state, std::function<void()> job) { run_detached(state.runtime, std::move(job), true); }

}  // namespace kh
