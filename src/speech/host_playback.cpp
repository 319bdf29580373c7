#include "speech/host_playback.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "audio/toolkit.h"
#include "core/paths.h"
#include "platform/audio_out.h"
#include "speech/temp_files.h"
#include "core/guarded.h"

namespace kh {

namespace {

struct HostPlaybackSlot {
  std::atomic<std::uint64_t> generation{0};  // advanced only with the mutex held
  std::mutex mutex;
  std::shared_ptr<std::atomic<bool>> active_stop;  // the registered play's stop flag
};

// Never destroyed: detached play threads may still reach it while the process exits.
HostPlaybackSlot& playback_slot() {
  static auto* slot = new HostPlaybackSlot;
  return *slot;
}

// A decoded clip with its output already open: what a play thread needs.
struct ReadyPlay {
  platform::AudioOutputHandle output;
  std::vector<std::int16_t> samples;
};

// Nothing when there is nothing to play (gain 0, no samples) or `stop` came while the output
// was connecting.
Result<std::optional<ReadyPlay>> prepare_play(const std::string& bytes, const std::optional<std::string>& hint,
                                              float gain, const std::atomic<bool>& stop) {
  auto clip = decode_compressed_audio(bytes, hint);
  if (!clip) return Error{clip.error()};
  if (!(gain > 0.0f) || clip->samples.empty()) return std::optional<ReadyPlay>();
  // The rate floor of the output: a clip declared slower plays faster.
  auto output = platform::open_audio_output(std::max<std::uint32_t>(clip->sample_rate, 8000), stop);
  if (!output) return Error{output.error()};
  if (!*output) return std::optional<ReadyPlay>();
  return std::optional<ReadyPlay>(ReadyPlay{std::move(*output), apply_gain(clip->samples, gain)});
}

// The stop flag of a stoppable play, registered for stop_host_playback from before its output
// connects until the play ends. A queue's play registers for the queue's generation, in one step
// with a look at it: a stop that came before sets the flag at once, any later one finds the flag.
// A play whose queue is out of date leaves the registration alone: it belongs to the newer queue's
// play, which a later stop must still reach.
class RegisteredStop {
 public:
  explicit RegisteredStop(std::optional<std::uint64_t> generation = std::nullopt) {
    HostPlaybackSlot& slot = playback_slot();
    std::lock_guard lock(slot.mutex);
    if (generation && slot.generation.load() != *generation) {
      flag_->store(true);
      return;
    }
    slot.active_stop = flag_;
  }
  ~RegisteredStop() {
    std::lock_guard lock(playback_slot().mutex);
    if (playback_slot().active_stop == flag_) playback_slot().active_stop.reset();
  }
  RegisteredStop(const RegisteredStop&) = delete;
  RegisteredStop& operator=(const RegisteredStop&) = delete;
  const std::atomic<bool>& flag() const { return *flag_; }
  bool stopped() const { return flag_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_ = std::make_shared<std::atomic<bool>>(false);
};

// What plays that nothing can stop look at.
const std::atomic<bool> kNeverStopped{false};

// Prepares and plays on the caller's thread until the end or `stop`.
Status play_until(const std::string& bytes, const std::optional<std::string>& hint, float gain,
                  const std::atomic<bool>& stop) {
  auto ready = prepare_play(bytes, hint, gain, stop);
  if (!ready) return Error{ready.error()};
  if (!*ready) return {};
  return platform::play_samples(*(*ready)->output, (*ready)->samples, stop);
}

// Advances the generation and stops the registered play, in one step: the new generation.
std::uint64_t advance_and_stop() {
  HostPlaybackSlot& slot = playback_slot();
  std::lock_guard lock(slot.mutex);
  const std::uint64_t generation = slot.generation.fetch_add(1) + 1;
  if (slot.active_stop) slot.active_stop->store(true);
  return generation;
}

// Prepares on the caller's thread, plays on a detached one.
Status start_play(const std::string& bytes, const std::optional<std::string>& hint, float gain) {
  auto ready = prepare_play(bytes, hint, gain, kNeverStopped);
  if (!ready) return Error{ready.error()};
  if (!*ready) return {};
  std::thread([play = std::move(**ready)]() mutable {
    run_guarded("host playback", [&] { (void)platform::play_samples(*play.output, play.samples, kNeverStopped); });
  }).detach();
  return {};
}

}  // namespace

std::vector<std::int16_t> apply_gain(const std::vector<std::int16_t>& samples, float gain) {
  const float g = std::min(gain, 1.0f);
  std::vector<std::int16_t> out;
  out.reserve(samples.size());
  for (std::int16_t s : samples) {
    const float v = std::round(static_cast<float>(s) * g);  // std::round: half away from zero
    out.push_back(static_cast<std::int16_t>(std::clamp(v, -32768.0f, 32767.0f)));
  }
  return out;
}

Status play_pcm_on_host(const std::string& bytes, const std::optional<std::string>& hint, float gain, bool stoppable) {
  if (!stoppable) return play_until(bytes, hint, gain, kNeverStopped);
  const RegisteredStop registered;
  return play_until(bytes, hint, gain, registered.flag());
}

namespace {

// The queue threads still running; never destroyed, like the slot.
struct QueueThreads {
  std::mutex mutex;
  std::condition_variable idle;
  int running = 0;
};

QueueThreads& queue_threads() {
  static auto* threads = new QueueThreads;
  return *threads;
}

}  // namespace

void play_clip_queue_on_host(std::vector<QueuedClip> clips, float gain) {
  // The queue's generation is the one its own stop made: a stop after that ends it.
  const std::uint64_t generation = advance_and_stop();
  {
    std::lock_guard lock(queue_threads().mutex);
    ++queue_threads().running;
  }
  std::thread([clips = std::move(clips), generation, gain] {
    for (const auto& clip : clips) {
      bool stopped = false;
      // A clip that fails is skipped; the next one follows.
      run_guarded("host playback queue", [&] {
        const RegisteredStop registered(generation);
        if (!registered.stopped()) (void)play_until(clip.bytes, clip.hint, gain, registered.flag());
        // A clip stopped while it played ends the queue too: the stop was for all of it.
        stopped = registered.stopped();
      });
      if (stopped) break;
    }
    QueueThreads& threads = queue_threads();
    std::lock_guard lock(threads.mutex);
    if (--threads.running == 0) threads.idle.notify_all();
  }).detach();
}

int running_host_playback_queues() {
  QueueThreads& threads = queue_threads();
  std::lock_guard lock(threads.mutex);
  return threads.running;
}

bool wait_for_host_playback_idle(std::chrono::milliseconds limit) {
  QueueThreads& threads = queue_threads();
  std::unique_lock lock(threads.mutex);
  return threads.idle.wait_for(lock, limit, [&] { return threads.running == 0; });
}

void stop_host_playback() { (void)advance_and_stop(); }

std::uint64_t host_playback_generation() { return playback_slot().generation.load(); }

Status play_wav_bytes_on_host(const std::string& wav, std::uint8_t volume) {
  if (wav.size() <= 43) return fail("WAV payload too short");
  if (volume == 0) return {};
  auto path = temp_file_path("klvy_play", "wav");
  if (!path) return fail("Failed staging WAV preview: " + path.error());
  if (auto written = write_file_atomic(*path, wav, true); !written)
    return fail("Failed staging WAV preview: " + written.error());
  return play_staged_audio_file(*path, volume);
}

Status play_staged_audio_file(const std::filesystem::path& path, std::uint8_t volume) {
  std::error_code ec;
  if (volume == 0) {
    std::filesystem::remove(path, ec);
    return {};
  }
  auto bytes = read_file(path);
  std::filesystem::remove(path, ec);
  if (!bytes) return fail("Failed reading staged audio file: " + bytes.error());
  std::string hint = path.extension().string();
  hint = hint.empty() ? "wav" : hint.substr(1);
  return start_play(*bytes, hint, static_cast<float>(std::min<int>(volume, 100)) / 100.0f);
}

Status play_audio_file_on_host(const std::filesystem::path& path, int volume) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) || ec) return fail("Recording file missing: " + path.string());
  if (volume <= 0) return {};
  auto bytes = read_file(path);
  if (!bytes) return fail("Failed reading WAV file " + path.string() + ": " + bytes.error());
  return start_play(*bytes, std::string("wav"), static_cast<float>(volume) / 100.0f);
}

}  // namespace kh
