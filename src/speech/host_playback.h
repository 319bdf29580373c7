#pragma once
// Playing audio on the computer's own speaker. Each play runs on a thread of its own; only the
// plays registered in the process-wide slot can be stopped.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.h"

namespace kh {

// Decoded mono audio.
struct PlaybackClip {
  std::uint32_t sample_rate = 16000;
  std::vector<std::int16_t> samples;
};

// Reads a RIFF/WAVE file of PCM (8, 16, 24 or 32 bits) or 32-bit float samples, mixed to mono.
Result<PlaybackClip> decode_wav_clip(const std::string& bytes);

// Scales each sample by min(gain, 1), rounding half away from zero and clamping.
std::vector<std::int16_t> apply_gain(const std::vector<std::int16_t>& samples, float gain);

// Starts playing a file at volume/100 and returns once its thread runs: "Recording file missing: {}"
// when the path does not exist (also at volume 0), success without playing at volume 0,
// "Failed reading WAV file {}: {}" when it cannot be read, the decoder's text for audio it cannot
// read and the output's text when no sound server answers.
Status play_audio_file_on_host(const std::filesystem::path& path, int volume);

// Advances the playback generation and interrupts the registered play, if any.
void stop_host_playback();
// The current generation (a queue plays only while it is unchanged).
std::uint64_t host_playback_generation();

}  // namespace kh
