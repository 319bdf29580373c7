#include "platform/audio_out.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/rtclock.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>
#include <pulse/timeval.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "platform/shared_library.h"

namespace kh::platform {

namespace {

// PulseAudio is opened at the first playback, not at every start of the hub.
struct PulseFunctions {
  decltype(&::pa_threaded_mainloop_new) pa_threaded_mainloop_new = nullptr;
  decltype(&::pa_threaded_mainloop_free) pa_threaded_mainloop_free = nullptr;
  decltype(&::pa_threaded_mainloop_start) pa_threaded_mainloop_start = nullptr;
  decltype(&::pa_threaded_mainloop_stop) pa_threaded_mainloop_stop = nullptr;
  decltype(&::pa_threaded_mainloop_lock) pa_threaded_mainloop_lock = nullptr;
  decltype(&::pa_threaded_mainloop_unlock) pa_threaded_mainloop_unlock = nullptr;
  decltype(&::pa_threaded_mainloop_wait) pa_threaded_mainloop_wait = nullptr;
  decltype(&::pa_threaded_mainloop_signal) pa_threaded_mainloop_signal = nullptr;
  decltype(&::pa_threaded_mainloop_get_api) pa_threaded_mainloop_get_api = nullptr;
  decltype(&::pa_context_new) pa_context_new = nullptr;
  decltype(&::pa_context_unref) pa_context_unref = nullptr;
  decltype(&::pa_context_connect) pa_context_connect = nullptr;
  decltype(&::pa_context_disconnect) pa_context_disconnect = nullptr;
  decltype(&::pa_context_get_state) pa_context_get_state = nullptr;
  decltype(&::pa_context_errno) pa_context_errno = nullptr;
  decltype(&::pa_context_set_state_callback) pa_context_set_state_callback = nullptr;
  decltype(&::pa_context_rttime_new) pa_context_rttime_new = nullptr;
  decltype(&::pa_context_rttime_restart) pa_context_rttime_restart = nullptr;
  decltype(&::pa_rtclock_now) pa_rtclock_now = nullptr;
  decltype(&::pa_stream_new) pa_stream_new = nullptr;
  decltype(&::pa_stream_unref) pa_stream_unref = nullptr;
  decltype(&::pa_stream_connect_playback) pa_stream_connect_playback = nullptr;
  decltype(&::pa_stream_disconnect) pa_stream_disconnect = nullptr;
  decltype(&::pa_stream_get_state) pa_stream_get_state = nullptr;
  decltype(&::pa_stream_set_state_callback) pa_stream_set_state_callback = nullptr;
  decltype(&::pa_stream_set_write_callback) pa_stream_set_write_callback = nullptr;
  decltype(&::pa_stream_writable_size) pa_stream_writable_size = nullptr;
  decltype(&::pa_stream_write) pa_stream_write = nullptr;
  decltype(&::pa_stream_flush) pa_stream_flush = nullptr;
  decltype(&::pa_stream_get_latency) pa_stream_get_latency = nullptr;
  decltype(&::pa_operation_unref) pa_operation_unref = nullptr;
  decltype(&::pa_sample_spec_valid) pa_sample_spec_valid = nullptr;
  decltype(&::pa_strerror) pa_strerror = nullptr;
};

PulseFunctions pulse;

Status load_pulse() {
  static const Status loaded = []() -> Status {
    auto library = open_shared_library("libpulse.so.0");
    if (!library) return Error{library.error()};
    PulseFunctions found;
    void* lib = *library;
    for (auto status : {
             resolve_function(lib, "pa_threaded_mainloop_new", found.pa_threaded_mainloop_new),
             resolve_function(lib, "pa_threaded_mainloop_free", found.pa_threaded_mainloop_free),
             resolve_function(lib, "pa_threaded_mainloop_start", found.pa_threaded_mainloop_start),
             resolve_function(lib, "pa_threaded_mainloop_stop", found.pa_threaded_mainloop_stop),
             resolve_function(lib, "pa_threaded_mainloop_lock", found.pa_threaded_mainloop_lock),
             resolve_function(lib, "pa_threaded_mainloop_unlock", found.pa_threaded_mainloop_unlock),
             resolve_function(lib, "pa_threaded_mainloop_wait", found.pa_threaded_mainloop_wait),
             resolve_function(lib, "pa_threaded_mainloop_signal", found.pa_threaded_mainloop_signal),
             resolve_function(lib, "pa_threaded_mainloop_get_api", found.pa_threaded_mainloop_get_api),
             resolve_function(lib, "pa_context_new", found.pa_context_new),
             resolve_function(lib, "pa_context_unref", found.pa_context_unref),
             resolve_function(lib, "pa_context_connect", found.pa_context_connect),
             resolve_function(lib, "pa_context_disconnect", found.pa_context_disconnect),
             resolve_function(lib, "pa_context_get_state", found.pa_context_get_state),
             resolve_function(lib, "pa_context_errno", found.pa_context_errno),
             resolve_function(lib, "pa_context_set_state_callback", found.pa_context_set_state_callback),
             resolve_function(lib, "pa_context_rttime_new", found.pa_context_rttime_new),
             resolve_function(lib, "pa_context_rttime_restart", found.pa_context_rttime_restart),
             resolve_function(lib, "pa_rtclock_now", found.pa_rtclock_now),
             resolve_function(lib, "pa_stream_new", found.pa_stream_new),
             resolve_function(lib, "pa_stream_unref", found.pa_stream_unref),
             resolve_function(lib, "pa_stream_connect_playback", found.pa_stream_connect_playback),
             resolve_function(lib, "pa_stream_disconnect", found.pa_stream_disconnect),
             resolve_function(lib, "pa_stream_get_state", found.pa_stream_get_state),
             resolve_function(lib, "pa_stream_set_state_callback", found.pa_stream_set_state_callback),
             resolve_function(lib, "pa_stream_set_write_callback", found.pa_stream_set_write_callback),
             resolve_function(lib, "pa_stream_writable_size", found.pa_stream_writable_size),
             resolve_function(lib, "pa_stream_write", found.pa_stream_write),
             resolve_function(lib, "pa_stream_flush", found.pa_stream_flush),
             resolve_function(lib, "pa_stream_get_latency", found.pa_stream_get_latency),
             resolve_function(lib, "pa_operation_unref", found.pa_operation_unref),
             resolve_function(lib, "pa_sample_spec_valid", found.pa_sample_spec_valid),
             resolve_function(lib, "pa_strerror", found.pa_strerror),
         })
      if (!status) return status;
    pulse = found;
    return {};
  }();
  return loaded;
}

// Every event of the connection, the stream and the timer wakes the playing thread, which then
// looks at what changed.
void wake_player(void* mainloop) {
  pulse.pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(mainloop), 0);
}
void on_context_event(pa_context*, void* mainloop) {
  wake_player(mainloop);
}
void on_stream_event(pa_stream*, void* mainloop) {
  wake_player(mainloop);
}
void on_room(pa_stream*, std::size_t, void* mainloop) {
  wake_player(mainloop);
}
void on_timer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* mainloop) {
  wake_player(mainloop);
}

}  // namespace

