// One local-talk turn answered over USB on the simulated clock (`run_local_talk_turn`: the
// recording pulled, recognised, answered and spoken, the reply pushed and played) with a vendor
// cloud on loopback that answers at once, against a yardstick in the same run that moves exactly
// the same frames over the same terminal and reads the same replies without waiting between
// frames. The simulated clock paces its side at the clock's USB serial rate in both. Goal: the
// turn within 1.3x the yardstick.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "state/app_state.h"
#include "audio/toolkit.h"
#include "conversation/local_talk_turn.h"
#include "link/usb_serial.h"
#include "support/audio_tools.h"
#include "support/http_server.h"
#include "support/link_fixtures.h"
#include "support/sim_clock.h"
#include "support/sim_clock_voice.h"
#include "usb_replay.h"
#include "support/temp_home.h"

namespace {

constexpr std::size_t kLineRate = 1000000;  // bytes per second
const char* kMac = "AA:BB:CC:DD:EE:01";

// Two seconds of 16-bit PCM, as the clock records a question.
std::string question_pcm() {
  return kh::test::pcm_bytes(kh::test::sine_samples(300, 16000, 2.0, 9000.0));
}

struct Rig {
  kh::test::TempHome home;
  kh::test::ScratchDir scratch;
  kh::test::SimClock sim;
  kh::test::SimClockVoice voice{sim};
  std::string answer_wav = kh::build_wav(16000, kh::test::sine_samples(440, 16000, 1.5));
  kh::test::HttpServer cloud{[this](const kh::test::ServedRequest& r) -> kh::test::ServedResponse {
    if (r.target == "/api/v1/cloud/asr") return {200, "application/json", R"({"ok":true,"text":"what time is it"})"};
    if (r.target == "/api/v1/cloud/tts") return {200, "audio/wav", answer_wav};
    if (r.target == "/api/v1/cloud/chat") return {200, "application/json", R"({"reply":"It is nine o'clock."})"};
    return {404, "application/json", "{}"};
  }};
  std::shared_ptr<kh::AppState> state = std::make_shared<kh::AppState>();
  kh::DesktopSettings settings;
  std::string pcm = question_pcm();
  std::uint64_t seq = 0;
  std::vector<std::string> frames;  // what one turn writes, without the opening PING

  Rig() {
    state->link = kh::test::loopback_link_state(scratch.path());
    settings = kh::test::usb_sim_clock_settings(sim);
    settings.cloud_base_url = cloud.base_url();
    settings.cloud_fallback_to_local = false;
    settings.asr_locale = "en-US";
    state->settings.set(settings);
    sim.set_line_rate(kLineRate);
    sim.clear_records();
  }

  kh::Status prime() {
    auto first = turn();
    if (!first) return first;
    frames = kh::bench::recorded_mcp_frames(sim);
    return {};
  }

  kh::Status turn() {
    ++seq;
    kh::test::parley_waits_for_answer(voice, sim, *state, kMac, seq, pcm);
    auto answered = kh::run_local_talk_turn(*state, settings, kMac, kh::ClockIntercomLink{sim.pty_path(), std::nullopt}, seq);
    if (!answered) return kh::fail(answered.error());
    return {};
  }

  kh::Status replay() { return kh::bench::replay_frames(state->link.usb, sim.pty_path(), frames, "@@HIL"); }
};

void BM_LocalTalkTurnOverUsb(benchmark::State& state) {
  Rig* rig = kh::bench::ready_rig<Rig>(state);
  if (rig == nullptr) return;
  kh::bench::time_each_step(state, [rig] { return rig->turn(); });
}
BENCHMARK(BM_LocalTalkTurnOverUsb)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SameFramesBackToBack(benchmark::State& state) {
  Rig* rig = kh::bench::ready_rig<Rig>(state);
  if (rig == nullptr) return;
  kh::bench::time_each_step(state, [rig] { return rig->replay(); });
  state.counters["frames"] = static_cast<double>(rig->frames.size());
}
BENCHMARK(BM_SameFramesBackToBack)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
