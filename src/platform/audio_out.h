#pragma once
// Desktop audio output through PulseAudio (PipeWire serves it too): one 16-bit mono stream per
// clip, which another thread can interrupt even while the sound card stalls.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/result.h"

namespace kh::platform {

struct AudioOutput;

struct AudioOutputDeleter {
  void operator()(AudioOutput* output) const;
};
using AudioOutputHandle = std::unique_ptr<AudioOutput, AudioOutputDeleter>;

// Opens a playback stream on the default device. Without a sound server the error says so:
// "No sound server for desktop playback: {}". While it connects `stop` is looked at as in
// play_samples: once it is true the answer is an empty handle.
Result<AudioOutputHandle> open_audio_output(std::uint32_t sample_rate, const std::atomic<bool>& stop);

// Plays the samples to their end, or until `stop` becomes true (checked every few milliseconds,
// whatever the sink does); then waits while the server plays what it holds, or drops it.
Status play_samples(AudioOutput& output, const std::vector<std::int16_t>& samples, const std::atomic<bool>& stop);

}  // namespace kh::platform
