#pragma once
// Where the tick's announcements play: the player of the audio scenes, called in the tick itself,
// or the automatic queue (8 waiting at most) that plays them one after another on its own thread.
#include <functional>
#include <string>

namespace kh {

struct AppState;
struct TtsPlaybackItem;

struct AnnouncementPlayback {
  std::string agent;
  std::string text;
  std::string risk_level;
  int scene = 0;  // 0 done, 1 confirm, 2 notify
  bool summary_spoken_by_digest = false;
};

// Plays one announcement (its scene on the clock or the desktop) and returns when it is done;
// `queued` tells whether it comes from the queue or from the tick itself. Installed at start-up
// (the audio scenes' player); until then announcements are decided and queued silently.
using AnnouncementPlayer = std::function<void(AppState&, const TtsPlaybackItem&, bool queued)>;
void set_announcement_player(AnnouncementPlayer player);

bool announcement_queue_exists(AppState& state);
void play_announcement_now(AppState& state, const AnnouncementPlayback& playback);
// Makes the queue on first use; waits while it is full. False when the queue is closed.
bool queue_announcement(AppState& state, const AnnouncementPlayback& playback);

}  // namespace kh
