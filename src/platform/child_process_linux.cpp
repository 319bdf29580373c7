#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>
#include <condition_variable>
#include <mutex>

#include "core/guarded.h"

extern char** environ;

namespace kh::platform {

namespace {

struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

std::vector<std::string> merged_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::map<std::string, std::string> values;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    values[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) values[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : values) out.push_back(k + "=" + v);
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// File actions that leave the child only its standard streams: the hub's sockets (LAN sessions,
// the bridge's listener) and whatever libcurl, GTK and WebKit opened would otherwise stay open in a
// child that outlives the hub or the session.
struct ChildActions {
  posix_spawn_file_actions_t actions;
  ChildActions() { posix_spawn_file_actions_init(&actions); }
  ~ChildActions() { posix_spawn_file_actions_destroy(&actions); }
  ChildActions(const ChildActions&) = delete;
  ChildActions& operator=(const ChildActions&) = delete;
};

// Starts argv with the program our own lookup found (never the C library's, which searches the
// working folder for an empty PATH entry), after the given stream actions.
Result<pid_t> spawn_program(const std::vector<std::string>& argv, ChildActions& streams, char* const* envp) {
  if (argv.empty()) return fail("no program given");
  auto program = find_program(argv[0]);
  if (!program) return fail(std::strerror(ENOENT));
  posix_spawn_file_actions_addclosefrom_np(&streams.actions, 3);
  // The hub ignores SIGPIPE; the child gets the default back, as any program expects.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> args = argv;
  auto ptrs = pointers(args);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program->c_str(), &streams.actions, &attributes, ptrs.data(), envp);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) return fail(std::strerror(rc));
  return pid;
}

// A launcher being followed: the report of its end (the wait status, sent whole by the thread that
// collects its exit) and its standard error.
struct LauncherStreams {
  int report = -1;
  int err = -1;
  std::optional<int> status;
  std::size_t err_read = 0;  // bytes read from standard error so far

  bool open() const { return report >= 0 || err >= 0; }
  void close_report() {
    if (report >= 0) ::close(report);
    report = -1;
  }
  void close_err() {
    if (err >= 0) ::close(err);
    err = -1;
  }
};

// Keeps the last kLauncherErrorLimit bytes of what `kept` holds, starting on a whole character:
// a launcher's verdict is its last line, after whatever the programs it tried said first.
void keep_error_tail(std::string& kept) {
  if (kept.size() <= kLauncherErrorLimit) return;
  std::size_t cut = kept.size() - kLauncherErrorLimit;
  while (cut < kept.size() && (static_cast<unsigned char>(kept[cut]) & 0xC0) == 0x80) ++cut;
  kept.erase(0, cut);
}

// Waits up to `timeout_ms` (-1: no bound) for either stream, then takes what is there; standard
// error goes into `kept`, of which the end is kept (keep_error_tail). Answers false when nothing
// came.
bool follow_launcher(LauncherStreams& streams, int timeout_ms, std::string* kept) {
  struct pollfd fds[2] = {{streams.report, POLLIN, 0}, {streams.err, POLLIN, 0}};
  int ready = ::poll(fds, 2, timeout_ms);
  if (ready < 0 && errno == EINTR) return true;
  if (ready <= 0) return false;
  if (streams.report >= 0 && fds[0].revents != 0) {
    int status = 0;
    ssize_t n = ::read(streams.report, &status, sizeof status);
    if (n == static_cast<ssize_t>(sizeof status)) streams.status = status;
    if (n >= 0 || (errno != EINTR && errno != EAGAIN)) streams.close_report();
  }
  if (streams.err >= 0 && fds[1].revents != 0) {
    char buffer[4096];
    ssize_t n = ::read(streams.err, buffer, sizeof buffer);
    if (n > 0) streams.err_read += static_cast<std::size_t>(n);
    if (n > 0 && kept != nullptr) {
      kept->append(buffer, static_cast<std::size_t>(n));
      keep_error_tail(*kept);
    }
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) streams.close_err();
  }
  return true;
}

}  // namespace

std::optional<std::string> find_program(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) == 0) return name;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    // An empty or relative entry names the working folder, which may be anyone's: never looked in.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = dir + "/" + name;
      struct stat st{};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

