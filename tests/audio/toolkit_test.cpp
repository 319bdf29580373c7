// The audio toolkit on hand-made buffers: the WAV chunk walk, the resampler, clip shaping and the
// clock's IMA-ADPCM format.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "audio/toolkit.h"
#include "core/paths.h"
#include "link/base64.h"

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

namespace kh {
namespace {

std::string le(std::uint32_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}
std::string chunk(const std::string& id, const std::string& body, std::uint32_t declared) {
  return id + le(declared, 4) + body;
}
std::string chunk(const std::string& id, const std::string& body) {
  std::string out = chunk(id, body, static_cast<std::uint32_t>(body.size()));
  if (body.size() % 2 == 1) out.push_back('\0');
  return out;
}
std::string fmt_body(int tag, int channels, std::uint32_t rate, int align, int bits) {
  return le(tag, 2) + le(channels, 2) + le(rate, 4) + le(rate * 2, 4) + le(align, 2) + le(bits, 2);
}
std::string riff(const std::string& chunks) { return "RIFF" + le(4 + chunks.size(), 4) + "WAVE" + chunks; }
std::string pcm(std::initializer_list<int> samples) {
  std::string out;
  for (int s : samples) out += le(static_cast<std::uint16_t>(s), 2);
  return out;
}

struct WavCase {
  const char* name;
  std::string bytes;
  std::string error;             // empty: success expected
  std::vector<std::int16_t> samples;
  std::uint32_t rate = 16000;
};

TEST(ParseWav, ChunkWalkAndFormats) {
  const std::string fmt16 = chunk("fmt ", fmt_body(1, 1, 22050, 2, 16));
  const std::string stereo = chunk("fmt ", fmt_body(1, 2, 16000, 4, 16));
  std::string short43 = "RIFF" + le(35, 4) + "WAVE" + std::string(31, '\0');
  std::vector<WavCase> cases = {
      {"43 bytes", short43, "Invalid RIFF/WAVE header", {}},
      {"44 bytes, no data", short43 + '\0', "WAV missing data chunk", {}},
      {"not RIFF", std::string(64, 'x'), "Invalid RIFF/WAVE header", {}},
      {"usual order", riff(fmt16 + chunk("data", pcm({1, -2, 3}))), "", {1, -2, 3}, 22050},
      {"fmt after data", riff(chunk("data", pcm({7, 8})) + fmt16), "", {7, 8}, 22050},
      {"odd chunk padded", riff(chunk("LIST", "abc") + fmt16 + chunk("data", pcm({5}))), "", {5}, 22050},
      {"later data replaces", riff(fmt16 + chunk("data", pcm({1})) + chunk("data", pcm({2, 3}))), "", {2, 3}, 22050},
      {"declared past the end", riff(fmt16 + chunk("data", pcm({4, 5, 6}), 1u << 30)), "", {4, 5, 6}, 22050},
      {"trailing partial frame", riff(fmt16 + chunk("data", pcm({9}) + "x", 3)), "", {9}, 22050},
      {"empty data", riff(fmt16 + chunk("data", "")), "", {}, 22050},
      {"stereo truncates toward zero", riff(stereo + chunk("data", pcm({3, -4, 5, 4, -32768, -32768}))), "", {0, 4, -32768}},
      {"zero channels counts as one", riff(chunk("fmt ", fmt_body(1, 0, 8000, 2, 16)) + chunk("data", pcm({-1}))), "", {-1}, 8000},
      {"no fmt: start values", riff(chunk("JUNK", std::string(24, '\0')) + chunk("data", pcm({1}))), "Unsupported WAV format=0 channels=1 bits=16", {}},
      {"fmt of 14 bytes ignored", riff(chunk("fmt ", fmt_body(1, 2, 8000, 4, 16).substr(0, 14)) + chunk("data", pcm({1}))),
       "Unsupported WAV format=0 channels=1 bits=16", {}},
      {"extensible", riff(chunk("fmt ", fmt_body(65534, 2, 48000, 4, 16) + std::string(24, '\0')) + chunk("data", pcm({1, 1}))),
       "Unsupported WAV format=65534 channels=2 bits=16", {}},
      {"8-bit", riff(chunk("fmt ", fmt_body(1, 1, 8000, 1, 8)) + chunk("data", "\x80\x80")),
       "Unsupported WAV format=1 channels=1 bits=8", {}},
      {"float", riff(chunk("fmt ", fmt_body(3, 1, 8000, 4, 32)) + chunk("data", std::string(8, '\0'))),
       "Unsupported WAV format=3 channels=1 bits=32", {}},
      {"stereo IMA", riff(chunk("fmt ", fmt_body(17, 2, 8000, 512, 4)) + chunk("data", std::string(8, '\0'))),
       "Unsupported WAV format=17 channels=2 bits=4", {}},
      // Declared rates size the resampler's output: only sane ones are read.
      {"rate 1", riff(chunk("fmt ", fmt_body(1, 1, 1, 2, 16)) + chunk("data", pcm({1}))), "Unsupported WAV sample rate 1", {}},
      {"rate 0", riff(chunk("fmt ", fmt_body(17, 1, 0, 256, 4)) + chunk("data", pcm({1}))), "Unsupported WAV sample rate 0", {}},
      {"rate 7999", riff(chunk("fmt ", fmt_body(1, 1, 7999, 2, 16)) + chunk("data", pcm({1}))), "Unsupported WAV sample rate 7999", {}},
      {"rate 384001", riff(chunk("fmt ", fmt_body(1, 1, 384001, 2, 16)) + chunk("data", pcm({1}))),
       "Unsupported WAV sample rate 384001", {}},
      {"rate 384000", riff(chunk("fmt ", fmt_body(1, 1, 384000, 2, 16)) + chunk("data", pcm({1}))), "", {1}, 384000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clip = parse_wav(c.bytes);
    if (!c.error.empty()) {
      ASSERT_FALSE(clip.ok());
      EXPECT_EQ(clip.error(), c.error);
      continue;
    }
    ASSERT_TRUE(clip.ok()) << clip.error();
    EXPECT_EQ(clip->samples, c.samples);
    EXPECT_EQ(clip->sample_rate, c.rate);
  }
}

TEST(ParseWav, ImaBlocksAreDecodedOneByOne) {
  // Block align 256 over 600 bytes: two whole blocks and one of 88 bytes.
  std::string data;
  for (int i = 0; i < 600; ++i) data.push_back(static_cast<char>(i * 37));
  auto clip = parse_wav(riff(chunk("fmt ", fmt_body(17, 1, 16000, 256, 4)) + chunk("data", data)));
  ASSERT_TRUE(clip.ok()) << clip.error();
  EXPECT_EQ(clip->samples.size(), 2u * 252 + 2 * 252 + 2 * 84);
  // Each block restarts from its own header.
  auto second = decode_ima_adpcm(std::string_view(data).substr(256, 256));
  EXPECT_TRUE(std::equal(second->begin(), second->end(), clip->samples.begin() + 504));

  // Below 5 the block is 4 bytes (header only, no samples); a last piece of 3 bytes is dropped.
  auto tiny = parse_wav(riff(chunk("fmt ", fmt_body(17, 1, 16000, 2, 4)) + chunk("data", std::string(11, '\0'))));
  ASSERT_TRUE(tiny.ok());
  EXPECT_TRUE(tiny->samples.empty());
}

TEST(BuildWav, HeaderAndRoundTrip) {
  const std::vector<std::int16_t> samples = {0, 1, -1, 32767, -32768};
  const std::string wav = build_wav(44100, samples);
  ASSERT_EQ(wav.size(), 44u + 10);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(wav.substr(4, 4), le(46, 4));
  EXPECT_EQ(wav.substr(8, 28), "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(44100, 4) + le(88200, 4) + le(2, 2) + le(16, 2));
  EXPECT_EQ(wav.substr(36, 8), "data" + le(10, 4));
  auto back = parse_wav(wav);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, (PcmClip{44100, samples}));
}

TEST(Resample, LengthsAndPassThrough) {
  const std::vector<std::int16_t> ramp = [] {
    std::vector<std::int16_t> v(160);
    for (int i = 0; i < 160; ++i) v[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(i * 100);
    return v;
  }();
  struct Case {
    std::uint32_t rate;
    std::size_t in, out;
  };
  for (auto c : std::vector<Case>{{48000, 2, 1}, {8000, 160, 320}, {16000, 160, 160}, {0, 160, 160}, {44100, 1, 1},
                                  {24000, 160, 106}, {22050, 160, 116}}) {
    SCOPED_TRACE(c.rate);
    std::vector<std::int16_t> x(ramp.begin(), ramp.begin() + static_cast<long>(c.in));
    auto y = resample_to_16k(c.rate, x);
    EXPECT_EQ(y.size(), c.out);
    if (c.rate == 16000 || c.rate == 0 || c.in < 2) EXPECT_EQ(y, x);
  }
}

TEST(Resample, ExactValues) {
  // Upsampling by 2 interpolates halfway points, with the last sample held.
  EXPECT_EQ(resample_to_16k(8000, {0, 101, -3}), (std::vector<std::int16_t>{0, 51, 101, 49, -3, -3}));
  // 48 kHz: r = 3, R = 3. Output 0 centred on 0 uses x0..x2 with weights 1, 2/3, 1/3.
  const std::vector<std::int16_t> x = {330, 0, 0, 600, 0, 0, 900, 0, 0};
  auto y = resample_to_16k(48000, x);
  ASSERT_EQ(y.size(), 3u);
  // v0 = 330 / (1 + 2/3 + 1/3) = 165; v1 = 600 / 3 = 200 (weights 1/3, 2/3, 1, 2/3, 1/3 around 3);
  // v2 = 900 / 3 = 300. Only the inner sample is smoothed: 0.15 * 165 + 0.7 * 200 + 0.15 * 300.
  EXPECT_EQ(y[0], 165);
  EXPECT_EQ(y[1], 210);
  EXPECT_EQ(y[2], 300);
}

TEST(Resample, ReusingTheInputBufferGivesTheSameSamples) {
  // Downwards, the output is written over the input it was read from: every output must still
  // see the input it reads, at each rate (the window's radius is 1.25 up to 20 kHz, r above)
  // and at lengths where the smoothing and the window's edges meet.
  for (std::uint32_t rate : {16001u, 20000u, 22050u, 24000u, 32000u, 44100u, 48000u, 96000u, 8000u, 11025u}) {
    for (std::size_t n : {2u, 3u, 4u, 7u, 50u, 4801u}) {
      SCOPED_TRACE(std::to_string(rate) + " Hz, " + std::to_string(n) + " samples");
      std::vector<std::int16_t> x(n);
      for (std::size_t i = 0; i < n; ++i)
        x[i] = static_cast<std::int16_t>(std::lround(12000 * std::sin(0.37 * static_cast<double>(i)) + 300 * (i % 7)));
      const auto copied = resample_to_16k(rate, x);
      auto own = x;
      const auto reused = resample_to_16k(rate, std::move(own));
      EXPECT_EQ(reused, copied);
    }
  }
}

// The resampler as its algorithm reads, one whole window per output and a second pass for the
// smoothing, rounded with std::round: the fast paths must give these samples bit for bit.
std::vector<std::int16_t> reference_resample(std::uint32_t rate, const std::vector<std::int16_t>& x) {
  const std::size_t n = x.size();
  if (rate == 16000 || rate == 0 || n < 2) return x;
  const std::size_t out_len = std::max<std::uint64_t>(1, std::uint64_t{n} * 16000 / rate);
  const double r = static_cast<double>(rate) / 16000;
  auto sample = [](double v) { return static_cast<std::int16_t>(std::clamp(std::round(v), -32768.0, 32767.0)); };
  std::vector<std::int16_t> y;
  if (rate < 16000) {
    for (std::size_t i = 0; i < out_len; ++i) {
      const double q = static_cast<double>(i) * r;
      const std::size_t k = std::min(static_cast<std::size_t>(std::floor(q)), n - 1);
      const std::size_t k2 = std::min(k + 1, n - 1);
      const double f = q - static_cast<double>(k);
      y.push_back(sample(x[k] * (1.0 - f) + x[k2] * f));
    }
    return y;
  }
  const double radius = std::max(r, 1.25);
  std::vector<double> v(out_len);
  for (std::size_t i = 0; i < out_len; ++i) {
    const double c = static_cast<double>(i) * r;
    const double lo = std::max(std::ceil(c - radius), 0.0);
    const double hi = std::min(std::floor(c + radius), static_cast<double>(n - 1));
    double sum = 0.0, weights = 0.0;
    for (double j = lo; j <= hi; j += 1.0) {
      const double w = 1.0 - std::abs(j - c) / radius;
      if (w > 0.0) {
        sum += w * x[static_cast<std::size_t>(j)];
        weights += w;
      }
    }
    const auto nearest = static_cast<std::size_t>(std::min(std::round(c), static_cast<double>(n - 1)));
    v[i] = weights > 0.0 ? sum / weights : x[nearest];
  }
  for (std::size_t i = 0; i < out_len; ++i) {
    const bool inner = out_len >= 3 && i > 0 && i + 1 < out_len;
    y.push_back(sample(inner ? 0.15 * v[i - 1] + 0.7 * v[i] + 0.15 * v[i + 1] : v[i]));
  }
  return y;
}

std::vector<std::int16_t> noisy(std::size_t n, std::uint32_t seed) {
  std::vector<std::int16_t> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    x[i] = static_cast<std::int16_t>(seed >> 16);  // full scale, both signs, extremes included
  }
  if (n > 2) x[n / 2] = -32768, x[n / 2 + 1] = 32767;
  return x;
}

std::vector<std::int16_t> samples_of_wav(const Result<std::string>& wav) {
  EXPECT_TRUE(wav.ok()) << wav.error();
  if (!wav.ok()) return {};
  auto clip = parse_wav(*wav);
  EXPECT_TRUE(clip.ok());
  return clip.ok() ? clip->samples : std::vector<std::int16_t>{};
}

TEST(Resample, EveryPathGivesTheWindowsSamples) {
  // Rates that are multiples of 125 Hz take a table of windows per phase (2 phases at 24 kHz, 16
  // at 17 kHz, 128 at 16.125 kHz); the others compute each window; under 16 kHz interpolation.
  // Lengths put outputs at both cut ends of the input and, for the longer ones, in between.
  for (std::uint32_t rate : {8000u, 11025u, 12000u, 15999u, 16001u, 16125u, 17000u, 18000u, 20000u, 22050u, 24000u,
                             32000u, 40000u, 44100u, 48000u, 96000u, 192000u, 384000u}) {
    for (std::size_t n : {2u, 3u, 4u, 5u, 7u, 64u, 1001u, 4801u}) {
      SCOPED_TRACE(std::to_string(rate) + " Hz, " + std::to_string(n) + " samples");
      const auto x = noisy(n, rate + static_cast<std::uint32_t>(n));
      const auto expected = reference_resample(rate, x);
      EXPECT_EQ(resample_to_16k(rate, x), expected);
      auto own = x;
      EXPECT_EQ(resample_to_16k(rate, std::move(own)), expected);
      // Mono 16-bit WAV is resampled from the file's bytes.
      EXPECT_EQ(samples_of_wav(decode_audio_to_wav16k(build_wav(rate, x), "")), expected);
    }
  }
}

TEST(Resample, WavBytesAreReadInsideTheDataChunkOnly) {
  // The bytes around the samples: a chunk after the data, an odd data length whose last byte is
  // no sample, and the start kept for a prefix of the output.
  const auto x = noisy(3001, 7);
  std::string data = pcm({});
  for (std::int16_t s : x) data += le(static_cast<std::uint16_t>(s), 2);
  struct Case {
    const char* name;
    std::string wav;
    std::optional<std::size_t> keep;
    std::size_t expected_outputs;
  };
  for (std::uint32_t rate : {8000u, 24000u, 44100u}) {
    const std::string fmt = chunk("fmt ", fmt_body(1, 1, rate, 2, 16));
    const std::string list = chunk("LIST", std::string(64, '\x7f'));
    const auto all = reference_resample(rate, x);
    for (const auto& c : std::vector<Case>{
             {"data then a chunk", riff(fmt + chunk("data", data) + list), {}, all.size()},
             {"odd data length", riff(fmt + chunk("data", data + "\x55") + chunk("junk", "\x80\x80")), {}, all.size()},
             {"start kept", riff(fmt + chunk("data", data) + list), 500, 500},
             {"keeping more than there is", riff(fmt + chunk("data", data)), 100000, all.size()}}) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(rate));
      const std::vector<std::int16_t> expected(all.begin(), all.begin() + static_cast<long>(c.expected_outputs));
      EXPECT_EQ(samples_of_wav(decode_audio_to_wav16k(c.wav, "audio/wav", c.keep)), expected);
      if (!c.keep) EXPECT_EQ(decode_clock_audio_16k(c.wav)->wav, build_wav(16000, expected));
    }
  }
}

TEST(Resample, RoundingGoesHalfAwayFromZeroAtEveryMagnitude) {
  struct Bounds {
    double lo, hi;
  };
  std::vector<double> values = {0.0, -0.0, 0.5, -0.5, 1.5, -1.5, 2.5, -2.5, 0.49999999999999994, -0.49999999999999994,
                                32766.5, 32767.5, -32767.5, -32768.5, -32769.0, 4503599627370495.5, -4503599627370495.5,
                                4503599627370497.0, 1e300, -1e300, INFINITY, -INFINITY, NAN};
  for (double whole : {3.0, 1000.0, 21199.0, 4503599627370494.0}) {
    for (double sign : {1.0, -1.0}) {
      values.push_back(sign * (whole + 0.5));
      values.push_back(sign * std::nextafter(whole + 0.5, 0.0));
      values.push_back(sign * std::nextafter(whole + 0.5, 1e308));
    }
  }
  for (auto b : {Bounds{-32768, 32767}, Bounds{-32767, 32767}, Bounds{-100.5, 100.5}}) {
    for (double v : values) {
      SCOPED_TRACE(fmt::format("{} in [{}, {}]", v, b.lo, b.hi));
      const double expected = std::isnan(v) ? 0.0 : std::clamp(std::round(v), b.lo, b.hi);
      EXPECT_EQ(round_to_sample(v, b.lo, b.hi), static_cast<std::int16_t>(expected));
    }
  }
}

TEST(Ima, EncodeLayoutAndLengths) {
  EXPECT_EQ(encode_ima_adpcm({}), std::string(4, '\0'));
  const std::string three = encode_ima_adpcm({-2, 100, 100});
  ASSERT_EQ(three.size(), 6u);
  EXPECT_EQ(three.substr(0, 4), std::string("\xFE\xFF\x00\x00", 4));
  // The first sample is coded again as the first code: a zero difference codes 0.
  EXPECT_EQ(static_cast<unsigned char>(three[4]) & 0x0F, 0);
  auto decoded = decode_ima_adpcm(three);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->size(), 4u);

