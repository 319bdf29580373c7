#include "platform/audio_out.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <string>

namespace kh::platform {

struct AudioOutput {
  pa_simple* stream = nullptr;
  std::uint32_t rate = 16000;
};

void AudioOutputDeleter::operator()(AudioOutput* output) const {
  if (output == nullptr) return;
  if (output->stream != nullptr) pa_simple_free(output->stream);
  delete output;
}

Result<AudioOutputHandle> open_audio_output(std::uint32_t sample_rate) {
  pa_sample_spec layout{};
  layout.format = PA_SAMPLE_S16LE;
  layout.channels = 1;
  layout.rate = sample_rate;
  int error = 0;
  pa_simple* stream =
      pa_simple_new(nullptr, "Kalvory Hub", PA_STREAM_PLAYBACK, nullptr, "playback", &layout, nullptr, nullptr, &error);
  if (stream == nullptr) return fail(std::string("No sound server for desktop playback: ") + pa_strerror(error));
  AudioOutputHandle handle(new AudioOutput{stream, sample_rate});
  return handle;
}

Status play_samples(AudioOutput& output, const std::vector<std::int16_t>& samples, const std::atomic<bool>& stop) {
  // 20 ms pieces: a stop is noticed within one piece plus the server's buffer.
  const std::size_t piece = std::max<std::size_t>(1, output.rate / 50);
  int error = 0;
  for (std::size_t at = 0; at < samples.size(); at += piece) {
    if (stop.load()) {
      pa_simple_flush(output.stream, &error);
      return {};
    }
    std::size_t n = std::min(piece, samples.size() - at);
    if (pa_simple_write(output.stream, samples.data() + at, n * sizeof(std::int16_t), &error) < 0)
      return fail(std::string("Desktop playback failed: ") + pa_strerror(error));
  }
  if (stop.load()) pa_simple_flush(output.stream, &error);
  else pa_simple_drain(output.stream, &error);
  return {};
}

}  // namespace kh::platform
