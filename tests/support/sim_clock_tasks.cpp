#include "support/sim_clock_tasks.h"

#include "link/base64.h"

namespace kh::test {

SimClockTasks::SimClockTasks(SimClock& clock) {
  clock.on_mcp("clock_task_image_request", [this](const nlohmann::json&) {
    std::lock_guard lock(mutex_);
    ++polls_;
    if (answers_.empty()) return nlohmann::json{{"ok", true}};
    nlohmann::json reply = std::move(answers_.front());
    answers_.pop_front();
    return reply;
  });
  for (const char* action : {"clock_task_detail", "clock_task_image_begin", "clock_task_image_chunk",
                             "clock_task_image_error"}) {
    clock.on_mcp(action, [this](const nlohmann::json& command) { return record(command); });
  }
}

nlohmann::json SimClockTasks::record(const nlohmann::json& command) {
  std::lock_guard lock(mutex_);
  const std::size_t index = messages_.size();
  messages_.push_back(command);
  return nlohmann::json{{"ok", !(rejected_ && *rejected_ == index)}};
}

void SimClockTasks::answer_next_poll(nlohmann::json reply) {
  std::lock_guard lock(mutex_);
  answers_.push_back(std::move(reply));
}

void SimClockTasks::reject_message(std::size_t index) {
  std::lock_guard lock(mutex_);
  rejected_ = index;
}

std::size_t SimClockTasks::polls() const {
  std::lock_guard lock(mutex_);
  return polls_;
}

std::vector<nlohmann::json> SimClockTasks::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

std::string SimClockTasks::image_bytes() const {
  std::lock_guard lock(mutex_);
  std::string bytes;
  for (const auto& m : messages_) {
    if (m.value("action", "") != "clock_task_image_chunk") continue;
    const auto offset = m["offset"].get<std::size_t>();
    auto piece = base64_decode(m["data"].get<std::string>()).value_or("");
    if (bytes.size() < offset + piece.size()) bytes.resize(offset + piece.size());
    bytes.replace(offset, piece.size(), piece);
  }
  return bytes;
}

}  // namespace kh::test
