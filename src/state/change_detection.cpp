/*
 * Reduces each snapshot to marks by comparing it with ChangeMemory: stop rows per session,
 * confirmations by a key string, and counters by baselines that report only a rise; it rewrites
 * that memory on each call, so snapshots must arrive in tick order.
 */
#include "state/change_detection.h"

#include "core/text.h"

namespace kh {

const GlintSession* focused_session_row(const std::vector<GlintSession>& sessions, uint64_t active_index) {
  for (const GlintSession& row : sessions)
    if (row.slot == active_index) return &row;
  // An empty table gives null, which confirmation_key turns into an empty key.
  return sessions.empty() ? nullptr : &sessions.front();
}

namespace {

bool is_confirmation_event(std::string_view event) {
  return event == "ConfirmRequest" || event == "PermissionRequest";
}

}  // namespace

std::string confirmation_key(const GlintSession* row) {
  if (!row || !is_confirmation_event(row->event)) return {};
  // A change in updated time or summary gives a new key, so a repeated request still counts as
  // new.
  return row->session_id + ":" + row->event + ":" + std::to_string(row->updated_at_s) + ":" + row->summary;
}

namespace {

bool is_send_decision(std::string_view decision) { return ascii_lower(decision) == "send"; }

// The baseline rule for the clip counter: a clip the clock holds ready counts as new.
uint64_t clip_baseline(uint64_t voice_clip_seq, std::string_view voice_state) {
  // E.g. seq 5 in CLIP_READY gives baseline 4, so clip 5 is reported; seq 0 stays 0 rather than
  // wrap.
  return voice_state == "CLIP_READY" && voice_clip_seq != 0 ? voice_clip_seq - 1 : voice_clip_seq;
}

// True when a reported counter rose past its baseline (which then follows it). The first report
// and a report below the baseline only set the baseline.
bool counter_rose(std::optional<uint64_t>& last, bool reported, uint64_t value) {
  if (!reported) return false;
  // E.g. last 7, value 9: rose, last 9; then value 2: no rise, last 2; then 3 rises.
  const bool rose = last && value > *last;
  last = value;
  return rose;
}

ClockAnnouncement announcement_from(const GlintSession& row, std::string text, AnnouncementScene scene) {
  ClockAnnouncement a;
  a.agent = row.agent;
  a.repo = row.repo;
  a.risk_level = row.risk_level;
  a.text = std::move(text);
  a.scene = scene;
  return a;
}

}  // namespace

ClockChangeMarks detect_clock_changes(ChangeMemory& memory, const GlintState& s, bool parley_clock) {
  ClockChangeMarks marks;

  const GlintSession* focused = focused_session_row(s.sessions, s.active_index);
  const std::string key = confirmation_key(focused);
  const bool focused_confirm = focused && is_confirmation_event(focused->event);
  const CounterReports& reported = s.counters_reported;

  if (!parley_clock) {
    std::map<std::string, StopRowMark> seen;
    for (const GlintSession& row : s.sessions) {
      if (row.event != "Stop") continue;
      StopRowMark mark{row.updated_at_s, row.content_seq, row.summary};
      // Before the first baseline, stop rows are only recorded, so stops present at connection are
      // not announced.
      if (memory.baseline_taken) {
        auto it = memory.stop_rows_seen.find(row.session_id);
        if (it == memory.stop_rows_seen.end() || !(it->second == mark)) marks.new_stop_rows.push_back(row);
      }
      seen[row.session_id] = std::move(mark);
    }
    // Replacing the map forgets sessions whose Stop rows vanished, so a reappearance counts as
    // new.
    memory.stop_rows_seen = std::move(seen);
  }

  const bool first_tick = !memory.baseline_taken;
  memory.baseline_taken = true;
  // The first tick adopts the focused confirmation as seen rather than announcing it.
  if (first_tick) memory.last_confirm_key = key;

  if (counter_rose(memory.last_notification_seq, reported.notification_seq, s.notification_seq)) {
    // The notification covers the focused confirmation, so later ticks do not announce its key
    // again.
    if (!key.empty()) memory.last_confirm_key = key;
    std::string text = trim(s.notification_msg);
    if (!text.empty()) {
      GlintSession speaker;
      speaker.agent = "TaskLamp";
      speaker.repo = "workspace";
      speaker.risk_level = "LOW";
      // Without a focused row a fixed TaskLamp speaker stands in.
      marks.pending_announcement =
          announcement_from(focused ? *focused : speaker, std::move(text),
                            focused_confirm || s.confirm_pending ? AnnouncementScene::confirm : AnnouncementScene::notify);
    }
  } else if (!first_tick && !parley_clock && !key.empty() && key != memory.last_confirm_key) {
    memory.last_confirm_key = key;
    // An empty text announces nothing, but its key is already marked seen.
    std::string text = trim(focused->detail);
    if (text.empty()) text = trim(focused->summary);
    if (!text.empty()) marks.pending_announcement = announcement_from(*focused, std::move(text), AnnouncementScene::confirm);
  }

  // counter_rose runs before the decision check, so the baseline follows every decision.
  if (counter_rose(memory.last_voice_decision_seq, reported.voice_decision_seq, s.voice_decision_seq) &&
      is_send_decision(s.voice_decision))
    marks.send_decision = true;

  if (s.partner_dialogue) {
    // Tracking the counter here keeps dialogue clips from being reported as new clips after the
    // dialogue ends.
    if (reported.voice_clip_seq) memory.last_voice_clip_seq = s.voice_clip_seq;
    if (s.partner_dialogue_state == "WAITING" && s.voice_clip_seq != 0 &&
        memory.partner_clip_handled != s.voice_clip_seq) {
      memory.partner_clip_handled = s.voice_clip_seq;
      marks.partner_clip = s.voice_clip_seq;
    }
  } else if (reported.voice_clip_seq) {
    auto& last = memory.last_voice_clip_seq;
    // E.g. baseline 8, restarted clock reporting 3 in CLIP_READY: baseline 2, so clip 3 is
    // reported at once.
    if (!last || s.voice_clip_seq < *last) last = clip_baseline(s.voice_clip_seq, s.voice_state);
    if (s.voice_clip_seq > *last) {
      last = s.voice_clip_seq;
      marks.new_voice_clip = s.voice_clip_seq;
    }
  }
  // LISTENING clears the handled clip, so the next WAITING may answer the same sequence number
  // again.
  if (s.partner_dialogue_state == "LISTENING") memory.partner_clip_handled.reset();
  return marks;
}

}  // namespace kh
