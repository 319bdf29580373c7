#pragma once
// The clock reports its state, not events. Comparing each connected tick's snapshot with what
// earlier ticks saw turns counters and rows into marks for the rest of the tick: an announcement
// to make, agent sessions that stopped, a new voice clip, a partner-dialogue clip to answer, and
// a "send" the user chose on the clock.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/glint_state.h"
#include "state/announcement_scene.h"

namespace kh {

struct ClockAnnouncement {
  std::string agent;
  std::string repo;
  std::string text;
  std::string risk_level;
  AnnouncementScene scene = AnnouncementScene::notify;
};

struct StopRowMark {
  uint64_t updated_at_s = 0;
  uint64_t content_seq = 0;
  std::string summary;
  bool operator==(const StopRowMark&) const = default;
};

// What change detection keeps for the life of the process.
struct ChangeMemory {
  bool baseline_taken = false;
  // Each counter's baseline, absent until the clock first reports the counter.
  std::optional<uint64_t> last_notification_seq;
  std::optional<uint64_t> last_voice_clip_seq;
  std::optional<uint64_t> last_voice_decision_seq;
  std::string last_confirm_key;
  std::map<std::string, StopRowMark> stop_rows_seen;
  std::optional<uint64_t> partner_clip_handled;  // also cleared by every offline tick
};

struct ClockChangeMarks {
  std::optional<ClockAnnouncement> pending_announcement;
  std::vector<GlintSession> new_stop_rows;  // in table order
  std::optional<uint64_t> new_voice_clip;
  std::optional<uint64_t> partner_clip;
  bool send_decision = false;
};

// The row the clock shows: the first whose slot is the active index, else the first row.
const GlintSession* focused_session_row(const std::vector<GlintSession>& sessions, uint64_t active_index);

// "{session_id}:{event}:{updated_at_s}:{summary}" for a row asking for a confirmation; empty
// otherwise.
std::string confirmation_key(const GlintSession* row);

// Compares the connected tick's snapshot with `memory`, updates it, and answers the marks.
// `parley_clock` says the clock runs the parley-clock edition, whose stops arrive as hook events.
// A clock that restarts starts its counters again: a counter the clock reports below the
// remembered value becomes the new baseline, as on the first connected tick, so that what the
// restarted clock reports next is not ignored until the old value is passed. A counter the
// snapshot lacks (see `CounterReports`) changes nothing.
ClockChangeMarks detect_clock_changes(ChangeMemory& memory, const GlintState& s, bool parley_clock);

}  // namespace kh
