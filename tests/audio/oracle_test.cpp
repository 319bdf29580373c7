// Our codec and decoder against real tools: sox decodes our clips and writes IMA WAVs we read;
// ffmpeg makes the MP3 and Ogg files that speech services would send.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>

#include "audio/toolkit.h"
#include "support/audio_tools.h"

namespace kh {
namespace {

using test::AudioScratch;

double rms_difference(const std::vector<std::int16_t>& a, const std::vector<std::int16_t>& b, std::size_t from) {
  double sum = 0;
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = from; i < n; ++i) sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  return std::sqrt(sum / double(n - from));
}

TEST(SoxOracle, DecodesOurClipsSampleForSample) {
  AudioScratch dir;
  // sox takes blocks whose codes fill whole 4-byte groups: 7, 1000 and 15999 samples do.
  for (std::size_t n : {std::size_t{7}, std::size_t{1000}, std::size_t{15999}}) {
    SCOPED_TRACE(n);
    const auto samples = test::sine_samples(440, 16000, double(n) / 16000);
    const std::string clip = encode_ima_adpcm(samples);
    dir.write("clip.wav", test::ima_wav_of_clip(clip));
    test::run_tool({"sox", (dir.path() / "clip.wav").string(), "-t", "raw", "-e", "signed", "-b", "16",
                    (dir.path() / "out.raw").string()});
    const auto theirs = test::raw_samples(dir.read("out.raw"));
    const auto ours = *decode_ima_adpcm(clip);
    // sox emits the header's sample first, then the same codes we decode.
    ASSERT_EQ(theirs.size(), ours.size() + 1);
    EXPECT_EQ(theirs[0], samples[0]);
    EXPECT_TRUE(std::equal(ours.begin(), ours.end(), theirs.begin() + 1));
  }
}

TEST(SoxOracle, OurReaderTakesSoxImaFiles) {
  AudioScratch dir;
  const auto samples = test::sine_samples(300, 16000, 0.5);
  dir.write("in.wav", build_wav(16000, samples));
  test::run_tool({"sox", (dir.path() / "in.wav").string(), "-e", "ima-adpcm", (dir.path() / "ima.wav").string()});
  test::run_tool({"sox", (dir.path() / "ima.wav").string(), "-t", "raw", "-e", "signed", "-b", "16",
                  (dir.path() / "ima.raw").string()});
  auto ours = parse_wav(dir.read("ima.wav"));
  ASSERT_TRUE(ours.ok()) << ours.error();
  EXPECT_EQ(ours->sample_rate, 16000u);
  // Each sox block (256 bytes by default, 505 samples) starts with its header sample, which our
  // block reader does not emit: drop it from every block of sox's own decoding to compare.
  const auto theirs = test::raw_samples(dir.read("ima.raw"));
  std::vector<std::int16_t> without_headers;
  for (std::size_t i = 0; i < theirs.size(); ++i)
    if (i % 505 != 0) without_headers.push_back(theirs[i]);
  ASSERT_GE(ours->samples.size(), samples.size() - 505);
  const std::size_t n = std::min(ours->samples.size(), without_headers.size());
  EXPECT_TRUE(std::equal(ours->samples.begin(), ours->samples.begin() + long(n), without_headers.begin()));
}

TEST(FfmpegOracle, CompressedAudioFromServices) {
  AudioScratch dir;
  const auto samples = test::sine_samples(440, 24000, 1.0);
  dir.write("in.wav", build_wav(24000, samples));
  struct Case {
    const char* file;
    std::vector<std::string> codec;
    std::string hint;
  };
  // The remote agent's clips also come as FLAC and M4A (AAC).
  for (const auto& c : std::vector<Case>{{"a.mp3", {"-c:a", "libmp3lame"}, "audio/mpeg"},
                                         {"a.ogg", {"-c:a", "libvorbis"}, "audio/ogg"},
                                         {"stereo.mp3", {"-ac", "2", "-c:a", "libmp3lame"}, ""},
                                         {"a.flac", {"-c:a", "flac"}, "flac"},
                                         {"a.m4a", {"-c:a", "aac"}, "m4a"}}) {
    SCOPED_TRACE(c.file);
    std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", (dir.path() / "in.wav").string()};
    argv.insert(argv.end(), c.codec.begin(), c.codec.end());
    argv.push_back((dir.path() / c.file).string());
    test::run_tool(argv);
    const std::string bytes = dir.read(c.file);
    auto wav = decode_audio_to_wav16k(bytes, c.hint);
    ASSERT_TRUE(wav.ok()) << wav.error();
    auto clip = parse_wav(*wav);
    ASSERT_TRUE(clip.ok());
    EXPECT_EQ(clip->sample_rate, 16000u);
    // Encoder delay and padding add a little; a second of audio stays about a second.
    EXPECT_NEAR(double(clip->samples.size()), 16000.0, 1200.0);
    // The stereo file's channels are the mono tone scaled by ffmpeg's up-mix; their average keeps it.
    const auto peak = *std::max_element(clip->samples.begin(), clip->samples.end());
    EXPECT_GT(peak, 6000);
    EXPECT_LT(peak, 13500);
  }
}

TEST(FfmpegOracle, WavEncodingsOurReaderLeavesToTheDecoder) {
  AudioScratch dir;
  const auto samples = test::sine_samples(500, 16000, 0.25);
  dir.write("in.wav", build_wav(16000, samples));
  for (const std::string codec : {"pcm_u8", "pcm_f32le", "pcm_s24le"}) {
    SCOPED_TRACE(codec);
    test::run_tool({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", (dir.path() / "in.wav").string(), "-c:a",
                    codec, (dir.path() / "out.wav").string()});
    const std::string bytes = dir.read("out.wav");
    EXPECT_FALSE(parse_wav(bytes).ok());
    EXPECT_FALSE(decode_audio_to_wav16k(bytes, "").ok());
    auto clip = decode_compressed_audio(bytes, std::nullopt);
    ASSERT_TRUE(clip.ok()) << clip.error();
    EXPECT_EQ(clip->sample_rate, 16000u);
    ASSERT_EQ(clip->samples.size(), samples.size());
    EXPECT_LT(rms_difference(clip->samples, samples, 0), codec == "pcm_u8" ? 200.0 : 2.0);
  }
}

TEST(CompressedAudio, ErrorsForWhatIsNotAudio) {
  auto noise = decode_compressed_audio(std::string(2000, '\x01'), std::string("mp3"));
  ASSERT_FALSE(noise.ok());
  EXPECT_TRUE(noise.error().starts_with("Audio format probe failed: ") || noise.error() == "Decoded audio stream produced 0 samples")
      << noise.error();
  auto empty = decode_compressed_audio("", std::nullopt);
  ASSERT_FALSE(empty.ok());
  EXPECT_TRUE(empty.error().starts_with("Audio format probe failed: ")) << empty.error();
}

// A reply is only bytes: no container may make the decoder open a file or an address of its own.
TEST(CompressedAudio, ContainersThatOpenOtherInputsAreRefused) {
  AudioScratch dir;
  std::filesystem::create_directories(dir.path() / "sub");
  dir.write("sub/a.wav", build_wav(16000, test::sine_samples(440, 16000, 0.5)));
  // Relative names resolve against the working folder, so run from the folder that holds them.
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  struct Case {
    std::string payload;
    std::optional<std::string> hint;
  };
  const std::vector<Case> cases{
      {"ffconcat version 1.0\nfile sub/a.wav\n", std::string("mp3")},
      {"ffconcat version 1.0\nfile sub/a.wav\n", std::nullopt},
      {"#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nsub/a.wav\n#EXT-X-ENDLIST\n", std::string("m3u8")},
      {"file:sub/a.wav", std::nullopt},
  };
  std::vector<std::string> results;
  for (const auto& c : cases) {
    auto clip = decode_compressed_audio(c.payload, c.hint);
    results.push_back(clip.ok() ? "decoded " + std::to_string(clip->samples.size()) + " samples" : "refused");
  }
  std::filesystem::current_path(previous);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].payload);
    EXPECT_EQ(results[i], "refused");
  }
}

