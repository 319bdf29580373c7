/*
 * Turns a tick's clock changes and hook events into announcements, then plays each one either at
 * once inside the tick or through the queue. It can also emit a rich-card event for each
 * announcement.
 */
#include "copilot/announcements.h"

#include <iostream>

#include "state/app_state.h"
#include "copilot/announcement_queue.h"
#include "core/text.h"
#include "device_config/device_config_store.h"

namespace kh {

namespace {

// Case-insensitive: "Critical" and "CRITICAL" both match.
bool is_critical(const std::string& risk_level) { return ascii_lower(risk_level) == "critical"; }

}  // namespace

// Order: the pending announcement, then new stop rows in reverse of their stored order, then
// events in the order given.
std::vector<ClockAnnouncement> tick_announcements(const ClockChangeMarks& marks, const std::vector<HookTaskEvent>& events) {
  std::vector<ClockAnnouncement> list;
  if (marks.pending_announcement) list.push_back(*marks.pending_announcement);
  for (auto row = marks.new_stop_rows.rbegin(); row != marks.new_stop_rows.rend(); ++row) {
    ClockAnnouncement a;
    a.agent = row->agent;
    a.repo = row->repo;
    a.risk_level = row->risk_level;
    // Detail is preferred unless it is blank, and the result is trimmed: detail "  " with summary
    // " Done " gives "Done".
    a.text = trim(trim(row->detail).empty() ? row->summary : row->detail);
    a.scene = is_critical(row->risk_level) ? AnnouncementScene::notify : AnnouncementScene::done;
    list.push_back(std::move(a));
  }
  for (const auto& event : events) {
    AnnouncementScene scene;
    // Only PermissionRequest, Notification and Stop announce; a critical Stop is raised to notify,
    // and other events are skipped.
    if (event.event == "PermissionRequest")
      scene = AnnouncementScene::confirm;
    else if (event.event == "Notification")
      scene = AnnouncementScene::notify;
    else if (event.event == "Stop")
      scene = is_critical(event.risk_level) ? AnnouncementScene::notify : AnnouncementScene::done;
    else
      continue;
    ClockAnnouncement a;
    a.agent = event.agent;
    a.repo = event.repo;
    a.risk_level = event.risk_level;
    // Unlike stop rows, event text is not trimmed.
    a.text = trim(event.detail).empty() ? event.summary : event.detail;
    a.scene = scene;
    list.push_back(std::move(a));
  }
  return list;
}

void announce_clock_events(AppState& state, const DesktopSettings& settings, const ClockChangeMarks& marks,
                           const std::vector<HookTaskEvent>& events, bool speak_confirm_summary) {
  for (const ClockAnnouncement& a : tick_announcements(marks, events)) {
    AnnouncementPlayback playback;
    playback.agent = a.agent;
    playback.text = a.text;
    playback.risk_level = a.risk_level;
    playback.scene = static_cast<int>(a.scene);
    // Set only for the confirm scene, when the caller asks for it and the confirm mode is not
    // "smart".
    playback.summary_spoken_by_digest = a.scene == AnnouncementScene::confirm && speak_confirm_summary &&
                                        device_config_snapshot(state).audio.on_confirm_mode != "smart";
    std::optional<nlohmann::ordered_json> card;
    // A card is built for each announcement only when auto_rich_card_on_reply is set.
    if (settings.auto_rich_card_on_reply)
      card = nlohmann::ordered_json{{"agent", a.agent}, {"repo", a.repo}, {"summary", a.text}, {"risk_level", a.risk_level}};

    // Once the queue exists every announcement goes through it, so they never overlap.
    const auto audio = device_config_snapshot(state).audio;
    // Plays inside the tick only while no queue exists, streaming TTS is off and no scene mode is
    // "smart". Once any of these sends an announcement to the queue, the queue exists and every
    // later one follows it.
    const bool in_tick = !announcement_queue_exists(state) && !audio.stream_tts && audio.on_done_mode != "smart" &&
                         audio.on_confirm_mode != "smart" && audio.on_notify_mode != "smart";
    if (in_tick)
      play_announcement_now(state, playback);
    else if (!queue_announcement(state, playback))
      std::cerr << "[Kalvory TTS] automatic playback queue closed\n";
    // The card is emitted after playing or queueing, and the emit result is ignored.
    if (card) (void)state.emit("glint://rich-card-trigger", *card);
  }
}

}  // namespace kh
