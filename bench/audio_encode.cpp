// A speech clip from a service (24 kHz mono WAV) to a 16 kHz IMA-ADPCM clip file: read, shape and
// encode, write. sox does the same conversion on the same file in the same run as the yardstick;
// the goal for the 5-minute clip is at most a fifth of sox's time. Both rows are timed on the wall
// clock (sox's work is in a child, which the process's CPU time leaves out) and repeated alike,
// so that their medians compare.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>

#include "audio/toolkit.h"
#include "core/paths.h"

namespace {

namespace fs = std::filesystem;

// Speech-like material: a few partials with a slow envelope, 24 kHz.
std::string service_wav(int seconds) {
  const std::uint32_t rate = 24000;
  std::vector<std::int16_t> samples(static_cast<std::size_t>(rate) * seconds);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    const double envelope = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 3 * t);
    const double v = 0.5 * std::sin(2 * std::numbers::pi * 180 * t) + 0.3 * std::sin(2 * std::numbers::pi * 720 * t) +
                     0.2 * std::sin(2 * std::numbers::pi * 2300 * t);
    samples[i] = static_cast<std::int16_t>(std::lround(9000 * envelope * v));
  }
  return kh::build_wav(rate, samples);
}

struct Scratch {
  fs::path dir;
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "kh-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// The settings both rows share.
void timed_alike(benchmark::internal::Benchmark* b) {
  b->Arg(30)->Arg(300)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0)->Repetitions(5);
}

fs::path input_file(const Scratch& scratch, int seconds) {
  fs::path path = scratch.dir / ("in_" + std::to_string(seconds) + ".wav");
  if (!fs::exists(path)) std::ofstream(path, std::ios::binary) << service_wav(seconds);
  return path;
}

void BM_OursWavToClockClip(benchmark::State& state) {
  Scratch scratch;
  const fs::path in = input_file(scratch, static_cast<int>(state.range(0)));
  const fs::path out = scratch.dir / "out.adpcm";
  for (auto _ : state) {
    auto bytes = kh::read_file(in);
    if (!bytes) {
      state.SkipWithError(bytes.error().c_str());
      return;
    }
    auto clip = kh::encode_wav_to_adpcm(*bytes);
    if (!clip) {
      state.SkipWithError(clip.error().c_str());
      return;
    }
    std::ofstream(out, std::ios::binary) << *clip;
  }
}
BENCHMARK(BM_OursWavToClockClip)->Apply(timed_alike);

void BM_SoxWavToImaAdpcm(benchmark::State& state) {
  Scratch scratch;
  const fs::path in = input_file(scratch, static_cast<int>(state.range(0)));
  const std::string out = (scratch.dir / "out.wav").string();
  for (auto _ : state) {
    pid_t pid = fork();
    if (pid == 0) {
      execlp("sox", "sox", in.c_str(), "-r", "16000", "-c", "1", "-e", "ima-adpcm", out.c_str(), nullptr);
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("sox failed (is it installed?)");
      return;
    }
  }
}
BENCHMARK(BM_SoxWavToImaAdpcm)->Apply(timed_alike);

}  // namespace
