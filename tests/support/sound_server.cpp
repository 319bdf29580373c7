#include "support/sound_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace kh::test {

SoundServer::SoundServer() {
  namespace fs = std::filesystem;
  const fs::path runtime = dir_.path() / "runtime";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  const fs::path socket = runtime / "native";
  const fs::path sink = runtime / "sink";
  std::vector<std::string> args = {
      "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes", "--use-pid-file=no",
      "--log-target=stderr", "--log-level=error",
      "-L", "module-native-protocol-unix socket=" + socket.string() + " auth-anonymous=1",
      "-L", "module-pipe-sink file=" + sink.string() + " sink_name=heard format=s16le rate=16000 channels=1",
  };
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Its own home and runtime folder: nothing of the machine's sound setup is read or changed.
  std::vector<std::string> env = {"HOME=" + dir_.path().string(), "XDG_RUNTIME_DIR=" + runtime.string(),
                                  "XDG_CONFIG_HOME=" + (dir_.path() / "config").string(), "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int rc = ::posix_spawnp(&pid_, "pulseaudio", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    failure_ = std::string("cannot start pulseaudio: ") + std::strerror(rc);
    return;
  }
  // Ready once both the socket and the sink's FIFO exist.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!(fs::exists(socket) && fs::exists(sink)) && std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      failure_ = "pulseaudio ended at start";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!fs::exists(socket) || !fs::exists(sink)) {
    failure_ = "pulseaudio did not start";
    return;
  }
  sink_fd_ = ::open(sink.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (sink_fd_ < 0) {
    failure_ = std::string("cannot open the sink: ") + std::strerror(errno);
    return;
  }
  server_.emplace("PULSE_SERVER", ("unix:" + socket.string()).c_str());
  config_.emplace("PULSE_CLIENTCONFIG", "/nonexistent");
}

SoundServer::~SoundServer() {
  server_.reset();
  config_.reset();
  if (sink_fd_ >= 0) ::close(sink_fd_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool SoundServer::heard_sound(std::chrono::seconds limit) {
  if (sink_fd_ < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[8192];
  while (std::chrono::steady_clock::now() < deadline) {
    struct pollfd p{sink_fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(sink_fd_, buffer, sizeof buffer);
    if (n <= 0) continue;
    for (ssize_t i = 0; i + 1 < n; i += 2)
      if (buffer[i] != 0 || buffer[i + 1] != 0) return true;
  }
  return false;
}

}  // namespace kh::test
