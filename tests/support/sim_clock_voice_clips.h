#pragma once
// The simulated clock's microphone side: the user speaks a clip (held for the desktop to pull, the
// clip counter raised), the desktop previews the recognised text with "voice_transcript" and the
// user answers "send" on the knob. Also records the notices the desktop shows on the clock and
// lets a test make any MCP command fail. Installs itself into a `SimClock`.
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/sim_clock.h"
#include "support/sim_clock_status.h"
#include "support/sim_clock_uploads.h"

namespace kh::test {

class SimClockVoiceClips {
 public:
  SimClockVoiceClips(SimClock& clock, SimClockModel& model, SimClockDevices& devices);

  // The user speaks: the clock holds `wav` and raises voice_clip_seq. Returns the new number.
  std::uint64_t record_clip(std::string wav);
  // From now on a previewed text is answered "send" at once, as a user pressing the knob would.
  void send_on_preview(bool on);
  // The user chooses "send" for the current clip while the clock shows `text`.
  void choose_send(const std::string& text);

  // Shows every task list the desktop sends ("clock_task_list" rows, or the older "clock_tasks"
  // lines) through `print`, one line per row, and acknowledges it.
  void show_task_lists(std::function<void(const std::string&)> print);

  std::vector<std::string> previews() const;  // "voice_transcript" texts, in order
  std::vector<std::string> notices() const;   // "notify" messages, in order

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  SimClock& clock_;
};

// Every later `action` command is answered {"ok": false, "error": error}.
void sim_fail_mcp(SimClock& clock, const std::string& action, const std::string& error);

}  // namespace kh::test
