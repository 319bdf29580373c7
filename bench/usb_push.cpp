// A 10 s speech clip staged and played on the simulated clock over a pseudo-terminal
// (`usb_push_adpcm`: tts_begin, 600-byte tts_chunk slices, tts_play, each reply awaited and
// checked), against a yardstick in the same run that moves exactly the same frames over the same
// terminal and reads the same replies without waiting between frames. The simulated clock paces
// its side at about the clock's USB serial rate in both. Goal: the push within 1.25x the
// yardstick.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "audio/toolkit.h"
#include "clock_voice/speech_push.h"
#include "link/usb_serial.h"
#include "support/link_fixtures.h"
#include "support/sim_clock.h"
#include "support/sim_clock_voice.h"
#include "usb_replay.h"

namespace {

constexpr std::size_t kLineRate = 1000000;  // bytes per second

std::string ten_second_clip() {
  std::vector<std::int16_t> samples(160000);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<std::int16_t>(8000.0 * std::sin(0.05 * static_cast<double>(i)) *
                                           std::sin(0.0007 * static_cast<double>(i)));
  return kh::encode_ima_adpcm(samples);
}

struct Rig {
  kh::test::ScratchDir scratch;
  kh::test::SimClock sim;
  kh::test::SimClockVoice voice{sim};
  kh::DeviceLinkState link = kh::test::loopback_link_state(scratch.path());
  std::string clip = ten_second_clip();
  std::vector<std::string> frames;  // what one push writes, without the opening PING

  Rig() { sim.set_line_rate(kLineRate); }

  kh::Status prime() {
    auto pushed = push();
    if (!pushed) return kh::fail(pushed.error());
    frames = kh::bench::recorded_mcp_frames(sim);
    return {};
  }

  kh::Result<kh::CommandResult> push() {
    const auto now = std::chrono::steady_clock::now();
    return kh::usb_push_adpcm(kh::ClipTag::none(), link, sim.pty_path(), clip, now, now, std::nullopt);
  }

  kh::Status replay() { return kh::bench::replay_frames(link.usb, sim.pty_path(), frames, "@@HIL_ACK"); }
};

void BM_UsbPush10s(benchmark::State& state) {
  Rig* rig = kh::bench::ready_rig<Rig>(state);
  if (rig == nullptr) return;
  kh::bench::time_each_step(state, [rig] { return rig->push(); });
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(rig->clip.size()));
}
BENCHMARK(BM_UsbPush10s)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SameFramesBackToBack(benchmark::State& state) {
  Rig* rig = kh::bench::ready_rig<Rig>(state);
  if (rig == nullptr) return;
  kh::bench::time_each_step(state, [rig] { return rig->replay(); });
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(rig->clip.size()));
}
BENCHMARK(BM_SameFramesBackToBack)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
