/*
 * Runs sound servers for playback tests in a temporary folder of their own. PrivateSoundServer
 * spawns pulseaudio with HOME and XDG folders pointing into that folder, loads a sink module and
 * then a UNIX-socket module, and waits until the socket accepts. Only after that does it point
 * PULSE_SERVER and PULSE_CLIENTCONFIG at it; the recording pipe, when requested, is opened just
 * before. The pactl helper drives the running server for suspend and stream counts.
 * StalledSoundServer instead runs its own listener thread that accepts and holds clients without
 * answering, counting them under a mutex that clients() also takes. Both destructors restore the
 * environment before tearing down.
 */
#include "support/sound_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/child_process.h"

extern char** environ;

namespace kh::test {

namespace {

// A connect succeeds only once a server listens on the path, so this is a readiness probe. Each
// call uses a fresh socket and closes it. The path is copied so that at least one NUL remains in
// sun_path.
bool accepts_connections(const std::filesystem::path& socket_path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

PrivateSoundServer::PrivateSoundServer(Sink sink) {
  std::string pattern = (std::filesystem::temp_directory_path() / "kh-pulse-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place. On failure dir_ stays empty and pid_ stays -1, so the
  // destructor removes and kills nothing.
  if (::mkdtemp(pattern.data()) == nullptr) {
    failure_ = std::string("mkdtemp: ") + std::strerror(errno);
    return;
  }
  dir_ = pattern;
  socket_ = dir_ / "native";
  // The client side: no autospawn of a server of the user's own, no cookie needed.
  std::ofstream(dir_ / "client.conf") << "autospawn = no\n";

  std::vector<std::string> env;
  // Variables that could lead pulseaudio to the user's own runtime folder, config, PULSE_ settings
  // or session bus are dropped; everything else passes through unchanged.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.starts_with("HOME=") || entry.starts_with("XDG_RUNTIME_DIR=") || entry.starts_with("XDG_CONFIG_HOME=") ||
        entry.starts_with("PULSE_") || entry.starts_with("DBUS_SESSION_BUS_ADDRESS="))
      continue;
    env.push_back(entry);
  }
  env.push_back("HOME=" + dir_.string());
  env.push_back("XDG_RUNTIME_DIR=" + dir_.string());
  env.push_back("XDG_CONFIG_HOME=" + (dir_ / "config").string());
  // "-n" skips the default startup script, so only the modules given with "-L" load. An idle time
  // of -1 keeps the server up for the whole test.
  std::vector<std::string> args = {"pulseaudio",
                                   "-n",
                                   "--daemonize=no",
                                   "--use-pid-file=no",
                                   "--exit-idle-time=-1",
                                   "--disable-shm=yes",
                                   "--log-target=stderr",
                                   "-L"};
  const auto pipe = dir_ / "sink";
  if (sink == Sink::recording) {
    sink_name_ = "kh_heard";
    // 16-bit mono samples, two bytes each; heard_sound relies on that layout.
    args.push_back("module-pipe-sink file=" + pipe.string() + " sink_name=" + sink_name_ +
                   " format=s16le rate=16000 channels=1");
  } else {
    sink_name_ = "kh_null";
    args.push_back("module-null-sink sink_name=" + sink_name_);
  }
  // Modules load in this order, and the socket takes connections as soon as its module has
  // loaded: loaded last, its answer below means the sink (and the recording pipe) exists.
  args.push_back("-L");
  args.push_back("module-native-protocol-unix auth-anonymous=1 socket=" + socket_.string());
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // stdin and stdout go to /dev/null. stderr goes to server.log, which is read back if the server
  // exits during startup.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "server.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // posix_spawnp searches PATH and returns an error number instead of setting errno, hence
  // strerror(rc).
  const int rc = ::posix_spawnp(&pid_, "pulseaudio", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    failure_ = std::string("cannot start pulseaudio: ") + std::strerror(rc);
    return;
  }
  // Ready once its socket answers; the limit only ends the wait for a server that failed.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!accepts_connections(socket_)) {
    int status = 0;
    // Reaps a server that died during startup; setting pid_ to -1 keeps the destructor from
    // signalling a reused pid.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      std::ifstream log(dir_ / "server.log");
      std::stringstream text;
      text << log.rdbuf();
      failure_ = "pulseaudio exited: " + text.str();
      return;
    }
    // On a timeout pid_ stays set, so the destructor still stops the process.
    if (std::chrono::steady_clock::now() > limit) {
      failure_ = "pulseaudio did not open its socket";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (sink == Sink::recording) {
    // The FIFO exists because the sink module loaded before the socket module. O_NONBLOCK lets the
    // open return without waiting for a writer.
    pipe_fd_ = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (pipe_fd_ < 0) {
      failure_ = std::string("cannot open the sink's pipe: ") + std::strerror(errno);
      return;
    }
  }
  // Set only on full success, so a failed server never redirects this process's clients.
  server_env_.emplace("PULSE_SERVER", ("unix:" + socket_.string()).c_str());
  config_env_.emplace("PULSE_CLIENTCONFIG", (dir_ / "client.conf").c_str());
}

PrivateSoundServer::~PrivateSoundServer() {
  // The environment is restored first, then the pipe is closed and the server stopped with SIGTERM
  // and reaped, and finally the folder is removed with errors ignored.
  server_env_.reset();
  config_env_.reset();
  if (pipe_fd_ >= 0) ::close(pipe_fd_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

namespace {

// Targets this server's socket explicitly; the 30-second deadline bounds a hung pactl.
Result<platform::ChildOutput> pactl(const std::filesystem::path& socket, std::vector<std::string> args) {
  platform::ChildRun run;
  run.argv = {"pactl", "--server=unix:" + socket.string()};
  run.argv.insert(run.argv.end(), args.begin(), args.end());
  run.deadline = std::chrono::seconds(30);
  return platform::run_child(run);
}

}  // namespace

bool PrivateSoundServer::suspend_sink(bool suspended) const {
  auto done = pactl(socket_, {"suspend-sink", sink_name_, suspended ? "1" : "0"});
  // Returns false both when pactl cannot run and when it exits nonzero.
  return done && done->exit_code == 0;
}

// "list short" prints one line per sink input, so two playing streams give two newlines and return
// 2. Failure returns -1, which is distinct from 0 streams.
int PrivateSoundServer::playing_streams() const {
  auto done = pactl(socket_, {"list", "short", "sink-inputs"});
  if (!done || done->exit_code != 0) return -1;
  int lines = 0;
  for (char c : done->out)
    if (c == '\n') ++lines;
  return lines;
}

// Each poll lasts at most 100 ms so the deadline is rechecked. Any nonzero byte in a two-byte
// sample counts as sound; an odd trailing byte of a read is not examined. Without a recording sink
// it returns false at once.
bool PrivateSoundServer::heard_sound(std::chrono::seconds limit) {
  if (pipe_fd_ < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[8192];
  while (std::chrono::steady_clock::now() < deadline) {
    struct pollfd p{pipe_fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(pipe_fd_, buffer, sizeof buffer);
    if (n <= 0) continue;
    for (ssize_t i = 0; i + 1 < n; i += 2)
      if (buffer[i] != 0 || buffer[i + 1] != 0) return true;
  }
  return false;
}

// Same folder layout as the private server, but the socket is bound here. On any setup failure the
// thread never starts.
StalledSoundServer::StalledSoundServer() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kh-pulse-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    failure_ = std::string("mkdtemp: ") + std::strerror(errno);
    return;
  }
  dir_ = pattern;
  std::ofstream(dir_ / "client.conf") << "autospawn = no\n";
  const std::filesystem::path socket_path = dir_ / "native";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) {
    failure_ = std::string("cannot listen: ") + std::strerror(errno);
    return;
  }
  // Descriptors still held when serve returns or throws are closed here; an exception is only
  // printed.
  thread_ = std::thread([this] {
    std::vector<int> held;
    try {
      serve(held);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[stalled sound server] %s\n", e.what());
    }
    for (int fd : held) ::close(fd);
  });
  server_env_.emplace("PULSE_SERVER", ("unix:" + socket_path.string()).c_str());
  config_env_.emplace("PULSE_CLIENTCONFIG", (dir_ / "client.conf").c_str());
}

// The loop waits with no time-out. It wakes for a new connection, for a held client hanging up, or
// for the stop pipe, which ends it.
void StalledSoundServer::serve(std::vector<int>& held) {
  for (;;) {
    // The held clients are watched only for hanging up (poll reports that unasked): a test that
    // connects many times keeps no descriptors of clients that left.
    std::vector<pollfd> fds{{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    for (int fd : held) fds.push_back({fd, 0, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    // held is rebuilt each round: clients whose poll reported anything are closed and the rest
    // kept.
    held.clear();
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents != 0)
        ::close(fds[i].fd);
      else
        held.push_back(fds[i].fd);
    }
    if (fds[0].revents == 0) continue;
    // The lock spans accept and the increment, so clients() never sees the listener empty while
    // the count is still old.
    std::lock_guard lock(accepting_);
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    held.push_back(client);  // read from never, answered never
    ++clients_;
  }
}

// Loops while a connection is still pending on the listener. It returns once none is pending, or
// after 30 seconds whatever the state.
int StalledSoundServer::clients() const {
  // A connection made is waiting on the listener until it is taken and counted.
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    {
      std::lock_guard lock(accepting_);
      pollfd waiting{listener_, POLLIN, 0};
      if (::poll(&waiting, 1, 0) == 0 || std::chrono::steady_clock::now() > guard) return clients_.load();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

// The byte on the stop pipe wakes the thread's poll. Joining first keeps the listener open until
// the thread is done with it.
StalledSoundServer::~StalledSoundServer() {
  server_env_.reset();
  config_env_.reset();
  if (thread_.joinable()) {
    (void)::write(stop_[1], "x", 1);
    thread_.join();
  }
  for (int fd : {listener_, stop_[0], stop_[1]})
    if (fd >= 0) ::close(fd);
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

// Checks the counter every 10 ms. A client accepted before the call returns true at once.
bool StalledSoundServer::wait_for_client(std::chrono::seconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (clients_.load() == 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace kh::test
