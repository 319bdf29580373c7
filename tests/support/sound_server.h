#pragma once
// A private PulseAudio server for playback tests: a null sink (it consumes audio at the real
// rate, as a sound card would) on a socket in a temporary folder. While the object lives,
// PULSE_SERVER points this process's clients at it; it is stopped with the object.
#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_home.h"

namespace kh::test {

class PrivateSoundServer {
 public:
  PrivateSoundServer();
  ~PrivateSoundServer();
  PrivateSoundServer(const PrivateSoundServer&) = delete;
  PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

  bool running() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }

  // The streams playing into the sink right now (pactl's sink inputs).
  int playing_streams() const;
  // Suspends the sink (it takes no more audio, as a sound card that stalls) or resumes it.
  bool suspend_sink(bool suspended) const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path socket_;
  int pid_ = -1;
  std::string failure_;
  std::optional<ScopedEnv> server_env_;
  std::optional<ScopedEnv> config_env_;
};

}  // namespace kh::test
