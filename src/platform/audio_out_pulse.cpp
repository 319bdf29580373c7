#include "platform/audio_out.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "platform/shared_library.h"

namespace kh::platform {

namespace {

// PulseAudio is opened at the first playback, not at every start of the hub.
struct PulseFunctions {
  decltype(&::pa_simple_new) pa_simple_new = nullptr;
  decltype(&::pa_simple_free) pa_simple_free = nullptr;
  decltype(&::pa_simple_write) pa_simple_write = nullptr;
  decltype(&::pa_simple_drain) pa_simple_drain = nullptr;
  decltype(&::pa_simple_flush) pa_simple_flush = nullptr;
  decltype(&::pa_simple_get_latency) pa_simple_get_latency = nullptr;
  decltype(&::pa_strerror) pa_strerror = nullptr;
};

PulseFunctions pulse;

Status load_pulse() {
  static const Status loaded = []() -> Status {
    auto library = open_shared_library("libpulse-simple.so.0");
    if (!library) return Error{library.error()};
    PulseFunctions found;
    for (auto status : {resolve_function(*library, "pa_simple_new", found.pa_simple_new),
                        resolve_function(*library, "pa_simple_free", found.pa_simple_free),
                        resolve_function(*library, "pa_simple_write", found.pa_simple_write),
                        resolve_function(*library, "pa_simple_drain", found.pa_simple_drain),
                        resolve_function(*library, "pa_simple_flush", found.pa_simple_flush),
                        resolve_function(*library, "pa_simple_get_latency", found.pa_simple_get_latency),
                        resolve_function(*library, "pa_strerror", found.pa_strerror)})
      if (!status) return status;
    pulse = found;
    return {};
  }();
  return loaded;
}

}  // namespace

struct AudioOutput {
  pa_simple* stream = nullptr;
  std::uint32_t rate = 16000;
};

void AudioOutputDeleter::operator()(AudioOutput* output) const {
  if (output == nullptr) return;
  if (output->stream != nullptr) pulse.pa_simple_free(output->stream);
  delete output;
}

namespace {

// The server holds about this much audio ahead of the speaker: what a stop cannot take back is
// at most this. Much less risks gaps when the writing thread is late on a busy machine.
constexpr std::chrono::milliseconds kServerBuffer{100};
// Audio written per call, and the start threshold: playback begins once one piece is there.
constexpr std::chrono::milliseconds kPiece{20};
// How often the wait for the last buffered audio looks at the stop flag, and how long the
// server's latency may stay put before the wait ends (the buffer has been played).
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

}  // namespace

Result<AudioOutputHandle> open_audio_output(std::uint32_t sample_rate) {
  if (auto loaded = load_pulse(); !loaded)
    return fail("No sound server for desktop playback: " + loaded.error());
  pa_sample_spec layout{};
  layout.format = PA_SAMPLE_S16LE;
  layout.channels = 1;
  layout.rate = sample_rate;
  pa_buffer_attr buffer{};
  buffer.maxlength = static_cast<std::uint32_t>(-1);
  buffer.tlength = bytes_of(kServerBuffer, sample_rate);
  buffer.prebuf = bytes_of(kPiece, sample_rate);
  buffer.minreq = static_cast<std::uint32_t>(-1);
  buffer.fragsize = static_cast<std::uint32_t>(-1);
  int error = 0;
  pa_simple* stream =
      pulse.pa_simple_new(nullptr, "Kalvory Hub", PA_STREAM_PLAYBACK, nullptr, "playback", &layout, nullptr, &buffer, &error);
  if (stream == nullptr) {
    const std::string cause = pulse.pa_strerror(error);
    if (no_server(error)) return fail("No sound server for desktop playback: " + cause);
    return fail("Desktop playback could not open a " + std::to_string(sample_rate) + " Hz output: " + cause);
  }
  AudioOutputHandle handle(new AudioOutput{stream, sample_rate});
  return handle;
}

Status play_samples(AudioOutput& output, const std::vector<std::int16_t>& samples, const std::atomic<bool>& stop) {
  // Writes block while the server's short buffer is full, so a stop is noticed within one piece
  // plus that buffer.
  const std::size_t piece = std::max<std::size_t>(1, bytes_of(kPiece, output.rate) / sizeof(std::int16_t));
  int error = 0;
  for (std::size_t at = 0; at < samples.size(); at += piece) {
    if (stop.load()) {
      pulse.pa_simple_flush(output.stream, &error);
      return {};
    }
    std::size_t n = std::min(piece, samples.size() - at);
    if (pulse.pa_simple_write(output.stream, samples.data() + at, n * sizeof(std::int16_t), &error) < 0)
      return fail(std::string("Desktop playback failed: ") + pulse.pa_strerror(error));
  }
  // The last buffered audio: a drain could not be interrupted, so wait in short steps while the
  // server plays it, watching the stop flag. Once the reported latency stops falling, what it
  // still reports is the sink's own delay, not audio of ours.
  constexpr auto unknown = static_cast<pa_usec_t>(-1);
  pa_usec_t left = pulse.pa_simple_get_latency(output.stream, &error);
  if (left == unknown) {
    // No timing from the server: what remains is at most the short buffer.
    if (!stop.load()) pulse.pa_simple_drain(output.stream, &error);
  }
  auto progressed = std::chrono::steady_clock::now();
  while (left != unknown && left > 0 && !stop.load()) {
    std::this_thread::sleep_for(std::min<std::chrono::microseconds>(kStopPoll, std::chrono::microseconds(left)));
    const pa_usec_t now_left = pulse.pa_simple_get_latency(output.stream, &error);
    const auto now = std::chrono::steady_clock::now();
    if (now_left != unknown && now_left < left) progressed = now;
    else if (now - progressed > kStalled) break;
    left = now_left;
  }
  if (stop.load()) pulse.pa_simple_flush(output.stream, &error);
  return {};
}

}  // namespace kh::platform
