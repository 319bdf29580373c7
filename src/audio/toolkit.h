#pragma once
// The audio toolkit every clip passes through: WAV in and out, compressed audio from speech
// services, resampling to the clock's 16 kHz, loudness shaping for the clock's small speaker and
// the clock's one format, a 16 kHz mono IMA-ADPCM clip in a single block.
//
// Clip layout: predictor (s16 LE), step index, a zero byte, then 4-bit codes, low nibble first.
// A clip of L bytes holds 2 * (L - 4) samples. Every function here is pure and thread-safe.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace kh {

// Decoded mono audio; the rate is whatever the source declared, 0 included.
struct PcmClip {
  std::uint32_t sample_rate = 16000;
  std::vector<std::int16_t> samples;

  bool operator==(const PcmClip&) const = default;
};

// Audio from the clock brought to a 16 kHz mono 16-bit WAV.
struct DecodedClockAudio {
  std::string wav;
  std::uint32_t sample_rate = 16000;
  std::uint64_t sample_count = 0;
};

// The clock's sample rate and the largest clip it takes in one piece.
inline constexpr std::uint32_t kClockSampleRate = 16000;
inline constexpr std::size_t kClockClipLimit = 262144;

// The sample rates audio from outside may declare. The resampler sizes its output from the rate, so
// a header claiming 1 Hz would make a few kilobytes cost megabytes.
inline constexpr std::uint32_t kMinAudioSampleRate = 8000;
inline constexpr std::uint32_t kMaxAudioSampleRate = 384000;

// 16-bit PCM (any channel count, mixed to mono) and mono IMA-ADPCM (tag 17). Errors:
// "Invalid RIFF/WAVE header", "WAV missing data chunk", "Unsupported WAV sample rate {}",
// "Unsupported WAV format={} channels={} bits={}". Chunk sizes past the end are cut.
Result<PcmClip> parse_wav(std::string_view bytes);

// A 44-byte header and the samples, mono 16-bit at the given rate.
std::string build_wav(std::uint32_t sample_rate, const std::vector<std::int16_t>& samples);

// MP3, Ogg Vorbis and the WAV encodings parse_wav does not read, through FFmpeg; the hint is a
// file extension ("mp3", "ogg") that guides the container probe. A decoded rate outside the sane
// range fails with "Unsupported audio sample rate {}". With `keep_16k`, decoding stops once it has
// what the first `keep_16k` samples at 16 kHz need (resample_input_for).
Result<PcmClip> decode_compressed_audio(std::string_view bytes, const std::optional<std::string>& hint,
                                        std::optional<std::size_t> keep_16k = std::nullopt);

// Any audio a service returns to a 16 kHz WAV. RIFF data always goes to parse_wav; otherwise the
// hint (a format name or media type) routes: "wav" -> parse_wav, "ogg" -> Ogg, else MP3. With
// `keep_16k`, the WAV holds at most that many samples, the same as the start of the whole result,
// and only what they need is decoded.
Result<std::string> decode_audio_to_wav16k(std::string_view bytes, std::string_view hint,
                                           std::optional<std::size_t> keep_16k = std::nullopt);

// Linear interpolation upwards, a triangular window and a light smoothing pass downwards.
std::vector<std::int16_t> resample_to_16k(std::uint32_t sample_rate, const std::vector<std::int16_t>& samples);
// The same, reusing the samples' own buffer where the rate falls (no second buffer is allocated).
std::vector<std::int16_t> resample_to_16k(std::uint32_t sample_rate, std::vector<std::int16_t>&& samples);
// How many input samples at `sample_rate` resample_to_16k needs so that the first `output`
// samples it gives are the same as for any longer input.
std::size_t resample_input_for(std::uint32_t sample_rate, std::size_t output);

// The prelude, 120 ms of silence, then the main samples (no gap when either is empty).
std::vector<std::int16_t> join_with_gap(const std::vector<std::int16_t>& prelude, const std::vector<std::int16_t>& main);

// Loudness shaping of 16 kHz samples for the clock's speaker: centring, gain, fades, soft limit.
// Clips under 256 samples come back as they are.
std::vector<std::int16_t> shape_for_clock(const std::vector<std::int16_t>& samples);

// WAV -> 16 kHz -> shaped -> (prelude + gap +) IMA-ADPCM clip. The prelude must be 16 kHz.
Result<std::string> encode_wav_to_adpcm(std::string_view wav, const std::vector<std::int16_t>& prelude = {});

std::string encode_ima_adpcm(const std::vector<std::int16_t>& samples);

// "IMA-ADPCM buffer too short: {} bytes (need >= 4)" under 4 bytes.
Result<std::vector<std::int16_t>> decode_ima_adpcm(std::string_view clip);

// The decoder's predictor and step index after every code byte of a clip (header of at least 4
// bytes), without producing samples: where a clip cut in two must resume.
struct ImaAdpcmState {
  std::int16_t predictor = 0;
  std::uint8_t index = 0;
};
ImaAdpcmState ima_adpcm_state_after(std::string_view clip);

// Recordings and voice clips from the clock: a WAV (resampled) or one raw IMA-ADPCM clip.
Result<DecodedClockAudio> decode_clock_audio_16k(std::string_view bytes);

// Half away from zero, then clamped to [lo, hi].
std::int16_t round_to_sample(double value, double lo = -32768.0, double hi = 32767.0);

}  // namespace kh
