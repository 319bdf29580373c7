#pragma once
// A private PulseAudio server for playback tests, on a socket in a temporary folder: its sink is a
// null sink (it consumes audio at the real rate, as a sound card would), or, with `Sink::recording`,
// a sink that writes what it plays to a pipe so a test can hear whether anything was played. While
// the object lives, PULSE_SERVER points this process's clients at it; it is stopped with the object.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_home.h"

namespace kh::test {

class PrivateSoundServer {
 public:
  enum class Sink { null_sink, recording };
  explicit PrivateSoundServer(Sink sink = Sink::null_sink);
  ~PrivateSoundServer();
  PrivateSoundServer(const PrivateSoundServer&) = delete;
  PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

  bool running() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }

  // The streams playing into the sink right now (pactl's sink inputs).
  int playing_streams() const;
  // Suspends the sink (it takes no more audio, as a sound card that stalls) or resumes it.
  bool suspend_sink(bool suspended) const;
  // With a recording sink: reads what it plays until a sample that is not silence comes, at most
  // `limit`.
  bool heard_sound(std::chrono::seconds limit = std::chrono::seconds(30));

 private:
  std::filesystem::path dir_;
  std::filesystem::path socket_;
  std::string sink_name_;
  int pid_ = -1;
  int pipe_fd_ = -1;
  std::string failure_;
  std::optional<ScopedEnv> server_env_;
  std::optional<ScopedEnv> config_env_;
};

// A sound server that hangs: its socket takes every connection and never answers a byte, so a
// client waits for the reply to its first request until its own time-out. While the object lives,
// PULSE_SERVER points this process's clients at it.
class StalledSoundServer {
 public:
  StalledSoundServer();
  ~StalledSoundServer();
  StalledSoundServer(const StalledSoundServer&) = delete;
  StalledSoundServer& operator=(const StalledSoundServer&) = delete;

  bool running() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }
  // Waits until a client has connected, at most `limit`.
  bool wait_for_client(std::chrono::seconds limit) const;
  // The clients that have connected so far, every connection made before the call among them.
  int clients() const;

 private:
  void serve(std::vector<int>& held);

  std::filesystem::path dir_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::atomic<int> clients_{0};
  mutable std::mutex accepting_;  // held from taking a client off the listener until it is counted
  std::thread thread_;
  std::string failure_;
  std::optional<ScopedEnv> server_env_;
  std::optional<ScopedEnv> config_env_;
};

}  // namespace kh::test