  auto short_clip = decode_ima_adpcm("abc");
  ASSERT_FALSE(short_clip.ok());
  EXPECT_EQ(short_clip.error(), "IMA-ADPCM buffer too short: 3 bytes (need >= 4)");
  EXPECT_TRUE(decode_ima_adpcm(std::string(4, '\0'))->empty());
}

TEST(Ima, HeaderIndexIsClampedAndExtremesHold) {
  // Index 200 reads as 88 (step 32767): code 7 from 0 saturates at 32767, code 15 at -32768.
  auto up = decode_ima_adpcm(std::string("\x00\x00\xC8\x00\x77", 5));
  ASSERT_TRUE(up.ok());
  EXPECT_EQ((*up)[0], 32767);
  auto down = decode_ima_adpcm(std::string("\x00\x00\xC8\x00\xFF", 5));
  EXPECT_EQ((*down)[0], -32768);
}

TEST(Ima, RoundTripFollowsTheSignal) {
  std::vector<std::int16_t> x(4001);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<std::int16_t>(20000 * std::sin(i * 0.05));
  const std::string clip = encode_ima_adpcm(x);
  EXPECT_EQ(clip.size(), 4 + 2001u);
  auto y = decode_ima_adpcm(clip);
  ASSERT_TRUE(y.ok());
  ASSERT_EQ(y->size(), 4002u);
  // The decoded stream starts with the re-coded first sample, then follows x sample by sample.
  double err = 0;
  for (std::size_t i = 100; i < x.size(); ++i) err = std::max(err, std::abs(double((*y)[i]) - x[i]));
  EXPECT_LT(err, 1500.0);
}

