/*
 * Test helpers keep audio files in a private temporary folder, run external tools such as ffmpeg
 * and espeak-ng under a one-minute deadline, and build or read 16-bit PCM samples and a one-block
 * IMA-ADPCM WAV by hand. AudioScratch owns its folder from construction to destruction, and write
 * and read name files inside it.
 */
#include "audio_tools.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <fstream>
#include <numbers>
#include <sstream>

#include "platform/child_process.h"

namespace kh::test {

AudioScratch::AudioScratch() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kh-audio-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place and creates the folder, so pattern then holds its real
  // name.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
}

AudioScratch::~AudioScratch() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(dir_, ec);
}

std::filesystem::path AudioScratch::write(const std::string& name, const std::string& bytes) const {
  // The temporary stream is closed at the end of this statement, so the bytes are on disk before
  // the path is returned.
  std::ofstream(dir_ / name, std::ios::binary) << bytes;
  return dir_ / name;
}

std::string AudioScratch::read(const std::string& name) const {
  std::ifstream in(dir_ / name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void run_tool(const std::vector<std::string>& argv) {
  platform::ChildRun run;
  run.argv = argv;
  run.deadline = std::chrono::milliseconds(60000);
  auto out = platform::run_child(run);
  // ASSERT here returns from run_tool only; the calling test goes on after a fatal failure unless
  // it checks for one.
  ASSERT_TRUE(out.ok()) << argv[0] << ": " << out.error();
  ASSERT_EQ(out->exit_code, 0) << argv[0] << ": " << out->err;
}

std::string espeak_phonemes(const std::string& voice, const std::string& text) {
  platform::ChildRun run;
  run.argv = {"espeak-ng", "-q", "-v", voice, "-x", text};
  run.deadline = std::chrono::milliseconds(60000);
  auto out = platform::run_child(run);
  // EXPECT rather than ASSERT because the function returns a value; the caller gets an empty
  // string on failure.
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error());
  if (!out.ok()) return "";
  EXPECT_EQ(out->exit_code, 0) << out->err;
  return out->out;
}

std::vector<std::int16_t> sine_samples(double hz, std::uint32_t rate, double seconds, double peak) {
  // The count truncates rate * seconds: 24000 * 0.5 gives 12000.
  std::vector<std::int16_t> out(static_cast<std::size_t>(rate * seconds));
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::int16_t>(std::lround(peak * std::sin(2 * std::numbers::pi * hz * i / rate)));
  return out;
}

std::vector<std::int16_t> raw_samples(const std::string& bytes) {
  // An odd trailing byte is ignored.
  std::vector<std::int16_t> out(bytes.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::int16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                       static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
  return out;
}

std::string pcm_bytes(const std::vector<std::int16_t>& samples) {
  std::string out;
  out.reserve(2 * samples.size());
  for (std::int16_t s : samples) {
    // Going through uint16_t keeps the two's-complement bits, so -1 writes 0xff 0xff.
    out.push_back(static_cast<char>(static_cast<std::uint16_t>(s) & 0xff));
    out.push_back(static_cast<char>(static_cast<std::uint16_t>(s) >> 8));
  }
  return out;
}

namespace {
// Writes the low `bytes` bytes of v, least significant first.
void put(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
}  // namespace

std::string ima_wav_of_clip(const std::string& clip, std::uint32_t rate) {
  const auto block = static_cast<std::uint32_t>(clip.size());
  std::string out = "RIFF";
  // The RIFF size counts "WAVE" (4), the fmt chunk with its header (28), the fact chunk (12) and
  // the data header (8), then the block.
  put(out, 4 + 28 + 12 + 8 + block, 4);
  out += "WAVEfmt ";
  put(out, 20, 4);
  // Format tag 17 is IMA ADPCM, on one channel.
  put(out, 17, 2);
  put(out, 1, 2);
  put(out, rate, 4);
  // Byte rate is rate * block / samples per block. A 256-byte block holds 505 samples, so at 16000
  // Hz it is 8110 after integer division.
  put(out, rate * block / (2 * (block - 4) + 1), 4);
  put(out, block, 2);
  put(out, 4, 2);
  // Two extra format bytes follow, holding the samples per block.
  put(out, 2, 2);
  put(out, 2 * (block - 4) + 1, 2);  // samples per block: the header's sample and two per byte
  out += "fact";
  put(out, 4, 4);
  put(out, 2 * (block - 4) + 1, 4);
  out += "data";
  put(out, block, 4);
  out += clip;
  return out;
}

}  // namespace kh::test
