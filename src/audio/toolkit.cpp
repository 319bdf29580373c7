#include "audio/toolkit.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <numeric>
#include <fmt/format.h>

namespace kh {

namespace {

constexpr std::array<int, 89> kStepTable = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
constexpr std::array<int, 8> kIndexTable = {-1, -1, -1, -1, 2, 4, 6, 8};

// The step index after a code of each magnitude, clamped to the table.
constexpr auto kNextIndex = [] {
  std::array<std::array<std::uint8_t, 8>, 89> next{};
  for (int i = 0; i < 89; ++i)
    for (int m = 0; m < 8; ++m)
      next[static_cast<std::size_t>(i)][static_cast<std::size_t>(m)] =
          static_cast<std::uint8_t>(std::clamp(i + kIndexTable[static_cast<std::size_t>(m)], 0, 88));
  return next;
}();

// The silence between a prelude and the main part: 120 ms at 16 kHz.
constexpr std::size_t kGapSamples = 1920;

std::uint32_t u32_at(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

std::uint16_t u16_at(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

// Appends `count` bytes, byte i being `byte_at(i)` (called in order), through a small staging
// buffer: the string grows to its size without first being filled with zeros.
template <class ByteAt>
void append_generated(std::string& out, std::size_t count, ByteAt byte_at) {
  char piece[4096];
  out.reserve(out.size() + count);
  for (std::size_t done = 0; done < count;) {
    const std::size_t n = std::min(count - done, sizeof piece);
    for (std::size_t i = 0; i < n; ++i) piece[i] = byte_at(done + i);
    out.append(piece, n);
    done += n;
  }
}

bool is_riff_wave(std::string_view b) { return b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WAVE"; }

// The IMA decoder/encoder state shared by both directions.
struct ImaState {
  int predictor = 0;
  int index = 0;

  // Applies one 4-bit code and returns the new predictor.
  int apply(int code) {
    const int step = kStepTable[static_cast<std::size_t>(index)];
    int diff = step >> 3;
    if (code & 4) diff += step;
    if (code & 2) diff += step >> 1;
    if (code & 1) diff += step >> 2;
    predictor = std::clamp(code & 8 ? predictor - diff : predictor + diff, -32768, 32767);
    index = std::clamp(index + kIndexTable[static_cast<std::size_t>(code & 7)], 0, 88);
    return predictor;
  }

  // The quantiser and the predictor's update in one go, with masks instead of branches: the
  // bits depend on the signal, so branches on them would be mispredicted about half the time.
  int encode(int sample) {
    const int step = kStepTable[static_cast<std::size_t>(index)];
    const int half = step >> 1, quarter = step >> 2;
    const int d = sample - predictor;
    const int negative = d < 0 ? -1 : 0;
    int a = (d ^ negative) - negative;  // |d|
    const int take4 = -static_cast<int>(a >= step);
    a -= step & take4;
    const int take2 = -static_cast<int>(a >= half);
    a -= half & take2;
    const int take1 = -static_cast<int>(a >= quarter);
    const int diff = (step >> 3) + (step & take4) + (half & take2) + (quarter & take1);
    const int magnitude = (take4 & 4) | (take2 & 2) | (take1 & 1);
    predictor = std::clamp(predictor + ((diff ^ negative) - negative), -32768, 32767);
    index = kNextIndex[static_cast<std::size_t>(index)][static_cast<std::size_t>(magnitude)];
    return magnitude | (negative & 8);
  }
};

}  // namespace

namespace {

// Half away from zero, the same value as std::round, without a library call per sample: below
// 2^52 the fraction left by truncation is exact, so comparing it with a half decides. Larger
// magnitudes are whole already; they, infinities and NaN go to std::round.
inline double round_half_away(double v) {
  if (!(std::abs(v) < 4503599627370496.0)) return std::round(v);
  const double whole = static_cast<double>(static_cast<std::int64_t>(v));
  const double fraction = v - whole;
  if (fraction >= 0.5) return whole + 1.0;
  if (fraction <= -0.5) return whole - 1.0;
  return whole;
}

// round_to_sample for whole bounds around 0, in integers once the value is known to be small.
inline std::int16_t to_sample(double value, int lo = -32768, int hi = 32767) {
  if (!(std::abs(value) < 4503599627370496.0))
    return std::isnan(value) ? 0 : static_cast<std::int16_t>(value < 0 ? lo : hi);
  auto whole = static_cast<std::int64_t>(value);
  const double fraction = value - static_cast<double>(whole);  // exact, with the sign of value
  // One step away from zero when the fraction is at least a half; without a branch, as that
  // holds for about half of all samples.
  const std::int64_t away = std::abs(fraction) >= 0.5 ? 1 : 0;
  const std::int64_t negative = value < 0 ? -1 : 0;
  whole += (away ^ negative) - negative;
  return static_cast<std::int16_t>(std::clamp<std::int64_t>(whole, lo, hi));
}

}  // namespace

std::int16_t round_to_sample(double value, double lo, double hi) {
  double r = round_half_away(value);
  if (!(r >= lo)) r = std::isnan(r) ? 0.0 : lo;
  if (r > hi) r = hi;
  return static_cast<std::int16_t>(r);
}

namespace {

// What the chunk walk of a WAV finds.
struct WavLayout {
  std::uint16_t format = 0, channels = 1, block_align = 0, bits = 16;
  std::uint32_t rate = 16000;
  std::string_view data;
};

Result<WavLayout> read_wav_layout(std::string_view b) {
  if (b.size() < 44 || !is_riff_wave(b)) return fail("Invalid RIFF/WAVE header");
  WavLayout layout;
  std::optional<std::string_view> data;
  std::size_t p = 12;
  while (p + 8 <= b.size()) {
    std::string_view id = b.substr(p, 4);
    const std::uint64_t size = u32_at(b, p + 4);
    const std::size_t body = p + 8;
    // Declared sizes are cut at the end of the buffer: nothing is allocated from them.
    std::string_view chunk = b.substr(body, static_cast<std::size_t>(std::min<std::uint64_t>(size, b.size() - body)));
    if (id == "fmt " && chunk.size() >= 16) {
      layout.format = u16_at(chunk, 0);
      layout.channels = u16_at(chunk, 2);
      if (layout.channels == 0) layout.channels = 1;
      layout.rate = u32_at(chunk, 4);
      layout.block_align = u16_at(chunk, 12);
      layout.bits = u16_at(chunk, 14);
    } else if (id == "data") {
      data = chunk;
    }
    const std::uint64_t next = body + size + (size & 1);
    if (next > b.size()) break;
    p = static_cast<std::size_t>(next);
  }
  if (!data) return fail("WAV missing data chunk");
  if (layout.rate < kMinAudioSampleRate || layout.rate > kMaxAudioSampleRate)
    return fail(fmt::format("Unsupported WAV sample rate {}", layout.rate));
  layout.data = *data;
  return layout;
}

bool is_mono_pcm16(const WavLayout& layout) { return layout.format == 1 && layout.bits == 16 && layout.channels == 1; }

// Mono 16-bit little-endian samples read where they lie.
struct LeSamples {
  const unsigned char* bytes;
  std::int16_t operator[](std::size_t j) const {
    std::uint16_t v;
    std::memcpy(&v, bytes + 2 * j, 2);  // one load
    if constexpr (std::endian::native == std::endian::big) v = static_cast<std::uint16_t>(v >> 8 | v << 8);
    return static_cast<std::int16_t>(v);
  }
};

LeSamples le_samples(std::string_view data) { return {reinterpret_cast<const unsigned char*>(data.data())}; }

Result<PcmClip> samples_of(const WavLayout& layout) {
  const auto [format, channels, block_align, bits, rate, data] = layout;
  PcmClip clip;
  clip.sample_rate = rate;
  if (is_mono_pcm16(layout)) {
    const std::size_t frames = data.size() / 2;
    const LeSamples x = le_samples(data);
    clip.samples.reserve(frames);
    for (std::size_t f = 0; f < frames; ++f) clip.samples.push_back(x[f]);
    return clip;
  }
  if (format == 1 && bits == 16) {
    const std::size_t frame = 2u * channels;
    const std::size_t frames = data.size() / frame;
    clip.samples.reserve(frames);
    for (std::size_t f = 0; f < frames; ++f) {
      std::int32_t sum = 0;
      for (std::size_t c = 0; c < channels; ++c) sum += static_cast<std::int16_t>(u16_at(data, f * frame + 2 * c));
      clip.samples.push_back(static_cast<std::int16_t>(sum / static_cast<std::int32_t>(channels)));  // truncates toward zero
    }
    return clip;
  }
  if (format == 17 && channels == 1) {
    const std::size_t block = block_align >= 5 ? block_align : 4;
    clip.samples.reserve(2 * data.size());
    for (std::size_t at = 0; at < data.size(); at += block) {
      std::string_view piece = data.substr(at, block);
      if (piece.size() < 4) break;
      auto decoded = decode_ima_adpcm(piece);
      clip.samples.insert(clip.samples.end(), decoded->begin(), decoded->end());
    }
    return clip;
  }
  return fail(fmt::format("Unsupported WAV format={} channels={} bits={}", format, channels, bits));
}

}  // namespace

Result<PcmClip> parse_wav(std::string_view b) {
  auto layout = read_wav_layout(b);
  if (!layout) return Error{layout.error()};
  return samples_of(*layout);
}

std::string build_wav(std::uint32_t sample_rate, const std::vector<std::int16_t>& samples) {
  const std::uint32_t data_bytes = static_cast<std::uint32_t>(2 * samples.size());
  std::string out;
  out.reserve(44 + 2 * samples.size());
  out += "RIFF";
  put_u32(out, 36 + data_bytes);
  out += "WAVEfmt ";
  put_u32(out, 16);
  put_u16(out, 1);
  put_u16(out, 1);
  put_u32(out, sample_rate);
  put_u32(out, 2 * sample_rate);
  put_u16(out, 2);
  put_u16(out, 16);
  out += "data";
  put_u32(out, data_bytes);
  append_generated(out, 2 * samples.size(), [&](std::size_t i) {
    const auto v = static_cast<std::uint16_t>(samples[i / 2]);
    return static_cast<char>(i % 2 == 0 ? v & 0xFF : v >> 8);
  });
  return out;
}

std::size_t resample_input_for(std::uint32_t rate, std::size_t output) {
  if (rate == kClockSampleRate || rate == 0) return output;
  // Output i reads input up to i * r plus the window's radius (at least 1.25), and the smoothing
  // reads output i + 1; the input must also be long enough that i + 1 is not the last output.
  const double r = static_cast<double>(rate) / kClockSampleRate;
  const double radius = std::max(r, 1.25);
  return static_cast<std::size_t>(std::ceil(static_cast<double>(output + 1) * r + radius)) + 2;
}

namespace {

std::size_t resampled_length(std::uint32_t rate, std::size_t n) {
  return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(n) * kClockSampleRate / rate);
}

// Linear interpolation from a rate under 16 kHz into a new buffer. `x[j]` is input sample j: a
// pointer to samples or the bytes of mono 16-bit PCM (LeSamples).
template <class Source>
std::vector<std::int16_t> upsample_to_16k(std::uint32_t rate, Source x, std::size_t n) {
  const std::size_t out_len = resampled_length(rate, n);
  const double r = static_cast<double>(rate) / kClockSampleRate;
  std::vector<std::int16_t> y;
  y.reserve(out_len);
  for (std::size_t i = 0; i < out_len; ++i) {
    const double q = static_cast<double>(i) * r;
    const std::size_t k = std::min(static_cast<std::size_t>(std::floor(q)), n - 1);
    const std::size_t k2 = std::min(k + 1, n - 1);
    const double f = q - static_cast<double>(k);
    y.push_back(to_sample(x[k] * (1.0 - f) + x[k2] * f));
  }
  return y;
}

// The triangular window of every output at a rate that is a multiple of 125 Hz (24, 32, 48 kHz
// and the like). Then r = rate / 16000 has at most 7 binary fraction digits, so the centre i * r
// is exact: output i = a * phases + p sits at a * step + p * r, and the window's distances, its
// weights and the sum of its weights are the same for every output of phase p, bit for bit the
// values the window computes from i. Other rates (22.05, 44.1 kHz) compute every window.
struct WindowPhases {
  struct Phase {
    std::int64_t first = 0, last = 0;          // the window's span from a * step, zero weights included
    std::size_t taps_begin = 0, taps_end = 0;  // its samples of positive weight, in order
    double weight_sum = 0.0;
  };
  std::vector<Phase> phases;  // empty: no table for this rate
  std::vector<std::int64_t> offsets;
  std::vector<double> weights;
  unsigned shift = 0;     // log2 of the number of phases
  std::int64_t step = 0;  // input samples per round of phases

  WindowPhases(std::uint32_t rate, double r, double radius, std::size_t outputs) {
    if (rate % 125 != 0) return;
    const std::uint64_t m = rate / 125;  // r = m / 128
    // i * r must stay exact for every output: i * m under 2^53.
    if (outputs > (std::uint64_t{1} << 53) / m) return;
    const std::uint64_t g = std::gcd(m, std::uint64_t{128});
    const std::uint64_t count = 128 / g;  // r = step / count in lowest terms
    step = static_cast<std::int64_t>(m / g);
    while ((std::uint64_t{1} << shift) < count) ++shift;
    phases.resize(count);
    for (std::uint64_t p = 0; p < count; ++p) {
      Phase& phase = phases[p];
      const double c = static_cast<double>(p) * r;
      phase.first = static_cast<std::int64_t>(std::ceil(c - radius));
      phase.last = static_cast<std::int64_t>(std::floor(c + radius));
      phase.taps_begin = offsets.size();
      for (std::int64_t o = phase.first; o <= phase.last; ++o) {
        const double w = 1.0 - std::abs(static_cast<double>(o) - c) / radius;
        if (w > 0.0) {
          offsets.push_back(o);
          weights.push_back(w);
          phase.weight_sum += w;
        }
      }
      phase.taps_end = offsets.size();
      if (phase.taps_begin == phase.taps_end) {  // not for a radius of at least 1.25; the general path then
        phases.clear();
        return;
      }
    }
  }
};

// From a rate over 16 kHz: hands output i to `put(i, sample)`, in order. The triangular window's
// averages v are smoothed over three neighbours; they are computed one ahead instead of kept in a
// second buffer. When output i is handed over, every later output reads inputs above i only
// (from ceil((i + 2) * r - radius) on, and r > 1), so `put` may write into x itself.
template <class Source, class Put>
void downsample_to_16k(std::uint32_t rate, Source x, std::size_t n, Put put) {
  const std::size_t out_len = resampled_length(rate, n);
  const double r = static_cast<double>(rate) / kClockSampleRate;
  const double radius = std::max(r, 1.25);
  const auto last = static_cast<double>(n - 1);
  const WindowPhases table(rate, r, radius, out_len);
  // Everything the window reads is a local copy, so that the compiler keeps it in registers.
  const WindowPhases::Phase* phases = table.phases.empty() ? nullptr : table.phases.data();
  const std::size_t phase_mask = table.phases.size() - 1;
  const unsigned shift = table.shift;
  const std::int64_t step = table.step;
  const std::int64_t* offsets = table.offsets.data();
  const double* weights = table.weights.data();
  const auto last_index = static_cast<std::int64_t>(n - 1);
  auto window_average = [=](std::size_t i) {
    if (phases != nullptr) {
      const WindowPhases::Phase& phase = phases[i & phase_mask];
      const std::int64_t at = static_cast<std::int64_t>(i >> shift) * step;
      // Windows cut by either end of the input take the general path below.
      if (at + phase.first >= 0 && at + phase.last <= last_index) {
        double sum = 0.0;
        for (std::size_t t = phase.taps_begin; t < phase.taps_end; ++t)
          sum += weights[t] * x[static_cast<std::size_t>(at + offsets[t])];
        return sum / phase.weight_sum;
      }
    }
    const double c = static_cast<double>(i) * r;
    const double lo = std::max(std::ceil(c - radius), 0.0);
    const double hi = std::min(std::floor(c + radius), last);
    double sum = 0.0, weights_seen = 0.0;
    for (double j = lo; j <= hi; j += 1.0) {
      const double w = 1.0 - std::abs(j - c) / radius;
      if (w > 0.0) {
        sum += w * x[static_cast<std::size_t>(j)];
        weights_seen += w;
      }
    }
    return weights_seen > 0.0 ? sum / weights_seen : x[static_cast<std::size_t>(std::min(std::round(c), last))];
  };
  // Round k computes window k and hands out output k - 1 (one call of the window, which the
  // compiler then writes in place).
  double previous = 0.0, current = 0.0;
  for (std::size_t k = 0; k <= out_len; ++k) {
    const double next = k < out_len ? window_average(k) : 0.0;
    if (k > 0) {
      const std::size_t i = k - 1;
      const bool inner = out_len >= 3 && i > 0 && i + 1 < out_len;
      put(i, to_sample(inner ? 0.15 * previous + 0.7 * current + 0.15 * next : current));
    }
    previous = current;
    current = next;
  }
}

}  // namespace

std::vector<std::int16_t> resample_to_16k(std::uint32_t rate, const std::vector<std::int16_t>& x) {
  const std::size_t n = x.size();
  if (rate == kClockSampleRate || rate == 0 || n < 2) return x;
  if (rate < kClockSampleRate) return upsample_to_16k(rate, x.data(), n);
  std::vector<std::int16_t> y;
  y.reserve(resampled_length(rate, n));
  downsample_to_16k(rate, x.data(), n, [&y](std::size_t, std::int16_t v) { y.push_back(v); });
  return y;
}

std::vector<std::int16_t> resample_to_16k(std::uint32_t rate, std::vector<std::int16_t>&& x) {
  const std::size_t n = x.size();
  if (rate == kClockSampleRate || rate == 0 || n < 2) return std::move(x);
  if (rate < kClockSampleRate) return upsample_to_16k(rate, x.data(), n);
  std::int16_t* out = x.data();
  downsample_to_16k(rate, x.data(), n, [out](std::size_t i, std::int16_t v) { out[i] = v; });
  x.resize(resampled_length(rate, n));  // shorter: nothing is filled
  return std::move(x);
}

namespace {

// resample_to_16k of the samples that the first `keep_16k` outputs need, cut to them.
std::vector<std::int16_t> resample_kept(std::uint32_t rate, std::vector<std::int16_t>&& samples,
                                        std::optional<std::size_t> keep_16k) {
  if (keep_16k) {
    const std::size_t needed = resample_input_for(rate, *keep_16k);
    if (samples.size() > needed) samples.resize(needed);
  }
  std::vector<std::int16_t> out = resample_to_16k(rate, std::move(samples));
  if (keep_16k && out.size() > *keep_16k) out.resize(*keep_16k);
  return out;
}

// parse_wav, then resample_kept. Mono 16-bit PCM, what speech services send, is resampled from
// the bytes where they lie: its samples are never copied into a buffer of their own.
Result<std::vector<std::int16_t>> wav_to_16k(std::string_view bytes,
                                             std::optional<std::size_t> keep_16k = std::nullopt) {
  auto layout = read_wav_layout(bytes);
  if (!layout) return Error{layout.error()};
  const std::uint32_t rate = layout->rate;
  const std::size_t n = std::min(layout->data.size() / 2, keep_16k ? resample_input_for(rate, *keep_16k) : SIZE_MAX);
  if (!is_mono_pcm16(*layout) || rate == kClockSampleRate || n < 2) {
    auto clip = samples_of(*layout);
    if (!clip) return Error{clip.error()};
    return resample_kept(rate, std::move(clip->samples), keep_16k);
  }
  const LeSamples x = le_samples(layout->data);
  std::vector<std::int16_t> out;
  if (rate < kClockSampleRate) {
    out = upsample_to_16k(rate, x, n);
  } else {
    out.reserve(resampled_length(rate, n));
    downsample_to_16k(rate, x, n, [&out](std::size_t, std::int16_t v) { out.push_back(v); });
  }
  if (keep_16k && out.size() > *keep_16k) out.resize(*keep_16k);
  return out;
}

}  // namespace

Result<std::string> decode_audio_to_wav16k(std::string_view bytes, std::string_view hint,
                                           std::optional<std::size_t> keep_16k) {
  std::string lowered(hint);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  if (is_riff_wave(bytes) || lowered.find("wav") != std::string::npos) {
    auto samples = wav_to_16k(bytes, keep_16k);
    if (!samples) return Error{samples.error()};
    return build_wav(kClockSampleRate, *samples);
  }
  const std::string format = lowered.find("ogg") != std::string::npos ? "ogg" : "mp3";
  auto clip = decode_compressed_audio(bytes, format, keep_16k);
  if (!clip) return Error{clip.error()};
  return build_wav(kClockSampleRate, resample_kept(clip->sample_rate, std::move(clip->samples), keep_16k));
}

std::vector<std::int16_t> join_with_gap(const std::vector<std::int16_t>& prelude, const std::vector<std::int16_t>& main) {
  if (prelude.empty()) return main;
  if (main.empty()) return prelude;
  std::vector<std::int16_t> out;
  out.reserve(prelude.size() + kGapSamples + main.size());
  out.insert(out.end(), prelude.begin(), prelude.end());
  out.insert(out.end(), kGapSamples, 0);
  out.insert(out.end(), main.begin(), main.end());
  return out;
}

namespace {

// The loudness shaping of a whole clip: its mean and gain come from every sample, then each
// sample is shaped on its own, so that the shaped samples can go straight to the encoder.
class Shaper {
 public:
  explicit Shaper(const std::vector<std::int16_t>& samples) : n_(samples.size()) {
    if (n_ < 256) return;  // short clips are left as they are
    // Whole numbers add up exactly in a double while the sum stays under 2^53 (2^38 samples), so
    // the integer sum is the same value. The largest |s - mean| is at the smallest or the largest
    // sample: rounding the difference keeps its order.
    std::int64_t sum = 0;
    int low = 32767, high = -32768;
    for (std::int16_t s : samples) {
      sum += s;
      low = std::min<int>(low, s);
      high = std::max<int>(high, s);
    }
    mean_ = static_cast<double>(sum) / static_cast<double>(n_);
    const double peak = std::max({0.0, std::abs(low - mean_), std::abs(high - mean_)});
    if (peak > 400.0 && peak < 24000.0) gain_ = std::min(25000.0 / peak, 4.0);
    else if (peak > 26500.0) gain_ = 25440.0 / peak;
    fade_in_ = std::min<std::size_t>(n_ / 2, 128);
    fade_out_ = std::min<std::size_t>(n_ - fade_in_, 192);  // so n - fade_out >= fade_in: no overlap
  }

  // Sample i of the shaped clip, s being sample i of the clip.
  std::int16_t operator()(std::size_t i, std::int16_t s) const {
    if (n_ < 256) return s;
    double v = (s - mean_) * gain_;
    if (std::abs(v) > 21200.0) v = std::copysign(21200.0 + 5300.0 * std::tanh((std::abs(v) - 21200.0) / 5300.0), v);
    if (i < fade_in_) v *= static_cast<double>(i) / static_cast<double>(fade_in_);
    else if (i >= n_ - fade_out_) v *= static_cast<double>(n_ - 1 - i) / static_cast<double>(fade_out_);
    return to_sample(v, -32767, 32767);
  }

 private:
  std::size_t n_;
  double mean_ = 0.0, gain_ = 1.0;
  std::size_t fade_in_ = 0, fade_out_ = 0;
};

// Codes samples into a clip as they come, so that a clip made of pieces (a prelude, the gap, the
// shaped main part) needs no joined copy. Samples are coded in pairs, low nibble first; the
// header holds the first sample, which is coded again as the first code; an odd count codes the
// last sample twice.
class ImaWriter {
 public:
  ImaWriter(std::size_t count, std::int16_t first) : state_{first, 0} {
    out_.reserve(4 + (count + 1) / 2);
    const auto bits = static_cast<std::uint16_t>(first);
    out_.push_back(static_cast<char>(bits & 0xFF));
    out_.push_back(static_cast<char>(bits >> 8));
    out_.append(2, '\0');
  }

  // Adds `count` samples, sample i being `sample_at(i)` (called in order).
  template <class SampleAt>
  void add(std::size_t count, SampleAt sample_at) {
    std::size_t i = 0;
    if (low_ >= 0 && count > 0) add_one(sample_at(i++));  // completes the pair left open
    for (; i + 1 < count; i += 2) {
      const int low = state_.encode(sample_at(i));
      const int high = state_.encode(sample_at(i + 1));
      piece_[fill_++] = static_cast<char>(low | high << 4);
      if (fill_ == sizeof piece_) flush();
    }
    if (i < count) add_one(sample_at(i));
  }

  std::string finish() && {
    if (low_ >= 0) add_one(last_);
    flush();
    return std::move(out_);
  }

 private:
  void add_one(std::int16_t sample) {
    last_ = sample;
    const int code = state_.encode(sample);
    if (low_ < 0) {
      low_ = code;
      return;
    }
    piece_[fill_++] = static_cast<char>(low_ | code << 4);
    low_ = -1;
    if (fill_ == sizeof piece_) flush();
  }

  void flush() {
    out_.append(piece_, fill_);  // staged: the clip grows without first being filled with zeros
    fill_ = 0;
  }

  std::string out_;
  ImaState state_;
  int low_ = -1;  // a code waiting for its high nibble
  std::int16_t last_ = 0;
  char piece_[4096];
  std::size_t fill_ = 0;
};

}  // namespace

std::vector<std::int16_t> shape_for_clock(const std::vector<std::int16_t>& samples) {
  const Shaper shape(samples);
  std::vector<std::int16_t> out;
  out.reserve(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) out.push_back(shape(i, samples[i]));
  return out;
}

Result<std::string> encode_wav_to_adpcm(std::string_view wav, const std::vector<std::int16_t>& prelude) {
  auto resampled = wav_to_16k(wav);
  if (!resampled) return Error{resampled.error()};
  // The same clip as encode_ima_adpcm(join_with_gap(prelude, shape_for_clock(main))), shaped and
  // joined on the way into the encoder.
  const std::vector<std::int16_t>& main = *resampled;
  const Shaper shape(main);
  const bool gap = !prelude.empty() && !main.empty();
  const std::size_t count = prelude.size() + (gap ? kGapSamples : 0) + main.size();
  if (count == 0) return encode_ima_adpcm({});
  ImaWriter clip(count, prelude.empty() ? shape(0, main[0]) : prelude[0]);
  clip.add(prelude.size(), [&prelude](std::size_t i) { return prelude[i]; });
  if (gap) clip.add(kGapSamples, [](std::size_t) { return std::int16_t{0}; });
  clip.add(main.size(), [&main, &shape](std::size_t i) { return shape(i, main[i]); });
  return std::move(clip).finish();
}

std::string encode_ima_adpcm(const std::vector<std::int16_t>& samples) {
  if (samples.empty()) return std::string(4, '\0');
  ImaWriter clip(samples.size(), samples[0]);
  clip.add(samples.size(), [&samples](std::size_t i) { return samples[i]; });
  return std::move(clip).finish();
}

Result<std::vector<std::int16_t>> decode_ima_adpcm(std::string_view clip) {
  if (clip.size() < 4) return fail(fmt::format("IMA-ADPCM buffer too short: {} bytes (need >= 4)", clip.size()));
  ImaState state{static_cast<std::int16_t>(u16_at(clip, 0)), std::min<int>(static_cast<unsigned char>(clip[2]), 88)};
  std::vector<std::int16_t> out;
  out.reserve(2 * (clip.size() - 4));
  for (std::size_t i = 4; i < clip.size(); ++i) {
    const auto byte = static_cast<unsigned char>(clip[i]);
    out.push_back(static_cast<std::int16_t>(state.apply(byte & 0x0F)));
    out.push_back(static_cast<std::int16_t>(state.apply(byte >> 4)));
  }
  return out;
}

ImaAdpcmState ima_adpcm_state_after(std::string_view clip) {
  if (clip.size() < 4) return {};
  ImaState state{static_cast<std::int16_t>(u16_at(clip, 0)), std::min<int>(static_cast<unsigned char>(clip[2]), 88)};
  for (std::size_t i = 4; i < clip.size(); ++i) {
    const auto byte = static_cast<unsigned char>(clip[i]);
    state.apply(byte & 0x0F);
    state.apply(byte >> 4);
  }
  return {static_cast<std::int16_t>(state.predictor), static_cast<std::uint8_t>(state.index)};
}

Result<DecodedClockAudio> decode_clock_audio_16k(std::string_view bytes) {
  std::vector<std::int16_t> samples;
  if (is_riff_wave(bytes)) {
    auto resampled = wav_to_16k(bytes);
    if (!resampled) return Error{resampled.error()};
    samples = std::move(*resampled);
  } else {
    auto decoded = decode_ima_adpcm(bytes);
    if (!decoded) return Error{decoded.error()};
    samples = std::move(*decoded);
  }
  DecodedClockAudio out;
  out.wav = build_wav(kClockSampleRate, samples);
  out.sample_count = samples.size();
  return out;
}

}  // namespace kh