// The connection runs on its own event thread; the playing thread only ever waits on it with a
// timer armed, so no state of the sink can hold it longer than one timer step.
struct AudioOutput {
  pa_threaded_mainloop* mainloop = nullptr;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  pa_time_event* timer = nullptr;
  std::uint32_t rate = 16000;
};

void AudioOutputDeleter::operator()(AudioOutput* output) const {
  if (output == nullptr) return;
  if (output->mainloop != nullptr) {
    pulse.pa_threaded_mainloop_lock(output->mainloop);
    if (output->timer != nullptr) pulse.pa_threaded_mainloop_get_api(output->mainloop)->time_free(output->timer);
    if (output->stream != nullptr) {
      pulse.pa_stream_set_state_callback(output->stream, nullptr, nullptr);
      pulse.pa_stream_set_write_callback(output->stream, nullptr, nullptr);
      pulse.pa_stream_disconnect(output->stream);
      pulse.pa_stream_unref(output->stream);
    }
    if (output->context != nullptr) {
      pulse.pa_context_set_state_callback(output->context, nullptr, nullptr);
      pulse.pa_context_disconnect(output->context);
      pulse.pa_context_unref(output->context);
    }
    pulse.pa_threaded_mainloop_unlock(output->mainloop);
    pulse.pa_threaded_mainloop_stop(output->mainloop);
    pulse.pa_threaded_mainloop_free(output->mainloop);
  }
  delete output;
}

namespace {

// The server holds about this much audio ahead of the speaker: what a stop cannot take back is
// at most this. Much less risks gaps when the writing thread is late on a busy machine.
constexpr std::chrono::milliseconds kServerBuffer{100};
// The start threshold: playback begins once this much is there.
constexpr std::chrono::milliseconds kPiece{20};
// The longest the playing thread waits before it looks at the stop flag again, and how long the
// server's latency may stay put before the wait for the last buffered audio ends (it has been
// played).
constexpr std::chrono::milliseconds kStopPoll{15};
constexpr std::chrono::milliseconds kStalled{150};

std::uint32_t bytes_of(std::chrono::milliseconds span, std::uint32_t rate) {
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(2, std::uint64_t{rate} * span.count() / 1000 * 2));
}

