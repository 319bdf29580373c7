/*
 * Starts a private session bus and a keyring daemon on it for tests, recording the first failure
 * in failure_ instead of throwing. The bus daemon prints its address on a pipe, and that address
 * is read and exported before the keyring daemon starts, so the keyring daemon joins the same bus.
 * The password goes to the keyring daemon's standard input, and then dbus-send is polled until the
 * secrets name has an owner. The destructor stops the keyring daemon before the bus.
 */
#include "support/keyring.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/child_process.h"

extern char** environ;

namespace kh::test {

namespace {

// Standard input and output are redirected only for descriptors of zero or more, and standard
// error always goes to /dev/null. Returns the child's pid, or -1 if spawning fails.
int spawn_with_pipes(std::vector<std::string> args, int stdin_fd, int stdout_fd) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // Searches PATH, and the child gets the current environment, including variables set just before
  // the call.
  int rc = ::posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Sends SIGTERM and waits, so no zombie is left. A pid of -1 from a failed spawn or a daemon
// already reaped is skipped.
void stop(int pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace

PrivateKeyring::PrivateKeyring(const std::string& runtime_dir) {
  ::setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
  int out[2];
  // O_CLOEXEC keeps both ends out of the children; the copy that dup2 places on the child's stdout
  // does not carry the flag.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    failure_ = std::strerror(errno);
    return;
  }
  bus_pid_ = spawn_with_pipes({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"}, -1, out[1]);
  ::close(out[1]);
  std::string address;
  struct pollfd p{out[0], POLLIN, 0};
  char c;
  while (bus_pid_ > 0 && ::poll(&p, 1, 10000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') address += c;
  ::close(out[0]);
  if (address.empty()) {
    failure_ = "dbus-daemon did not start";
    return;
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

  // A password on standard input creates and unlocks the login keyring.
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) {
    failure_ = std::strerror(errno);
    return;
  }
  keyring_pid_ =
      spawn_with_pipes({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, in[0], -1);
  ::close(in[0]);
  const char password[] = "kalvory-test";
  ssize_t written = ::write(in[1], password, sizeof password - 1);
  (void)written;
  ::close(in[1]);
  if (keyring_pid_ <= 0) {
    failure_ = "gnome-keyring-daemon could not be started";
    return;
  }
  // Wait until the Secret Service owns its name on the bus.
  for (int i = 0; i < 200; ++i) {
    platform::ChildRun ask;
    ask.argv = {"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"};
    ask.deadline = std::chrono::seconds(5);
    auto answer = platform::run_child(ask);
    if (answer && answer->out.find("boolean true") != std::string::npos) return;
    int status = 0;
    // WNOHANG checks without blocking, so a daemon that died is noticed here instead of after all
    // the tries.
    if (::waitpid(keyring_pid_, &status, WNOHANG) == keyring_pid_) {
      keyring_pid_ = -1;
      failure_ = "gnome-keyring-daemon exited at start";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  failure_ = "the Secret Service did not appear on the private bus";
}

PrivateKeyring::~PrivateKeyring() {
  stop(keyring_pid_);
  stop(bus_pid_);
}

}  // namespace kh::test
