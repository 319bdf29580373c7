#include <gtest/gtest.h>

#include <cstring>

#include "audio/toolkit.h"
#include "recorder/klvy.h"
#include "support/audio_tools.h"
#include "support/sim_clock_recorder.h"

namespace kh {
namespace {

std::uint32_t u32_at(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

std::string header(std::uint32_t rate, std::uint32_t count) {
  std::string h = "KLVY";
  h.append(28, '\0');
  std::memcpy(h.data() + 8, &rate, 4);
  std::memcpy(h.data() + 16, &count, 4);
  return h;
}

std::vector<std::int16_t> wav_samples(const std::string& wav) {
  auto clip = parse_wav(wav);
  EXPECT_TRUE(clip) << clip.error();
  return clip ? clip->samples : std::vector<std::int16_t>{};
}

// The blocks wrapped as an IMA ADPCM WAV and decoded by sox are the oracle (sox expands the codes
// with the reference shifts and adds, as the clock does; ffmpeg multiplies and rounds differently).
std::vector<std::int16_t> sox_decode(const std::string& klvy) {
  test::AudioScratch scratch;
  auto in = scratch.write("in.wav", test::klvy_blocks_as_ima_wav(klvy));
  auto out = scratch.path() / "out.raw";
  test::run_tool({"sox", in.string(), "-t", "raw", "-e", "signed", "-b", "16", out.string()});
  return test::raw_samples(scratch.read("out.raw"));
}

TEST(Klvy, DecodesBlocksExactlyAsSoxDoes) {
  auto tone = test::sine_samples(440, 16000, 0.5, 14000);  // 8000 samples: 15 full blocks and a short one
  for (auto& s : tone) s = static_cast<std::int16_t>(s + ((&s - tone.data()) % 7) * 300 - 900);
  std::string klvy = test::encode_klvy(tone, 16000, 0);
  std::size_t full = (klvy.size() - 32) / 256 * 256;
  std::string whole_blocks = klvy.substr(0, 32 + full);  // the WAV form has whole blocks only

  auto wav = convert_klvy_recording(whole_blocks);
  ASSERT_TRUE(wav) << wav.error();
  auto ours = wav_samples(*wav);
  auto theirs = sox_decode(whole_blocks);
  ASSERT_EQ(ours.size(), full / 256 * 505);
  ASSERT_EQ(ours.size(), theirs.size());
  EXPECT_EQ(ours, theirs);
}

TEST(Klvy, HeaderRatesCountsAndShortBlocks) {
  std::string block(256, '\0');
  block[0] = 0x10;
  block[2] = 5;
  for (std::size_t i = 4; i < 256; ++i) block[i] = static_cast<char>(0x37 + i);
  struct Case {
    std::uint32_t rate, count;
    std::string body;
    std::uint32_t want_rate;
    std::size_t want_samples;
  } cases[] = {
      {16000, 0, "", 16000, 0},                             // header only
      {0, 0, "", 8000, 0},
      {7999, 0, block, 8000, 505},
      {8000, 0, block, 8000, 505},
      {8001, 0, block, 8001, 505},
      {16000, 0, block + block + "abc", 16000, 1010},       // a remainder under 4 bytes is ignored
      {16000, 0, block + block.substr(0, 4), 16000, 506},   // a last block of its header only
      {16000, 600, block + block, 16000, 600},               // the count cuts
      {16000, 2000, block + block, 16000, 1010},             // but never pads
      {16000, 4294967295u, block, 16000, 505},               // a huge count sizes nothing
  };
  for (const auto& c : cases) {
    auto wav = convert_klvy_recording(header(c.rate, c.count) + c.body);
    ASSERT_TRUE(wav) << wav.error();
    EXPECT_EQ(u32_at(*wav, 24), c.want_rate);
    EXPECT_EQ(u32_at(*wav, 28), c.want_rate * 2);
    EXPECT_EQ(u32_at(*wav, 40), c.want_samples * 2);
    EXPECT_EQ(u32_at(*wav, 4), c.want_samples * 2 + 36);
    EXPECT_EQ(wav->size(), 44 + c.want_samples * 2);
    EXPECT_EQ(wav->substr(0, 16), std::string("RIFF", 4) + wav->substr(4, 4) + "WAVEfmt ");
  }
  // The wrapped copy of the two blocks agrees with sox as well.
  auto two = header(16000, 0) + block + block;
  EXPECT_EQ(wav_samples(*convert_klvy_recording(two)), sox_decode(two));
}

TEST(Klvy, StepIndexIsCappedAndThePredictorSaturates) {
  std::string block(256, '\0');
  block[0] = static_cast<char>(0xF0);  // predictor 32752
  block[1] = 0x7F;
  block[2] = static_cast<char>(200);  // index 200 reads as 88
  for (std::size_t i = 4; i < 256; ++i) block[i] = 0x77;  // every code +7: up and up
  auto samples = wav_samples(*convert_klvy_recording(header(16000, 0) + block));
  ASSERT_EQ(samples.size(), 505u);
  EXPECT_EQ(samples[0], 32752);
  EXPECT_EQ(samples[1], 32767);
  EXPECT_EQ(samples.back(), 32767);
  // The same block with index 88 written out decodes identically.
  std::string capped = block;
  capped[2] = 88;
  EXPECT_EQ(samples, wav_samples(*convert_klvy_recording(header(16000, 0) + capped)));
}

TEST(Klvy, PassesWavThroughAndRefusesOtherHeaders) {
  std::string riff = "RIFF\x01\x02\x03\x04WAVEjunk";
  auto same = convert_klvy_recording(riff);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, riff);
  for (const std::string& bad : {std::string("RIFF\0\0\0\0AVIX", 12), std::string("KLVY", 4) + std::string(27, '\0'),
                                 std::string("ABCDEFGHIJK"), std::string(64, 'x'), std::string()}) {
    auto refused = convert_klvy_recording(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Invalid KLVY/WAV recording header");
  }
}

// Feeds the input in pieces of `piece` bytes and puts the final header in place, as a download does.
Result<std::string> convert_in_pieces(std::string_view input, std::size_t piece) {
  std::string out;
  KlvyWavStream stream([&out](std::string_view bytes) -> Status {
    out.append(bytes);
    return {};
  });
  for (std::size_t at = 0; at < input.size(); at += piece) {
    if (auto fed = stream.feed(input.substr(at, piece)); !fed) return fail(fed.error());
  }
  auto header = stream.finish();
  if (!header) return fail(header.error());
  if (*header) out.replace(0, header->value().size(), **header);
  return out;
}

TEST(Klvy, ConversionInPiecesGivesTheSameFile) {
  std::string blocks = test::encode_klvy(test::sine_samples(440, 16000, 0.3), 16000).substr(32);
  const std::pair<const char*, std::string> inputs[] = {
      {"blocks and a tail", header(16000, 0) + blocks + std::string(77, '\x35')},
      {"a tail of 3", header(16000, 0) + blocks.substr(0, 512) + "abc"},
      {"cut to the declared count", header(22050, 600) + blocks},
      {"header only", header(0, 0)},
      {"a wav", "RIFF\x01\x02\x03\x04WAVE" + blocks},
      {"the shortest wav", "RIFF\x01\x02\x03\x04WAVE"},
      {"short klvy", header(16000, 0).substr(0, 31)},
      {"riff without wave", "RIFF\0\0\0\0AVIX" + blocks},
      {"other magic", "OggS" + blocks},
      {"short riff", "RIFF\0\0\0\0WAV"},
      {"empty", ""},
  };
  for (const auto& [name, input] : inputs) {
    const auto whole = convert_klvy_recording(input);
    for (std::size_t piece : {1u, 3u, 31u, 32u, 33u, 255u, 256u, 257u, 70000u}) {
      SCOPED_TRACE(std::string(name) + ", pieces of " + std::to_string(piece));
      const auto streamed = convert_in_pieces(input, piece);
      ASSERT_EQ(static_cast<bool>(streamed), static_cast<bool>(whole));
      if (whole) {
        EXPECT_TRUE(*streamed == *whole);
      } else {
        EXPECT_EQ(streamed.error(), "Invalid KLVY/WAV recording header");
      }
    }
  }
}

TEST(Klvy, StreamingStopsAtAForeignHeaderAndAtAFailingSink) {
  // A body that can be neither is refused from its first bytes, before the rest arrives.
  for (const std::string& start : {std::string("<htm"), std::string("RIFF\0\0\0\0AVI ", 12)}) {
    int written = 0;
    KlvyWavStream stream([&](std::string_view) -> Status {
      ++written;
      return {};
    });
    auto fed = stream.feed(start);
    ASSERT_FALSE(fed) << start;
    EXPECT_EQ(fed.error(), "Invalid KLVY/WAV recording header");
    EXPECT_FALSE(stream.feed(std::string(4096, 'x')));
    EXPECT_EQ(written, 0);
  }
  // A full disk ends the conversion with the disk's error.
  KlvyWavStream stream([](std::string_view) -> Status { return fail("No space left on device"); });
  auto fed = stream.feed(header(16000, 0) + std::string(256 * 300, '\0'));
  ASSERT_FALSE(fed);
  EXPECT_EQ(fed.error(), "No space left on device");
}

}  // namespace
}  // namespace kh