// Errors that mean there is no server to talk to, as opposed to a stream the server refused.
bool no_server(int error) {
  return error == PA_ERR_CONNECTIONREFUSED || error == PA_ERR_INVALIDSERVER || error == PA_ERR_CONNECTIONTERMINATED ||
         error == PA_ERR_TIMEOUT;
}

class MainloopLock {
 public:
  explicit MainloopLock(pa_threaded_mainloop* mainloop) : mainloop_(mainloop) {
    pulse.pa_threaded_mainloop_lock(mainloop_);
  }
  ~MainloopLock() { pulse.pa_threaded_mainloop_unlock(mainloop_); }
  MainloopLock(const MainloopLock&) = delete;
  MainloopLock& operator=(const MainloopLock&) = delete;

 private:
  pa_threaded_mainloop* mainloop_;
};

// With the lock held: waits for the next event of the connection or the stream, or `at_most`,
// whichever comes first. The wait releases the lock meanwhile.
void wait_at_most(AudioOutput& output, std::chrono::microseconds at_most) {
  const auto span = std::max<std::chrono::microseconds>(at_most, std::chrono::microseconds(1000));
  pulse.pa_context_rttime_restart(output.context, output.timer,
                                  pulse.pa_rtclock_now() + static_cast<pa_usec_t>(span.count()));
  pulse.pa_threaded_mainloop_wait(output.mainloop);
}

// The server's error once the connection or the stream has failed; 0 while both work.
int failure(const AudioOutput& output) {
  if (pulse.pa_context_get_state(output.context) == PA_CONTEXT_READY &&
      pulse.pa_stream_get_state(output.stream) == PA_STREAM_READY)
    return 0;
  const int error = pulse.pa_context_errno(output.context);
  return error != PA_OK ? error : PA_ERR_BADSTATE;
}

// The audio still to be heard, in microseconds; nothing while the server has sent no timing yet.
std::optional<pa_usec_t> latency(const AudioOutput& output) {
  pa_usec_t left = 0;
  int negative = 0;
  if (pulse.pa_stream_get_latency(output.stream, &left, &negative) < 0) return std::nullopt;
  return negative != 0 ? 0 : left;
}

// Drops what the server still holds. Not waited for: the stream is closed right after, and the
// server answers nothing while its sink stalls.
void flush(AudioOutput& output) {
  if (pa_operation* operation = pulse.pa_stream_flush(output.stream, nullptr, nullptr))
    pulse.pa_operation_unref(operation);
}

// What connect_stream answers when the stop flag came first (the server's errors are positive).
constexpr int kStoppedWhileConnecting = -1;

// With the lock held, the event thread running: waits until the connection and then the stream
// are ready, looking at the stop flag at every timer step (a server that hangs answers nothing
// until the client library gives up). 0, the server's error, or kStoppedWhileConnecting.
int connect_stream(AudioOutput& output, const pa_sample_spec& layout, const pa_buffer_attr& buffer,
                   const std::atomic<bool>& stop) {
  output.timer = pulse.pa_context_rttime_new(output.context, PA_USEC_INVALID, &on_timer, output.mainloop);
  if (output.timer == nullptr) return PA_ERR_INTERNAL;
  for (pa_context_state_t state; (state = pulse.pa_context_get_state(output.context)) != PA_CONTEXT_READY;) {
    if (!PA_CONTEXT_IS_GOOD(state)) return pulse.pa_context_errno(output.context);
    if (stop.load()) return kStoppedWhileConnecting;
    wait_at_most(output, kStopPoll);
  }
  output.stream = pulse.pa_stream_new(output.context, "playback", &layout, nullptr);
  if (output.stream == nullptr) return pulse.pa_context_errno(output.context);
  pulse.pa_stream_set_state_callback(output.stream, &on_stream_event, output.mainloop);
  pulse.pa_stream_set_write_callback(output.stream, &on_room, output.mainloop);
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_ADJUST_LATENCY |
                                                    PA_STREAM_AUTO_TIMING_UPDATE);
  if (pulse.pa_stream_connect_playback(output.stream, nullptr, &buffer, flags, nullptr, nullptr) < 0)
    return pulse.pa_context_errno(output.context);
  for (pa_stream_state_t state; (state = pulse.pa_stream_get_state(output.stream)) != PA_STREAM_READY;) {
    if (!PA_STREAM_IS_GOOD(state)) return pulse.pa_context_errno(output.context);
    if (stop.load()) return kStoppedWhileConnecting;
    wait_at_most(output, kStopPoll);
  }
  return PA_OK;
}

}  // namespace

