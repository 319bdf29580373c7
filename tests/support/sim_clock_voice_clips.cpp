/*
 * Scripts the clock's voice decisions for tests. Text previews, over MCP or HTTP, are recorded and
 * can make the clock choose to send at once. `record_clip` puts a new clip on the shared
 * `SimClockDevices` and moves the model's clip sequence, so a later `choose_send` refers to that
 * clip. Handlers reach the state through weak pointers; `show_task_lists` prints task-list
 * commands, and `sim_fail_mcp` scripts a failing action.
 */
#include "support/sim_clock_voice_clips.h"

#include <mutex>

namespace kh::test {

using J = nlohmann::json;

struct SimClockVoiceClips::Shared {
  // Filled in by the constructor and then used only through `update`.
  std::optional<SimClockModel> model;  // a handle on state the clock's handlers share
  // A raw pointer: the `SimClockDevices` passed to the constructor must outlive every call to
  // `record_clip`.
  SimClockDevices* devices = nullptr;
  mutable std::mutex mutex;
  bool send_on_preview = false;
  std::vector<std::string> previews;
  std::vector<std::string> notices;

  void choose_send(const std::string& text) {
    model->update([&](SimClockStatus& s) {
      s.voice_transcript = text;
      s.voice_decision = "send";
      // The decision names the clip most recently recorded; e.g. after two `record_clip` calls it
      // is 2 more than the starting sequence.
      s.voice_decision_seq = s.voice_clip_seq;
    });
  }

  // Records the preview under the mutex, then applies the send outside it, so the model's update
  // never runs with this mutex held.
  J preview(const J& command) {
    const std::string text = command.value("text", std::string());
    bool send = false;
    {
      std::lock_guard lock(mutex);
      previews.push_back(text);
      send = send_on_preview;
    }
    if (send) choose_send(text);
    return {{"ok", true}};
  }
};

SimClockVoiceClips::SimClockVoiceClips(SimClock& clock, SimClockModel& model, SimClockDevices& devices)
    : shared_(std::make_shared<Shared>()), clock_(clock) {
  shared_->model = model;
  shared_->devices = &devices;
  std::weak_ptr<Shared> weak = shared_;
  clock.on_mcp("voice_transcript", [weak](const J& command) -> J {
    auto s = weak.lock();
    return s ? s->preview(command) : J{{"ok", false}};
  });
  clock.on_http("POST", "/api/v1/agent/voice/transcript", [weak](const ServedRequest& request) {
    auto s = weak.lock();
    const J body = J::parse(request.body, nullptr, false);
    // Always HTTP 200; a missing state or a body that is not a JSON object is answered {"ok":
    // false} in the body and not recorded.
    const J reply = s && body.is_object() ? s->preview(body) : J{{"ok", false}};
    return ServedResponse{200, "application/json", reply.dump()};
  });
  clock.on_mcp("notify", [weak](const J& command) -> J {
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->mutex);
      s->notices.push_back(command.value("message", std::string()));
    }
    return {{"ok", true}};
  });
}

// Changes the devices' clip first, then the model, and returns the new sequence: a model at 4
// gives 5 and the state "CLIP_READY".
std::uint64_t SimClockVoiceClips::record_clip(std::string wav) {
  shared_->devices->set_voice_clip(std::move(wav));
  std::uint64_t seq = 0;
  shared_->model->update([&](SimClockStatus& s) {
    seq = ++s.voice_clip_seq;
    s.voice_state = "CLIP_READY";
  });
  return seq;
}

void SimClockVoiceClips::send_on_preview(bool on) {
  std::lock_guard lock(shared_->mutex);
  shared_->send_on_preview = on;
}

void SimClockVoiceClips::choose_send(const std::string& text) { shared_->choose_send(text); }

void SimClockVoiceClips::show_task_lists(std::function<void(const std::string&)> print) {
  // Registered straight on the clock and holding its own copy of `print`, so these handlers keep
  // printing after this object is gone.
  clock_.on_mcp("clock_task_list", [print](const J& command) -> J {
    const J rows = command.value("rows", J::array());
    print("task list: " + std::to_string(rows.size()) + " rows");
    for (const auto& row : rows) {
      if (!row.is_object()) continue;
      // A row without "status" shows as [0]; rows that are not objects are skipped but still
      // counted in the header line.
      std::string line = "  [" + std::to_string(row.value("status", 0)) + "] " + row.value("title", std::string());
      const std::string next = row.value("next", std::string());
      if (!next.empty()) line += " -> " + next;
      print(line);
    }
    return {{"ok", true}};
  });
  clock_.on_mcp("clock_tasks", [print](const J& command) -> J {
    const J rows = command.value("rows", J::array());
    print("task list: " + std::to_string(rows.size()) + " rows");
    for (const auto& row : rows)
      if (row.is_string()) print("  " + row.get<std::string>());
    return {{"ok", true}};
  });
}

std::vector<std::string> SimClockVoiceClips::previews() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->previews;
}

std::vector<std::string> SimClockVoiceClips::notices() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->notices;
}

// Registers a handler that answers `action` with that error every time it is called.
void sim_fail_mcp(SimClock& clock, const std::string& action, const std::string& error) {
  clock.on_mcp(action, [error](const J&) -> J { return {{"ok", false}, {"error", error}}; });
}

}  // namespace kh::test
