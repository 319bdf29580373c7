/*
 * Decides when announcements are muted or tried on the clock, and runs the bounded playback
 * channel: send blocks while eight items wait, one consumer thread plays items in arrival order,
 * and close wakes both sides. The queue and its thread share the channel through a shared pointer,
 * so the consumer can keep draining after the queue object is gone.
 */
#include "speech/playback_queue.h"

#include "core/clock_identity.h"

namespace kh {

bool partner_dialogue_blocks(const std::string& partner_mode, const std::string& state) {
  return partner_mode == "interactive" && (state == "WAITING" || state == "REPLYING" || state == "LISTENING");
}

bool try_clock_for_scene(AnnouncementScene scene, ScenePlanMode mode, bool connected, const std::string& fw_version) {
  if (scene != AnnouncementScene::done) return true;
  if (mode == ScenePlanMode::content || mode == ScenePlanMode::smart) return true;
  // Reached only for done in a mode that does not speak content: the clock is tried when it is
  // offline or its firmware is below 2.4.1, and skipped when it is connected at 2.4.1 or later.
  return !connected || !firmware_at_least(fw_version, 2, 4, 1);
}

TtsPlaybackQueue::TtsPlaybackQueue(Player player)
    : channel_(std::make_shared<Channel>()) {
  channel_->player = std::move(player);
  consumer_ = std::thread(consume, channel_);
}

TtsPlaybackQueue::~TtsPlaybackQueue() {
  close();
  if (!consumer_.joinable()) return;
  if (consumer_.get_id() == std::this_thread::get_id())
    consumer_.detach();
  else
    consumer_.join();
}

bool TtsPlaybackQueue::send(TtsPlaybackItem item) {
  Channel& c = *channel_;
  std::unique_lock lock(c.mutex);
  c.changed.wait(lock, [&c] { return c.closed || c.items.size() < kCapacity; });
  if (c.closed) return false;
  c.items.push_back(std::move(item));
  c.changed.notify_all();
  return true;
}

void TtsPlaybackQueue::close() {
  std::lock_guard lock(channel_->mutex);
  channel_->closed = true;
  channel_->changed.notify_all();
}

void TtsPlaybackQueue::consume(std::shared_ptr<Channel> channel) {
  Channel& c = *channel;
  while (true) {
    std::unique_lock lock(c.mutex);
    c.changed.wait(lock, [&c] { return c.closed || !c.items.empty(); });
    // The wait ends only on close or a new item, so an empty deque here means closed and drained;
    // items queued before close are still played.
    if (c.items.empty()) return;  // closed and drained
    TtsPlaybackItem item = std::move(c.items.front());
    c.items.pop_front();
    // Wakes senders blocked on a full queue, since one slot is now free.
    c.changed.notify_all();
    // The lock is released before playing, so senders can enqueue and close can run during a long
    // scene.
    lock.unlock();
    // One scene at a time; a failing scene costs only itself.
    try {
      VoiceTimingScope scope(item.timing);
      c.player(item);
    } catch (...) {
    }
  }
}

}  // namespace kh
