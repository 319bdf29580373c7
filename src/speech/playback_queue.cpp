#include "speech/playback_queue.h"

#include "core/clock_identity.h"

namespace kh {

bool partner_dialogue_blocks(const std::string& partner_mode, const std::string& state) {
  return partner_mode == "interactive" && (state == "WAITING" || state == "REPLYING" || state == "LISTENING");
}

bool try_clock_for_scene(AnnouncementScene scene, ScenePlanMode mode, bool connected, const std::string& fw_version) {
  if (scene != AnnouncementScene::done) return true;
  if (mode == ScenePlanMode::content || mode == ScenePlanMode::smart) return true;
  return !connected || !firmware_at_least(fw_version, 2, 4, 1);
}

TtsPlaybackQueue::TtsPlaybackQueue(Player player) : player_(std::move(player)), consumer_([this] { consume(); }) {}

TtsPlaybackQueue::~TtsPlaybackQueue() {
  close();
  if (consumer_.joinable()) consumer_.join();
}

bool TtsPlaybackQueue::send(TtsPlaybackItem item) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return closed_ || items_.size() < kCapacity; });
  if (closed_) return false;
  items_.push_back(std::move(item));
  changed_.notify_all();
  return true;
}

void TtsPlaybackQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

void TtsPlaybackQueue::consume() {
  while (true) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return closed_ || !items_.empty(); });
    if (items_.empty()) return;  // closed and drained
    TtsPlaybackItem item = std::move(items_.front());
    items_.pop_front();
    changed_.notify_all();
    lock.unlock();
    // One scene at a time; a failing scene costs only itself.
    try {
      VoiceTimingScope scope(item.timing);
      player_(item);
    } catch (...) {
    }
  }
}

}  // namespace kh
