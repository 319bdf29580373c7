#include "speech/host_playback.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "core/paths.h"
#include "platform/audio_out.h"

namespace kh {

namespace {

struct HostPlaybackSlot {
  std::atomic<std::uint64_t> generation{0};
  std::mutex mutex;
  std::shared_ptr<std::atomic<bool>> active_stop;  // the registered play's stop flag
};

HostPlaybackSlot& playback_slot() {
  static HostPlaybackSlot slot;
  return slot;
}

std::uint32_t le(const std::string& b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
  return v;
}

// One sample as a value in [-1, 1].
double sample_at(const std::string& b, std::size_t at, int bits, bool is_float) {
  if (is_float) {
    float f;
    std::uint32_t raw = le(b, at, 4);
    std::memcpy(&f, &raw, 4);
    return std::isfinite(f) ? std::clamp<double>(f, -1.0, 1.0) : 0.0;
  }
  switch (bits) {
    case 8: return (static_cast<int>(static_cast<unsigned char>(b[at])) - 128) / 128.0;
    case 16: return static_cast<std::int16_t>(le(b, at, 2)) / 32768.0;
    case 24: {
      std::int32_t v = static_cast<std::int32_t>(le(b, at, 3) << 8) >> 8;
      return v / 8388608.0;
    }
    default: return static_cast<std::int32_t>(le(b, at, 4)) / 2147483648.0;
  }
}

}  // namespace

Result<PlaybackClip> decode_wav_clip(const std::string& b) {
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0)
    return fail("Unsupported audio: not a RIFF/WAVE file");
  std::size_t at = 12;
  int format = 0, channels = 0, bits = 0;
  std::uint32_t rate = 0;
  bool have_fmt = false;
  while (at + 8 <= b.size()) {
    std::string id = b.substr(at, 4);
    std::uint64_t size = le(b, at + 4, 4);
    std::size_t body = at + 8;
    if (id == "fmt " && size >= 16 && body + 16 <= b.size()) {
      format = static_cast<int>(le(b, body, 2));
      channels = static_cast<int>(le(b, body + 2, 2));
      rate = le(b, body + 4, 4);
      bits = static_cast<int>(le(b, body + 14, 2));
      if (format == 0xFFFE && size >= 26 && body + 26 <= b.size()) format = static_cast<int>(le(b, body + 24, 2));
      have_fmt = true;
    } else if (id == "data") {
      if (!have_fmt) return fail("Unsupported audio: WAV data before its format");
      bool is_float = format == 3;
      if (!((format == 1 && (bits == 8 || bits == 16 || bits == 24 || bits == 32)) || (is_float && bits == 32)) ||
          channels < 1 || rate == 0)
        return fail("Unsupported audio: WAV format " + std::to_string(format) + " with " + std::to_string(bits) + " bits");
      std::size_t frame = static_cast<std::size_t>(channels) * static_cast<std::size_t>(bits / 8);
      std::size_t available = std::min<std::uint64_t>(size, b.size() - body);
      PlaybackClip clip;
      clip.sample_rate = rate;
      clip.samples.reserve(available / frame);
      for (std::size_t f = body; f + frame <= body + available; f += frame) {
        double sum = 0;
        for (int c = 0; c < channels; ++c) sum += sample_at(b, f + static_cast<std::size_t>(c) * (bits / 8), bits, is_float);
        double mono = sum / channels * 32768.0;
        clip.samples.push_back(static_cast<std::int16_t>(std::clamp(std::lround(mono), -32768L, 32767L)));
      }
      return clip;
    }
    at = body + size + (size & 1);
  }
  return fail("Unsupported audio: WAV without data");
}

std::vector<std::int16_t> apply_gain(const std::vector<std::int16_t>& samples, float gain) {
  float g = std::min(gain, 1.0f);
  std::vector<std::int16_t> out;
  out.reserve(samples.size());
  for (std::int16_t s : samples) {
    float v = std::round(static_cast<float>(s) * g);  // std::round: half away from zero
    out.push_back(static_cast<std::int16_t>(std::clamp(v, -32768.0f, 32767.0f)));
  }
  return out;
}

Status play_audio_file_on_host(const std::filesystem::path& path, int volume) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) || ec) return fail("Recording file missing: " + path.string());
  if (volume <= 0) return {};
  auto bytes = read_file(path);
  if (!bytes) return fail("Failed reading WAV file " + path.string() + ": " + bytes.error());
  auto clip = decode_wav_clip(*bytes);
  if (!clip) return Error{clip.error()};
  if (clip->samples.empty()) return {};
  // The rate floor of the output: a clip declared slower plays faster.
  auto output = platform::open_audio_output(std::max<std::uint32_t>(clip->sample_rate, 8000));
  if (!output) return Error{output.error()};
  float gain = static_cast<float>(std::min(volume, 100)) / 100.0f;
  std::thread([out = std::move(*output), samples = apply_gain(clip->samples, gain)]() mutable {
    std::atomic<bool> never{false};
    (void)platform::play_samples(*out, samples, never);
  }).detach();
  return {};
}

void stop_host_playback() {
  HostPlaybackSlot& slot = playback_slot();
  slot.generation.fetch_add(1);
  std::lock_guard lock(slot.mutex);
  if (slot.active_stop) slot.active_stop->store(true);
}

std::uint64_t host_playback_generation() { return playback_slot().generation.load(); }

}  // namespace kh
