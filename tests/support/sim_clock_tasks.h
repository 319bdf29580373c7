#pragma once
// The simulated clock's side of task details and pictures: scripted answers to the desktop's
// "clock_task_image_request" poll, and a record of the detail, image begin, chunk and error
// messages it receives. Installs itself into a `SimClock`.
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/sim_clock.h"

namespace kh::test {

class SimClockTasks {
 public:
  explicit SimClockTasks(SimClock& clock);

  // The next poll is answered with this object (polls beyond the script get {"ok": true} alone).
  void answer_next_poll(nlohmann::json reply);
  // The task message number `index` (0 = the first after a poll) is answered {"ok": false}.
  void reject_message(std::size_t index);

  std::size_t polls() const;
  // Detail, image begin, chunk and error messages in the order received.
  std::vector<nlohmann::json> messages() const;
  // The picture put together from the chunks, in offset order.
  std::string image_bytes() const;

 private:
  // Shared with the clock's handlers, which may run after this object is gone.
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace kh::test
