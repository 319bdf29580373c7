/*
 * Answers the clock's task polls from a queue of scripted replies and records every task detail
 * and image message it receives. Each message is acknowledged unless a test has marked its index
 * as rejected. image_bytes rebuilds the picture from the recorded chunks.
 */
#include "support/sim_clock_tasks.h"

#include "link/base64.h"

namespace kh::test {

struct SimClockTasks::Shared {
  mutable std::mutex mutex;
  std::deque<nlohmann::json> answers;
  // An index into messages, counted across all four recorded actions. Only one can be set at a
  // time, and a later call replaces it.
  std::optional<std::size_t> rejected;
  std::size_t polls = 0;
  std::vector<nlohmann::json> messages;

  nlohmann::json poll() {
    std::lock_guard lock(mutex);
    ++polls;
    // With nothing queued, a poll answers a bare ok; each scripted reply is used once, first in
    // first out.
    if (answers.empty()) return nlohmann::json{{"ok", true}};
    nlohmann::json reply = std::move(answers.front());
    answers.pop_front();
    return reply;
  }

  nlohmann::json record(const nlohmann::json& command) {
    std::lock_guard lock(mutex);
    const std::size_t index = messages.size();
    messages.push_back(command);
    return nlohmann::json{{"ok", !(rejected && *rejected == index)}};
  }
};

SimClockTasks::SimClockTasks(SimClock& clock) : shared_(std::make_shared<Shared>()) {
  auto s = shared_;
  clock.on_mcp("clock_task_image_request", [s](const nlohmann::json&) { return s->poll(); });
  for (const char* action : {"clock_task_detail", "clock_task_image_begin", "clock_task_image_chunk",
                             "clock_task_image_error"}) {
    clock.on_mcp(action, [s](const nlohmann::json& command) { return s->record(command); });
  }
}

void SimClockTasks::answer_next_poll(nlohmann::json reply) {
  std::lock_guard lock(shared_->mutex);
  shared_->answers.push_back(std::move(reply));
}

void SimClockTasks::reject_message(std::size_t index) {
  std::lock_guard lock(shared_->mutex);
  shared_->rejected = index;
}

std::size_t SimClockTasks::polls() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->polls;
}

std::vector<nlohmann::json> SimClockTasks::messages() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->messages;
}

std::string SimClockTasks::image_bytes() const {
  std::lock_guard lock(shared_->mutex);
  std::string bytes;
  for (const auto& m : shared_->messages) {
    if (m.value("action", "") != "clock_task_image_chunk") continue;
    // Chunks are written at their own offsets, so arrival order does not matter. A gap is filled
    // with zero bytes, an overlap takes the later chunk, and data that fails to decode counts as
    // empty.
    const auto offset = m["offset"].get<std::size_t>();
    auto piece = base64_decode(m["data"].get<std::string>()).value_or("");
    if (bytes.size() < offset + piece.size()) bytes.resize(offset + piece.size());
    bytes.replace(offset, piece.size(), piece);
  }
  return bytes;
}

}  // namespace kh::test
