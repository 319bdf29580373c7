#pragma once
// Real audio tools (sox, ffmpeg) as oracles, run on files in a private temporary folder.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kh::test {

class AudioScratch {
 public:
  AudioScratch();
  ~AudioScratch();
  AudioScratch(const AudioScratch&) = delete;
  AudioScratch& operator=(const AudioScratch&) = delete;

  const std::filesystem::path& path() const { return dir_; }
  std::filesystem::path write(const std::string& name, const std::string& bytes) const;
  std::string read(const std::string& name) const;

 private:
  std::filesystem::path dir_;
};

// Runs a program to its end; a failure to start or a non-zero exit fails the calling test.
void run_tool(const std::vector<std::string>& argv);

// espeak-ng's phonemes (-x) for the text in the voice ("sit/cmn-Latn-pinyin+f2"). A stretch read
// with another language's rules is marked, as "(en)" for English.
std::string espeak_phonemes(const std::string& voice, const std::string& text);

// A sine tone of `seconds` at `rate`, amplitude `peak`.
std::vector<std::int16_t> sine_samples(double hz, std::uint32_t rate, double seconds, double peak = 12000.0);

// Raw signed 16-bit little-endian samples (what sox writes for "-t raw -e signed -b 16").
std::vector<std::int16_t> raw_samples(const std::string& bytes);
// The other way: samples as raw signed 16-bit little-endian bytes (a clock's local-talk recording).
std::string pcm_bytes(const std::vector<std::int16_t>& samples);

// A mono IMA-ADPCM WAV holding `clip` as its one block.
std::string ima_wav_of_clip(const std::string& clip, std::uint32_t rate = 16000);

}  // namespace kh::test