// Each layer of what outside audio may reach refuses on its own: a container that is not listed
// though it needs no second file (AIFF, with a listed codec), a listed container carrying a codec
// that is not listed (ALAC in M4A), and a concat list naming a file beside it, which neither its
// container nor any protocol may open. The same tone as plain listed audio decodes.
TEST(CompressedAudio, EachWhitelistRefusesWhatItDoesNotList) {
  AudioScratch dir;
  std::filesystem::create_directories(dir.path() / "sub");
  dir.write("in.wav", build_wav(16000, test::sine_samples(440, 16000, 0.5)));
  dir.write("sub/a.wav", build_wav(16000, test::sine_samples(440, 16000, 0.5)));
  const auto made = [&](const std::string& file, const std::vector<std::string>& codec) {
    std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", (dir.path() / "in.wav").string()};
    argv.insert(argv.end(), codec.begin(), codec.end());
    argv.push_back((dir.path() / file).string());
    test::run_tool(argv);
    return dir.read(file);
  };
  struct Case {
    const char* name;
    std::string payload;
    std::optional<std::string> hint;
    bool decodes;
  };
  const std::vector<Case> cases{
      {"container not listed: AIFF with big-endian PCM", made("a.aiff", {"-c:a", "pcm_s16be"}), std::nullopt, false},
      {"listed container, codec not listed: ALAC in M4A", made("a.m4a", {"-c:a", "alac"}), std::string("m4a"), false},
      {"concat list naming a file beside it", "ffconcat version 1.0\nfile sub/a.wav\n", std::nullopt, false},
      {"listed container and codec: AAC in M4A", made("b.m4a", {"-c:a", "aac"}), std::string("m4a"), true},
  };
  // Relative names resolve against the working folder, so run from the folder that holds them.
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  std::vector<std::string> results;
  for (const auto& c : cases) {
    auto clip = decode_compressed_audio(c.payload, c.hint);
    results.push_back(clip.ok() ? "decoded" : "refused: " + clip.error());
  }
  std::filesystem::current_path(previous);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    if (cases[i].decodes) EXPECT_EQ(results[i], "decoded");
    else EXPECT_TRUE(results[i].starts_with("refused")) << results[i];
  }
}

