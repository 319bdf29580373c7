/*
 * Holds one process-wide announcement player behind a mutex and lazily creates, per state, a
 * playback queue whose thread calls that same player. Direct play and queued play both turn an
 * AnnouncementPlayback into a TtsPlaybackItem first.
 */
#include "copilot/announcement_queue.h"

#include <mutex>

#include "state/app_state.h"
#include "copilot/assistant_feed.h"
#include "speech/playback_queue.h"

namespace kh {

namespace {

// Guards g_player, which stays empty until set_announcement_player is called.
std::mutex g_player_mutex;
AnnouncementPlayer g_player;

// Returns a copy, so the player runs without the lock held and can be replaced while one
// announcement plays.
AnnouncementPlayer current_player() {
  std::lock_guard lock(g_player_mutex);
  return g_player;
}

TtsPlaybackItem item_for(const AnnouncementPlayback& playback) {
  TtsPlaybackItem item;
  item.agent = playback.agent;
  item.summary = playback.text;
  item.risk_level = playback.risk_level;
  // The int scene is cast straight to the enum (0 done, 1 confirm, 2 notify).
  item.scene = static_cast<AnnouncementScene>(playback.scene);
  item.summary_spoken_by_digest = playback.summary_spoken_by_digest;
  return item;
}

void play(AppState& state, const TtsPlaybackItem& item, bool queued) {
  // With no player installed the item is dropped silently.
  if (auto player = current_player()) player(state, item, queued);
}

}  // namespace

void set_announcement_player(AnnouncementPlayer player) {
  std::lock_guard lock(g_player_mutex);
  g_player = std::move(player);
}

bool announcement_queue_exists(AppState& state) {
  auto queue = assistant_state(state).tts_queue.read();
  // True only once queue_announcement has created a queue; until then the slot holds null.
  return queue && *queue;
}

void play_announcement_now(AppState& state, const AnnouncementPlayback& playback) {
  play(state, item_for(playback), false);
}

bool queue_announcement(AppState& state, const AnnouncementPlayback& playback) {
  std::shared_ptr<TtsPlaybackQueue> queue;
  // Creation and copy happen in one write, so the queue is made once and stays in the slot for
  // later calls.
  assistant_state(state).tts_queue.write([&](std::shared_ptr<TtsPlaybackQueue>& slot) {
    if (!slot) {
      // The queue's thread holds the state only weakly: an item that outlives the state is dropped.
      std::weak_ptr<AppState> weak = state.weak_from_this();
      slot = std::make_shared<TtsPlaybackQueue>([weak](const TtsPlaybackItem& item) {
        if (auto held = weak.lock()) play(*held, item, true);
      });
    }
    queue = slot;
  });
  // send runs after the write callback returns, so waiting on a full queue happens outside it.
  return queue && queue->send(item_for(playback));
}

}  // namespace kh
