#pragma once
// The simulated clock's two firmware slots. "ota_pull" (USB command or POST
// "/api/system/ota-pull") fetches the image from a loopback address into the inactive slot,
// reporting downloading and verifying with progress in "/api/system/ota-slots"; only an image
// whose digest checks out marks the slot valid, after which the clock restarts into it. A cut or
// corrupted image leaves the running slot as it was. "ota_swap" restarts into the other slot
// when that one is valid.
#include <condition_variable>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/sim_clock.h"
#include "support/sim_clock_status.h"

namespace kh::test {

struct SimOtaOptions {
  int step_ms = 150;        // the pause between progress reports
  int restart_down_ms = 600;
};

class SimClockOta {
 public:
  SimClockOta(SimClock& sim, SimClockModel& model, SimOtaOptions options = {});
  ~SimClockOta();
  SimClockOta(const SimClockOta&) = delete;
  SimClockOta& operator=(const SimClockOta&) = delete;

  // While holding, a pull stops after each report it publishes until `release` lets it go on, so
  // that a test can look at what the hub makes of every step.
  void hold_reports(bool hold);
  // Blocks until a pull stops at a report (at most `timeout_ms`); true when one does.
  bool wait_held(int timeout_ms) const;
  void release();
  // Blocks until no pull runs (at most `timeout_ms`); true when idle.
  bool wait_idle(int timeout_ms) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace kh::test
