#pragma once
// The background tick: the loop that watches the clock about every 1.5 s. One tick refreshes the
// clock's status into the shared snapshot and publishes it, and, while a clock is connected,
// keeps its persona, time and language in step, forwards screen frames and marks what changed
// for the steps that act on it. The steps run in a fixed order; no lock is held while a step
// waits on the clock.
#include <memory>
#include <thread>

#include "app/tick_loop.h"

namespace kh {

struct AppState;

// One pass over the 21 steps.
void background_tick(AppState& state);

// Starts the loop on its own thread: 300 ms after the call, then ticks 1.5 s apart from end to
// start. The loop holds the state only while a tick runs and ends when the state is gone or the
// thread is asked to stop.
std::jthread start_background_loop(const std::shared_ptr<AppState>& state, TickTiming timing = {});

// The setup hook's entry: starts the loop for the life of the process.
void start_background_tick(std::shared_ptr<AppState> state);

}  // namespace kh
