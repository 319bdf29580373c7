#pragma once
// Desktop audio output through the PulseAudio simple API (PipeWire serves it too): one 16-bit
// mono stream per clip, which another thread can interrupt.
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
// "No sound server for desktop playback: {}".
Result<AudioOutputHandle> open_audio_output(std::uint32_t sample_rate);

// Plays the samples to their end, or until `stop` becomes true (checked every few milliseconds of
// audio); then drains or drops what the server still holds.
Status play_samples(AudioOutput& output, const std::vector<std::int16_t>& samples, const std::atomic<bool>& stop);

}  // namespace kh::platform