std::vector<std::int16_t> shaped_of(const std::vector<std::int16_t>& x) {
  auto clip = encode_wav_to_adpcm(build_wav(16000, x));
  EXPECT_TRUE(clip.ok());
  return *decode_ima_adpcm(*clip);
}

TEST(Shaping, GainBandsAndFades) {
  struct Case {
    const char* name;
    double peak;
    double gain;
  };
  // A square wave of +-peak around an offset of 300: the offset is removed, the peak is scaled.
  for (auto c : std::vector<Case>{{"quiet keeps gain", 400, 1.0},
                                  {"1000 gains 4", 1000, 4.0},
                                  {"10000 reaches 25000", 10000, 2.5},
                                  {"exactly 24000", 24000, 1.0},
                                  {"exactly 26500", 26500, 1.0},
                                  {"30000 scaled down", 30000, 25440.0 / 30000}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::int16_t> x(1000);
    const double offset = c.peak > 30000 ? 0 : (c.peak > 26000 ? 0 : 300);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<std::int16_t>(offset + (i % 2 ? c.peak : -c.peak));
    auto y = shape_for_clock(x);
    ASSERT_EQ(y.size(), x.size());
    EXPECT_EQ(y[0], 0);          // fade-in starts at 0
    EXPECT_EQ(y.back(), 0);      // fade-out ends at 0
    double v = c.peak * c.gain;  // the middle of the clip is unfaded
    if (v > 21200) v = 21200 + 5300 * std::tanh((v - 21200) / 5300);
    EXPECT_EQ(std::abs(y[500]), static_cast<int>(std::round(v)));
    EXPECT_LT(std::abs(y[500]), 26500);
  }
  // Fade positions: sample 64 of 128 fade-in is halved; the fade-out covers the last 192.
  std::vector<std::int16_t> flat(1000, 0);
  for (std::size_t i = 0; i < flat.size(); ++i) flat[i] = static_cast<std::int16_t>(i % 2 ? 1000 : -1000);
  auto y = shape_for_clock(flat);
  EXPECT_EQ(y[64], -2000);                                    // 4000 * 64/128, sign of an even index
  EXPECT_EQ(y[1000 - 192 - 1], 4000);  // the last unfaded sample (odd index)
  EXPECT_EQ(y[1000 - 96 - 1], static_cast<std::int16_t>(std::round(4000.0 * 96 / 192)));
}

// The shaping as its algorithm reads: a sum, a search for the peak, then each sample.
std::vector<std::int16_t> reference_shape(const std::vector<std::int16_t>& x) {
  const std::size_t n = x.size();
  if (n < 256) return x;
  double sum = 0.0;
  for (std::int16_t s : x) sum += s;
  const double mean = sum / static_cast<double>(n);
  double peak = 0.0;
  for (std::int16_t s : x) peak = std::max(peak, std::abs(s - mean));
  double gain = 1.0;
  if (peak > 400.0 && peak < 24000.0) gain = std::min(25000.0 / peak, 4.0);
  else if (peak > 26500.0) gain = 25440.0 / peak;
  const std::size_t fade_in = std::min<std::size_t>(n / 2, 128), fade_out = std::min<std::size_t>(n - fade_in, 192);
  std::vector<std::int16_t> y;
  for (std::size_t i = 0; i < n; ++i) {
    double v = (x[i] - mean) * gain;
    if (std::abs(v) > 21200.0) v = std::copysign(21200.0 + 5300.0 * std::tanh((std::abs(v) - 21200.0) / 5300.0), v);
    if (i < fade_in) v *= static_cast<double>(i) / static_cast<double>(fade_in);
    if (i >= n - fade_out) v *= static_cast<double>(n - 1 - i) / static_cast<double>(fade_out);
    y.push_back(static_cast<std::int16_t>(std::clamp(std::round(v), -32767.0, 32767.0)));
  }
  return y;
}

TEST(Shaping, PeakMeanAndFadesOfUnevenClips) {
  // The peak may lie on either side of the mean, the mean need not be whole, the gain bands'
  // edges and the soft limit are crossed, and the fades meet in short clips.
  struct Case {
    const char* name;
    std::size_t length;
    std::function<int(std::size_t)> sample;
  };
  for (const auto& c : std::vector<Case>{
           {"deep negative spike", 2000, [](std::size_t i) { return i == 900 ? -20000 : (i % 2 ? 700 : -650); }},
           {"high positive spike", 2000, [](std::size_t i) { return i == 1200 ? 15000 : (i % 3 ? -500 : 800); }},
           {"offset with a negative peak", 1001, [](std::size_t i) { return 5000 - static_cast<int>(i % 97) * 300; }},
           {"loud, scaled down", 777,
            [](std::size_t i) { return i % 5 == 0 ? -32768 : static_cast<int>(i * 41 % 30000); }},
           {"quiet", 300, [](std::size_t i) { return static_cast<int>(i % 11) * 37 - 200; }},
           {"soft limit", 999,
            [](std::size_t i) { return static_cast<int>(23000 * std::sin(0.01 * static_cast<double>(i))); }},
           {"noise", 4801, [](std::size_t i) { return static_cast<int>((i * 2654435761u) >> 16 & 0xFFFF) - 32768; }},
           {"fades meet", 256, [](std::size_t i) { return i % 2 ? 3000 : -2999; }}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::int16_t> x(c.length);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<std::int16_t>(c.sample(i));
    EXPECT_EQ(shape_for_clock(x), reference_shape(x));
  }
}

TEST(Shaping, ShortClipsAndClampToSymmetricRange) {
  std::vector<std::int16_t> x(255, 1000);
  EXPECT_EQ(shape_for_clock(x), x);
  std::vector<std::int16_t> loud(256, -32768);
  for (std::size_t i = 0; i < loud.size(); i += 2) loud[i] = 32767;
  for (auto s : shape_for_clock(loud)) EXPECT_GE(s, -32767);
  // 256 samples whose centred peak is 1000 get the gain 4 (peak 4000 before the fades, which here
  // cover the whole clip: 128 in, 128 out).
  std::vector<std::int16_t> y(256);
  for (std::size_t i = 0; i < y.size(); ++i) y[i] = static_cast<std::int16_t>(i % 2 ? 1000 : -1000);
  auto s = shape_for_clock(y);
  EXPECT_EQ(s[127], 3969);   // 4000 * 127 / 128
  EXPECT_EQ(s[128], -3969);  // -4000 * 127 / 128
  EXPECT_EQ(*std::max_element(s.begin(), s.end()), 3969);
}

TEST(EncodeWav, ChainAndPrelude) {
  auto bad = encode_wav_to_adpcm("nonsense");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Invalid RIFF/WAVE header");
  // 8 kHz in, 16 kHz out: 100 samples become 200, coded in 100 bytes after the header.
  auto clip = encode_wav_to_adpcm(build_wav(8000, std::vector<std::int16_t>(100, 7)));
  ASSERT_TRUE(clip.ok());
  EXPECT_EQ(clip->size(), 4u + 100);
  // With a prelude: prelude + 1920 zeros + the shaped main part.
  auto joined = encode_wav_to_adpcm(build_wav(16000, std::vector<std::int16_t>(10, 5)), std::vector<std::int16_t>(30, 9));
  ASSERT_TRUE(joined.ok());
  EXPECT_EQ(joined->size(), 4u + (30 + 1920 + 10) / 2);
  EXPECT_EQ(join_with_gap({}, {1, 2}), (std::vector<std::int16_t>{1, 2}));
  EXPECT_EQ(join_with_gap({3}, {}), (std::vector<std::int16_t>{3}));
  EXPECT_EQ(join_with_gap({3}, {4}).size(), 1922u);
}

TEST(EncodeWav, ShapedAndJoinedOnTheWayIntoTheEncoder) {
  // The clip is the encoding of the prelude, the gap and the shaped resampled samples, whatever
  // the pieces' lengths: odd ones leave a code pair open across a piece's end.
  for (std::uint32_t rate : {16000u, 24000u, 8000u}) {
    for (std::size_t prelude_length : {0u, 1u, 2u, 3u, 255u}) {
      for (std::size_t main_length : {0u, 1u, 2u, 255u, 256u, 257u, 1000u, 1001u}) {
        SCOPED_TRACE(fmt::format("{} Hz, prelude {}, main {}", rate, prelude_length, main_length));
        const auto prelude = noisy(prelude_length, 3);
        const auto main = noisy(main_length, 4);
        const auto clip = encode_wav_to_adpcm(build_wav(rate, main), prelude);
        ASSERT_TRUE(clip.ok()) << clip.error();
        EXPECT_EQ(*clip, encode_ima_adpcm(join_with_gap(prelude, shape_for_clock(resample_to_16k(rate, main)))));
      }
    }
  }
}

TEST(ClockAudio, WavOrRawClip) {
  auto from_wav = decode_clock_audio_16k(build_wav(8000, std::vector<std::int16_t>(80, 1)));
  ASSERT_TRUE(from_wav.ok());
  EXPECT_EQ(from_wav->sample_count, 160u);
  EXPECT_EQ(from_wav->sample_rate, 16000u);
  EXPECT_EQ(parse_wav(from_wav->wav)->samples.size(), 160u);

  const std::string clip = encode_ima_adpcm(std::vector<std::int16_t>(50, 1234));
  auto raw = decode_clock_audio_16k(clip);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->sample_count, 50u);
  EXPECT_EQ(raw->wav, build_wav(16000, *decode_ima_adpcm(clip)));

  auto too_short = decode_clock_audio_16k("abc");
  ASSERT_FALSE(too_short.ok());
  EXPECT_EQ(too_short.error(), "IMA-ADPCM buffer too short: 3 bytes (need >= 4)");
}

TEST(AnyAudioTo16k, HintRouting) {
  // RIFF data always takes parse_wav, whatever the hint, and its error stands.
  auto eight_bit = decode_audio_to_wav16k(riff(chunk("fmt ", fmt_body(1, 1, 8000, 1, 8)) + chunk("data", "\x80\x80")), "mp3");
  ASSERT_FALSE(eight_bit.ok());
  EXPECT_EQ(eight_bit.error(), "Unsupported WAV format=1 channels=1 bits=8");
  // A "wav" hint in any case sends other bytes to parse_wav too.
  auto forced = decode_audio_to_wav16k(std::string(100, '\x55'), "audio/WAV");
  ASSERT_FALSE(forced.ok());
  EXPECT_EQ(forced.error(), "Invalid RIFF/WAVE header");
  auto ok = decode_audio_to_wav16k(build_wav(32000, std::vector<std::int16_t>(64, 3)), "");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(parse_wav(*ok)->samples.size(), 32u);
}

TEST(AnyAudioTo16k, DecodedRatesOutsideTheSaneRangeAreRefused) {
  // parse_wav refuses the header's rate, and the decoder that takes the bytes next reads the same
  // rate from them: refused too, before anything is sized from it.
  const std::string samples = pcm({1, 2, 3, 4, 5, 6, 7, 8});
  for (std::uint32_t rate : {1u, 4000u, 500000u}) {
    SCOPED_TRACE(rate);
    auto decoded = decode_compressed_audio(riff(chunk("fmt ", fmt_body(1, 1, rate, 2, 16)) + chunk("data", samples)), "wav");
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error(), "Unsupported audio sample rate " + std::to_string(rate));
  }
  auto usual = decode_compressed_audio(riff(chunk("fmt ", fmt_body(1, 1, 8000, 2, 16)) + chunk("data", samples)), "wav");
  ASSERT_TRUE(usual.ok()) << usual.error();
  EXPECT_EQ(usual->sample_rate, 8000u);
}

}  // namespace
}  // namespace kh

namespace kh {
namespace {

// The front end's codec is tested on the same fixture (frontend/src/audio/fixtures): both must agree.
TEST(Ima, SharedFixtureWithTheFrontEnd) {
  const char* source = std::getenv("KH_SOURCE_DIR");
  const std::filesystem::path root =
      source ? std::filesystem::path(source) : current_exe_path().value_or("").parent_path().parent_path().parent_path();
  auto text = read_file(root / "frontend" / "src" / "audio" / "fixtures" / "ima-clip.json");
  ASSERT_TRUE(text.ok()) << text.error();
  const auto fixture = nlohmann::json::parse(*text);
  const auto samples = fixture["samples"].get<std::vector<std::int16_t>>();
  const auto clip = base64_decode(fixture["adpcmBase64"].get<std::string>());
  ASSERT_TRUE(clip.has_value());
  EXPECT_EQ(encode_ima_adpcm(samples), *clip);
  EXPECT_EQ(*decode_ima_adpcm(*clip), fixture["decoded"].get<std::vector<std::int16_t>>());
}

}  // namespace
}  // namespace kh