Result<ChildOutput> run_child(const ChildRun& run) {
  if (run.argv.empty()) return fail("no program given");
  Pipe in, out, err;
  if (::pipe2(in.fd, O_CLOEXEC) != 0 || ::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(err.fd, O_CLOEXEC) != 0)
    return fail(std::strerror(errno));

  ChildActions streams;
  posix_spawn_file_actions_adddup2(&streams.actions, in.fd[0], 0);
  posix_spawn_file_actions_adddup2(&streams.actions, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&streams.actions, err.fd[1], 2);
  std::vector<std::string> env = merged_environment(run.extra_env);
  auto envp = pointers(env);
  auto spawned = spawn_program(run.argv, streams, envp.data());
  if (!spawned) return Error{spawned.error()};
  const pid_t pid = *spawned;
  in.close_end(0);
  out.close_end(1);
  err.close_end(1);

  // The input is fed from the loop that reads the output, so that neither side waits on the other.
  // A child that ends or closes its input before taking all of it fails the call (the write gets
  // EPIPE: SIGPIPE is ignored in the hub).
  const std::string& input = run.stdin_text;
  std::size_t fed = 0;
  if (input.empty()) in.close_end(1);
  else ::fcntl(in.fd[1], F_SETFL, O_NONBLOCK);

  ChildOutput result;
  auto give_up_at = std::chrono::steady_clock::now() + run.deadline;
  bool timed_out = false;
  struct pollfd fds[3] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}, {in.fd[1], POLLOUT, 0}};
  int open_streams = 2;
  char buffer[8192];
  while (open_streams > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up_at - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    int ready = ::poll(fds, 3, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      ssize_t n = ::write(in.fd[1], input.data() + fed, input.size() - fed);
      if (n > 0) fed += static_cast<std::size_t>(n);
      if (fed == input.size() || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        in.close_end(1);
        fds[2].fd = -1;
      }
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        // Read on past the bound so that the child never blocks on a full pipe; keep none of it.
        std::string& kept = i == 0 ? result.out : result.err;
        if (kept.size() < kCapturedOutputLimit)
          kept.append(buffer, std::min(static_cast<std::size_t>(n), kCapturedOutputLimit - kept.size()));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  if (timed_out) ::kill(pid, SIGKILL);
  in.close_end(1);  // a child still reading its input sees its end
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return fail("timed out after " + std::to_string(run.deadline.count()) + " ms");
  if (fed < input.size())
    return fail("the program ended without reading its input (" + std::to_string(fed) + " of " +
                std::to_string(input.size()) + " bytes taken)");
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

Result<int> run_child_for_exit(const std::vector<std::string>& argv, std::chrono::milliseconds deadline) {
  ChildActions streams;
  posix_spawn_file_actions_addopen(&streams.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&streams.actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&streams.actions, 2, "/dev/null", O_WRONLY, 0);
  auto spawned = spawn_program(argv, streams, environ);
  if (!spawned) return Error{spawned.error()};
  const pid_t pid = *spawned;

  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  int status = 0;
  std::thread waiter([&] {
    int s = 0;
    while (::waitpid(pid, &s, 0) < 0 && errno == EINTR) {
    }
    run_guarded("child wait", [&] {
      std::lock_guard lock(mutex);
      status = s;
      done = true;
      ended.notify_all();
    });
  });
  bool timed_out = false;
  {
    std::unique_lock lock(mutex);
    if (!ended.wait_for(lock, deadline, [&] { return done; })) {
      timed_out = true;
      ::kill(pid, SIGKILL);
    }
  }
  waiter.join();
  if (timed_out) return fail("timed out after " + std::to_string(deadline.count()) + " ms");
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Status spawn_detached(const std::vector<std::string>& argv) {
  ChildActions streams;
  posix_spawn_file_actions_addopen(&streams.actions, 0, "/dev/null", O_RDONLY, 0);
  auto spawned = spawn_program(argv, streams, environ);
  if (!spawned) return Error{spawned.error()};
  const pid_t pid = *spawned;
  std::thread([pid] {
    run_guarded("detached child wait", [pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    });
  }).detach();
  return {};
}

Result<LauncherOutcome> run_launcher(const std::vector<std::string>& argv, std::chrono::milliseconds wait) {
  Pipe err, report;
  if (::pipe2(err.fd, O_CLOEXEC) != 0 || ::pipe2(report.fd, O_CLOEXEC) != 0) return fail(std::strerror(errno));
  ChildActions streams;
  posix_spawn_file_actions_addopen(&streams.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&streams.actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&streams.actions, err.fd[1], 2);
  auto spawned = spawn_program(argv, streams, environ);
  if (!spawned) return Error{spawned.error()};
  const pid_t pid = *spawned;
  err.close_end(1);
  ::fcntl(err.fd[0], F_SETFL, O_NONBLOCK);

  // The exit is collected on a thread of its own whatever happens here, so the launcher is reaped
  // however long it runs; that thread only writes its report and closes its end.
  const int report_end = report.fd[1];
  report.fd[1] = -1;
  std::thread([pid, report_end] {
    run_guarded("launcher wait", [&] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      while (::write(report_end, &status, sizeof status) < 0 && errno == EINTR) {
      }
    });
    ::close(report_end);
  }).detach();

  LauncherStreams launcher{report.fd[0], err.fd[0], std::nullopt};
  report.fd[0] = -1;
  err.fd[0] = -1;
  LauncherOutcome outcome;
  const auto give_up_at = std::chrono::steady_clock::now() + wait;
  while (!launcher.status && launcher.report >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up_at - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !follow_launcher(launcher, static_cast<int>(left.count()), &outcome.err)) break;
  }
  // What it wrote before it ended is in the pipe already. A program it started may write on into
  // the same pipe: what comes after a pipe's worth more is left to the background reader.
  if (launcher.status) {
    const std::size_t drain_until = launcher.err_read + kLauncherDrainLimit;
    while (launcher.err >= 0 && launcher.err_read < drain_until && follow_launcher(launcher, 0, &outcome.err)) {
    }
  }

  if (launcher.status) {
    const int status = *launcher.status;
    outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  } else {
    outcome.still_running = true;
  }
  // A launcher running on, or a program it started that kept its standard error, must never block
  // on a full pipe: read on, keeping nothing, until both streams close.
  if (launcher.open()) {
    std::thread([launcher]() mutable {
      run_guarded("launcher streams", [&] {
        while (launcher.open() && follow_launcher(launcher, -1, nullptr)) {
        }
      });
      launcher.close_report();
      launcher.close_err();
    }).detach();
  }
  return outcome;
}

}  // namespace kh::platform
