#include "platform/audio_out.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <string>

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

Result<AudioOutputHandle> open_audio_output(std::uint32_t sample_rate) {
  if (auto loaded = load_pulse(); !loaded)
    return fail("No sound server for desktop playback: " + loaded.error());
  pa_sample_spec layout{};
  layout.format = PA_SAMPLE_S16LE;
  layout.channels = 1;
  layout.rate = sample_rate;
  int error = 0;
  pa_simple* stream =
      pulse.pa_simple_new(nullptr, "Kalvory Hub", PA_STREAM_PLAYBACK, nullptr, "playback", &layout, nullptr, nullptr, &error);
  if (stream == nullptr) return fail(std::string("No sound server for desktop playback: ") + pulse.pa_strerror(error));
  AudioOutputHandle handle(new AudioOutput{stream, sample_rate});
  return handle;
}

Status play_samples(AudioOutput& output, const std::vector<std::int16_t>& samples, const std::atomic<bool>& stop) {
  // 20 ms pieces: a stop is noticed within one piece plus the server's buffer.
  const std::size_t piece = std::max<std::size_t>(1, output.rate / 50);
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
  if (stop.load()) pulse.pa_simple_flush(output.stream, &error);
  else pulse.pa_simple_drain(output.stream, &error);
  return {};
}

}  // namespace kh::platform
