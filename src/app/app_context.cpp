/*
 * Builds the application context: it checks that the embedded front end holds its start page and
 * counts the embedded files. A second entry point runs the same build on a thread with an 8 MiB
 * stack and joins it before returning the result. If the build throws there, the error is printed
 * and end_process(101) is called.
 */
#include "app/app_context.h"

#include <pthread.h>

#include <cstdio>
#include <optional>

#include "app/shell/assets.h"
#include "app/run.h"

namespace kh {

Result<AppContext> build_app_context() {
  AppContext context;
  if (platform::find_embedded_asset("/" + context.main_window.start_page) == nullptr)
    return fail("the embedded front end has no " + context.main_window.start_page);
  context.asset_count = platform::embedded_assets().size();
  return context;
}

namespace {

struct ContextJob {
  // Empty until the build thread emplaces the build's result or error.
  std::optional<Result<AppContext>> result;
};

void* build_on_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->result.emplace(build_app_context());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the generated application context failed during creation: %s\n", e.what());
    end_process(101);
  }
  return nullptr;
}

}  // namespace

Result<AppContext> build_app_context_on_large_stack() {
  constexpr std::size_t kStack = 8 * 1024 * 1024;
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_on_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    end_process(101);
  }
  // The thread writes into `job` on this stack, so the join must come before reading `job.result`.
  pthread_join(thread, nullptr);
  return std::move(*job.result);
}

}  // namespace kh