// A float WAV (which our own reader leaves to FFmpeg) with NaN samples: they read as silence.
TEST(CompressedAudio, NanFloatSamplesReadAsSilence) {
  const std::vector<float> values{0.5f, std::nanf(""), -0.5f, -std::nanf(""), 2.0f};
  std::string data;
  for (float v : values) data.append(reinterpret_cast<const char*>(&v), sizeof v);
  auto u32 = [](std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [](std::uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
  const std::string fmt = u16(3) + u16(1) + u32(16000) + u32(64000) + u16(4) + u16(32);
  const std::string body = "WAVEfmt " + u32(std::uint32_t(fmt.size())) + fmt + "data" + u32(std::uint32_t(data.size())) + data;
  auto clip = decode_compressed_audio("RIFF" + u32(std::uint32_t(body.size())) + body, std::nullopt);
  ASSERT_TRUE(clip.ok()) << clip.error();
  EXPECT_EQ(clip->samples, (std::vector<std::int16_t>{16384, 0, -16384, 0, 32767}));
}

TEST(CompressedAudio, TruncatedFileGivesTheSamplesPresent) {
  AudioScratch dir;
  dir.write("in.wav", build_wav(16000, test::sine_samples(440, 16000, 1.0)));
  test::run_tool({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", (dir.path() / "in.wav").string(), "-c:a",
                  "libmp3lame", (dir.path() / "a.mp3").string()});
  std::string bytes = dir.read("a.mp3");
  bytes.resize(bytes.size() / 2);
  bytes[bytes.size() / 2] ^= 0x5A;  // a damaged packet in the middle costs only that packet
  auto clip = decode_compressed_audio(bytes, std::string("mp3"));
  ASSERT_TRUE(clip.ok()) << clip.error();
  EXPECT_GT(clip->samples.size(), 4000u);
  EXPECT_LT(clip->samples.size(), 14000u);
}


// A clip kept to its first samples comes out the same when only those are decoded and resampled,
// at rates above, below and at the clock's, from compressed files and from WAV.
TEST(CompressedAudio, KeepingTheStartDecodesOnlyWhatItNeedsWithTheSameSamples) {
  AudioScratch dir;
  constexpr std::size_t kKeep = 65528;
  struct Case {
    std::uint32_t rate;
    std::string file;
    std::vector<std::string> codec;
  };
  const Case cases[] = {
      {44100, "a.mp3", {"-c:a", "libmp3lame"}}, {22050, "b.mp3", {"-c:a", "libmp3lame"}},
      {8000, "c.mp3", {"-c:a", "libmp3lame"}},  {48000, "d.ogg", {"-c:a", "libvorbis"}},
      {16000, "e.mp3", {"-c:a", "libmp3lame"}}, {48000, "f.wav", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Ten seconds: longer than the kept part at every rate.
    std::string wav = build_wav(c.rate, test::sine_samples(330, c.rate, 10.0));
    std::string bytes = wav;
    if (!c.codec.empty()) {
      dir.write("in.wav", wav);
      std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", (dir.path() / "in.wav").string()};
      argv.insert(argv.end(), c.codec.begin(), c.codec.end());
      argv.push_back((dir.path() / c.file).string());
      test::run_tool(argv);
      bytes = dir.read(c.file);
    }
    std::string hint = c.file.substr(2);
    auto whole = decode_audio_to_wav16k(bytes, hint);
    auto kept = decode_audio_to_wav16k(bytes, hint, kKeep);
    ASSERT_TRUE(whole.ok() && kept.ok());
    auto all = parse_wav(*whole)->samples;
    auto start = parse_wav(*kept)->samples;
    ASSERT_GT(all.size(), kKeep);
    all.resize(kKeep);
    EXPECT_EQ(start, all);
    if (c.codec.empty()) continue;
    auto decoded = decode_compressed_audio(bytes, hint, kKeep);
    ASSERT_TRUE(decoded.ok());
    EXPECT_LT(decoded->samples.size(), resample_input_for(c.rate, kKeep) + 4096) << "decoding stopped early";
  }
}

}  // namespace
}  // namespace kh
