#pragma once
// The yardstick of the USB benchmarks: the MCP frames one conversation wrote, written again back
// to back on the same pseudo-terminal (same lock, port made ready, closed at the end) while this
// thread takes the replies, with no waiting between frames.
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/result.h"
#include "link/usb_serial.h"
#include "support/sim_clock.h"

namespace kh::bench {

// The rig a benchmark program's rows share, built once, before any of them starts its timed loop:
// its constructor sets the peers up and `prime()` runs the first conversation (which records the
// frames the yardstick replays). Answers nothing, with the benchmark skipped with the reason, when
// either failed; an exception from the set-up is such a failure, never the end of the program.
template <typename Rig>
Rig* ready_rig(benchmark::State& state) {
  struct Built {
    std::unique_ptr<Rig> rig;
    std::string error;
  };
  static const Built built = []() -> Built {
    try {
      auto rig = std::make_unique<Rig>();
      auto primed = rig->prime();
      if (!primed) return {nullptr, "the first conversation failed: " + primed.error()};
      return {std::move(rig), {}};
    } catch (const std::exception& e) {
      return {nullptr, std::string("the rig could not be set up: ") + e.what()};
    }
  }();
  if (!built.rig) state.SkipWithError(built.error.c_str());
  return built.rig.get();
}

// Runs `step` once per iteration; its first error ends the benchmark as skipped, with that text.
template <typename Step>
void time_each_step(benchmark::State& state, Step step) {
  for (auto _ : state) {
    auto done = step();
    if (!done) {
      state.SkipWithError(done.error().c_str());
      break;
    }
  }
}

// The MCP frames the simulated clock has received, without the PINGs and INFOs around them.
inline std::vector<std::string> recorded_mcp_frames(const test::SimClock& sim) {
  std::vector<std::string> frames;
  for (const auto& frame : sim.serial_frames())
    if (frame.rfind("@@HIL:ACTION:B64_MCP:", 0) == 0) frames.push_back(frame);
  return frames;
}

// Writes `frames` back to back and reads until as many lines holding `reply_marker` came back.
inline Status replay_frames(const UsbSerialLink& usb, const std::string& port_path, const std::vector<std::string>& frames,
                            std::string_view reply_marker) {
  return run_usb_conversation(usb, [&]() -> Status {
    auto ready = ensure_serial_port(usb, port_path);
    if (!ready) return fail(ready.error());
    return with_serial_port(usb, [&](OpenSerialPort& port) -> Status {
      Status written;
      std::thread writer([&] {
        for (const auto& frame : frames) {
          written = serial_write_all(port, frame + "\n");
          if (!written) return;
        }
      });
      std::size_t replies = 0;
      Status read;
      while (replies < frames.size()) {
        auto line = serial_read_line(port, std::chrono::milliseconds(2000));
        if (!line || !line->has_value()) {
          read = fail("reply missing");
          break;
        }
        replies += (*line)->find(reply_marker) != std::string::npos;
      }
      writer.join();
      if (!written) return written;
      return read;
    });
  });
}

}  // namespace kh::bench