Result<AudioOutputHandle> open_audio_output(std::uint32_t sample_rate, const std::atomic<bool>& stop) {
  if (auto loaded = load_pulse(); !loaded) return fail("No sound server for desktop playback: " + loaded.error());
  auto refused = [&](int error) -> Error {
    const std::string cause = pulse.pa_strerror(error);
    if (no_server(error)) return fail("No sound server for desktop playback: " + cause);
    return fail("Desktop playback could not open a " + std::to_string(sample_rate) + " Hz output: " + cause);
  };
  pa_sample_spec layout{};
  layout.format = PA_SAMPLE_S16LE;
  layout.channels = 1;
  layout.rate = sample_rate;
  if (pulse.pa_sample_spec_valid(&layout) == 0) return refused(PA_ERR_INVALID);
  pa_buffer_attr buffer{};
  buffer.maxlength = static_cast<std::uint32_t>(-1);
  buffer.tlength = bytes_of(kServerBuffer, sample_rate);
  buffer.prebuf = bytes_of(kPiece, sample_rate);
  buffer.minreq = static_cast<std::uint32_t>(-1);
  buffer.fragsize = static_cast<std::uint32_t>(-1);

  AudioOutputHandle output(new AudioOutput);
  output->rate = sample_rate;
  output->mainloop = pulse.pa_threaded_mainloop_new();
  if (output->mainloop == nullptr) return refused(PA_ERR_INTERNAL);
  output->context = pulse.pa_context_new(pulse.pa_threaded_mainloop_get_api(output->mainloop), "Kalvory Hub");
  if (output->context == nullptr) return refused(PA_ERR_INTERNAL);
  pulse.pa_context_set_state_callback(output->context, &on_context_event, output->mainloop);
  if (pulse.pa_context_connect(output->context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0)
    return refused(pulse.pa_context_errno(output->context));
  int error = PA_OK;
  {
    MainloopLock lock(output->mainloop);
    error = pulse.pa_threaded_mainloop_start(output->mainloop) < 0 ? PA_ERR_INTERNAL
                                                                   : connect_stream(*output, layout, buffer, stop);
  }
  if (error == kStoppedWhileConnecting) return AudioOutputHandle();
  if (error != PA_OK) return refused(error);
  return output;
}

Status play_samples(AudioOutput& output, const std::vector<std::int16_t>& samples, const std::atomic<bool>& stop) {
  MainloopLock lock(output.mainloop);
  // Only what the server has room for is written, so nothing here blocks: while the sink takes no
  // audio (a stalled sound card) the thread waits on the server's events, looking at the stop flag
  // at every timer step.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(samples.data());
  const std::size_t total = samples.size() * sizeof(std::int16_t);
  for (std::size_t at = 0; at < total;) {
    if (stop.load()) {
      flush(output);
      return {};
    }
    if (const int error = failure(output); error != PA_OK)
      return fail(std::string("Desktop playback failed: ") + pulse.pa_strerror(error));
    std::size_t room = std::min(pulse.pa_stream_writable_size(output.stream), total - at);
    room -= room % sizeof(std::int16_t);
    if (room == 0) {
      wait_at_most(output, kStopPoll);
      continue;
    }
    if (pulse.pa_stream_write(output.stream, bytes + at, room, nullptr, 0, PA_SEEK_RELATIVE) < 0)
      return fail(std::string("Desktop playback failed: ") + pulse.pa_strerror(pulse.pa_context_errno(output.context)));
    at += room;
  }
  // The last buffered audio: wait while the server plays it, watching the stop flag. Once the
  // reported latency stops falling, what it still reports is the sink's own delay, not audio of
  // ours. Until the server has sent its first timing there is nothing to judge by, so the wait
  // goes on.
  std::optional<pa_usec_t> last;
  auto progressed = std::chrono::steady_clock::now();
  while (!stop.load() && failure(output) == PA_OK) {
    const std::optional<pa_usec_t> left = latency(output);
    const auto now = std::chrono::steady_clock::now();
    if (left && *left == 0) break;
    if (!left || !last || *left < *last)
      progressed = now;
    else if (now - progressed > kStalled)
      break;
    if (left) last = left;
    wait_at_most(output, left ? std::min<std::chrono::microseconds>(kStopPoll, std::chrono::microseconds(*left))
                              : std::chrono::microseconds(kStopPoll));
  }
  if (stop.load()) flush(output);
  return {};
}

}  // namespace kh::platform
