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

#include "core/text.h"

namespace kh {

// The announcement scenes, numbered as they pass between the tick and the audio scenes.
enum class AnnouncementScene { done = 0, confirm = 1, notify = 2 };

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
  uint64_t last_notification_seq = 0;
  uint64_t last_voice_clip_seq = 0;
  uint64_t last_voice_decision_seq = 0;
  std::string last_confirm_key;
  std::map<std::string, StopRowMark> stop_rows_seen;
  std::optional<uint64_t> partner_clip_handled;  // also cleared by every offline tick
};

template <class Row>
struct ClockChangeMarks {
  std::optional<ClockAnnouncement> pending_announcement;
  std::vector<Row> new_stop_rows;
  std::optional<uint64_t> new_voice_clip;
  std::optional<uint64_t> partner_clip;
  bool send_decision = false;
};

// The row the clock shows: the first whose slot is the active index, else the first row.
template <class Row>
const Row* focused_session_row(const std::vector<Row>& sessions, uint64_t active_index) {
  for (const Row& row : sessions)
    if (row.slot == active_index) return &row;
  return sessions.empty() ? nullptr : &sessions.front();
}

inline bool is_confirmation_event(std::string_view event) {
  return event == "ConfirmRequest" || event == "PermissionRequest";
}

// "{session_id}:{event}:{updated_at_s}:{summary}" for a row asking for a confirmation; empty
// otherwise.
template <class Row>
std::string confirmation_key(const Row* row) {
  if (!row || !is_confirmation_event(row->event)) return {};
  return row->session_id + ":" + row->event + ":" + std::to_string(row->updated_at_s) + ":" + row->summary;
}

inline bool is_send_decision(std::string_view decision) { return ascii_lower(decision) == "send"; }

// A clock that restarts starts its counters again. Seeing a counter below the remembered value,
// the counter's new value becomes the baseline, as on the first connected tick, so that what the
// restarted clock reports next is not ignored until the old value is passed.
inline void rebase_voice_clip_seq(ChangeMemory& memory, uint64_t voice_clip_seq, std::string_view voice_state) {
  memory.last_voice_clip_seq =
      voice_state == "CLIP_READY" && voice_clip_seq != 0 ? voice_clip_seq - 1 : voice_clip_seq;
}

// Compares the connected tick's snapshot with `memory`, updates it, and answers the marks.
// `parley_clock` says the clock runs the parley-clock edition, whose stops arrive as hook events.
template <class Snapshot>
auto detect_clock_changes(ChangeMemory& memory, const Snapshot& s, bool parley_clock)
    -> ClockChangeMarks<typename decltype(s.sessions)::value_type> {
  using Row = typename decltype(s.sessions)::value_type;
  ClockChangeMarks<Row> marks;

  const Row* focused = focused_session_row(s.sessions, s.active_index);
  const std::string key = confirmation_key(focused);
  const bool focused_confirm = focused && is_confirmation_event(focused->event);

  if (!parley_clock) {
    std::map<std::string, StopRowMark> seen;
    for (const Row& row : s.sessions) {
      if (row.event != "Stop") continue;
      StopRowMark mark{row.updated_at_s, row.content_seq, row.summary};
      if (memory.baseline_taken) {
        auto it = memory.stop_rows_seen.find(row.session_id);
        if (it == memory.stop_rows_seen.end() || !(it->second == mark)) marks.new_stop_rows.push_back(row);
      }
      seen[row.session_id] = std::move(mark);
    }
    memory.stop_rows_seen = std::move(seen);
  }

  if (!memory.baseline_taken) {
    memory.baseline_taken = true;
    memory.last_notification_seq = s.notification_seq;
    memory.last_voice_decision_seq = s.voice_decision_seq;
    memory.last_confirm_key = key;
    rebase_voice_clip_seq(memory, s.voice_clip_seq, s.voice_state);
  } else {
    if (s.notification_seq > memory.last_notification_seq) {
      memory.last_notification_seq = s.notification_seq;
      if (!key.empty()) memory.last_confirm_key = key;
      std::string text = trim(s.notification_msg);
      if (!text.empty()) {
        ClockAnnouncement a;
        a.agent = focused ? focused->agent : "TaskLamp";
        a.repo = focused ? focused->repo : "workspace";
        a.risk_level = focused ? focused->risk_level : "LOW";
        a.text = std::move(text);
        a.scene = focused_confirm || s.confirm_pending ? AnnouncementScene::confirm : AnnouncementScene::notify;
        marks.pending_announcement = std::move(a);
      }
    } else {
      if (s.notification_seq < memory.last_notification_seq) memory.last_notification_seq = s.notification_seq;
      if (!parley_clock && !key.empty() && key != memory.last_confirm_key) {
        memory.last_confirm_key = key;
        std::string text = trim(focused->detail);
        if (text.empty()) text = trim(focused->summary);
        if (!text.empty()) {
          ClockAnnouncement a;
          a.agent = focused->agent;
          a.repo = focused->repo;
          a.risk_level = focused->risk_level;
          a.text = std::move(text);
          a.scene = AnnouncementScene::confirm;
          marks.pending_announcement = std::move(a);
        }
      }
    }
    if (s.voice_decision_seq > memory.last_voice_decision_seq) {
      memory.last_voice_decision_seq = s.voice_decision_seq;
      if (is_send_decision(s.voice_decision)) marks.send_decision = true;
    } else if (s.voice_decision_seq < memory.last_voice_decision_seq) {
      memory.last_voice_decision_seq = s.voice_decision_seq;
    }
  }

  if (s.partner_dialogue) {
    memory.last_voice_clip_seq = s.voice_clip_seq;
    if (s.partner_dialogue_state == "WAITING" && s.voice_clip_seq != 0 &&
        memory.partner_clip_handled != s.voice_clip_seq) {
      memory.partner_clip_handled = s.voice_clip_seq;
      marks.partner_clip = s.voice_clip_seq;
    }
  } else if (s.voice_clip_seq > memory.last_voice_clip_seq) {
    memory.last_voice_clip_seq = s.voice_clip_seq;
    marks.new_voice_clip = s.voice_clip_seq;
  } else if (s.voice_clip_seq < memory.last_voice_clip_seq) {
    rebase_voice_clip_seq(memory, s.voice_clip_seq, s.voice_state);
    if (s.voice_clip_seq > memory.last_voice_clip_seq) {
      memory.last_voice_clip_seq = s.voice_clip_seq;
      marks.new_voice_clip = s.voice_clip_seq;
    }
  }
  if (s.partner_dialogue_state == "LISTENING") memory.partner_clip_handled.reset();
  return marks;
}

}  // namespace kh
