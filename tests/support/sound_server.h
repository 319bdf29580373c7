#pragma once
// A real PulseAudio server for tests of desktop playback: private to the test (its own runtime
// folder and socket, no D-Bus, no real device), with one sink that writes what it plays to a
// FIFO, so a test can hear whether anything was played. PULSE_SERVER points at it while the object
// lives.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "support/link_fixtures.h"
#include "support/temp_home.h"

namespace kh::test {

class SoundServer {
 public:
  SoundServer();
  ~SoundServer();
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  bool running() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }
  // Reads what the sink plays until a sample that is not silence comes, at most `limit`.
  bool heard_sound(std::chrono::seconds limit = std::chrono::seconds(30));

 private:
  ScratchDir dir_;
  int pid_ = -1;
  int sink_fd_ = -1;
  std::string failure_;
  std::optional<ScopedEnv> server_;
  std::optional<ScopedEnv> config_;
};

}  // namespace kh::test
