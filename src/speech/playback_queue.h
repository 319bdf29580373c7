#pragma once
// The automatic announcement queue: a bounded channel of 8 items read by one consumer thread, so
// announcements play one after another. Senders wait for room when it is full. The scene player
// is handed in by the owner (the clock voice work plays the audio scenes).
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "state/announcement_scene.h"
#include "speech/voice_timing.h"

namespace kh {

struct TtsPlaybackItem {
  std::string agent;
  std::string summary;
  std::string risk_level;
  std::optional<VoiceTimingContext> timing;
  bool chime_only = false;
  // The copilot's digest already speaks this confirmation's summary.
  bool summary_spoken_by_digest = false;
  AnnouncementScene scene = AnnouncementScene::done;
};

// An interactive partner dialogue in progress mutes announcements.
bool partner_dialogue_blocks(const std::string& partner_mode, const std::string& dialogue_state);

// Whether the scene is tried on the clock: always for confirm and notify; for done when it speaks
// content, or the clock is offline, or its firmware predates the built-in completion phrases.
bool try_clock_for_scene(AnnouncementScene scene, ScenePlanMode mode, bool connected, const std::string& fw_version);

class TtsPlaybackQueue {
 public:
  static constexpr std::size_t kCapacity = 8;
  using Player = std::function<void(const TtsPlaybackItem&)>;

  explicit TtsPlaybackQueue(Player player);
  // Closes and lets the consumer play what waits; joins it unless called from the consumer itself
  // (its player may hold the queue's last owner), which then ends on its own.
  ~TtsPlaybackQueue();
  TtsPlaybackQueue(const TtsPlaybackQueue&) = delete;
  TtsPlaybackQueue& operator=(const TtsPlaybackQueue&) = delete;

  // Waits for room; false once the queue is closed (the item is dropped).
  bool send(TtsPlaybackItem item);
  void close();

 private:
  // Shared by the queue and its consumer thread, so the thread may outlive the queue object.
  struct Channel {
    Player player;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<TtsPlaybackItem> items;
    bool closed = false;
  };
  static void consume(std::shared_ptr<Channel> channel);

  std::shared_ptr<Channel> channel_;
  std::thread consumer_;
};

}  // namespace kh
