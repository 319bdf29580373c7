#pragma once
// Playing audio on the computer's own speaker. Each play runs on a thread of its own; only the
// clips of a queue (the remote agent's replies) can be stopped.
//
// Every play decodes its audio and opens the output before it returns, so undecodable audio or a
// missing sound server is reported to the caller instead of failing silently on the thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace kh {

// Scales each sample by min(gain, 1) in single precision, rounding half away from zero.
std::vector<std::int16_t> apply_gain(const std::vector<std::int16_t>& samples, float gain);

// Decodes (any format decode_compressed_audio reads) and plays to the end, blocking the caller.
// A gain of 0 or less, or a clip without samples, plays nothing. With `stoppable` the play is
// registered so that stop_host_playback ends it at once.
Status play_pcm_on_host(const std::string& bytes, const std::optional<std::string>& hint, float gain,
                        bool stoppable = false);

struct QueuedClip {
  std::string bytes;
  std::string hint;
};

// Stops what plays, then plays the clips in order on a new thread while no later stop happens.
void play_clip_queue_on_host(std::vector<QueuedClip> clips, float gain);

// Advances the playback generation and interrupts the registered play, if any.
void stop_host_playback();
// The current generation (a queue plays only while it is unchanged).
std::uint64_t host_playback_generation();
// The queue threads running now (each plays its clips, or is ending after a stop).
int running_host_playback_queues();
// Waits until no queue thread runs, at most `limit`; true when none does. For an orderly exit:
// a queue thread still decoding while the process tears down would touch freed state.
bool wait_for_host_playback_idle(std::chrono::milliseconds limit);

// "WAV payload too short" at 43 bytes or fewer; nothing at volume 0; else staged to a temporary
// file ("Failed staging WAV preview: {}") and played from there.
Status play_wav_bytes_on_host(const std::string& wav, std::uint8_t volume);

// Reads and deletes the file (also at volume 0), then plays it on its own thread; the extension
// is the format hint. "Failed reading staged audio file: {}".
Status play_staged_audio_file(const std::filesystem::path& path, std::uint8_t volume);

// Starts playing a file at volume/100 and returns once its thread runs: "Recording file missing: {}"
// when the path does not exist (also at volume 0), success without playing at volume 0,
// "Failed reading WAV file {}: {}" when it cannot be read.
Status play_audio_file_on_host(const std::filesystem::path& path, int volume);

}  // namespace kh
