#include "support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

extern char** environ;

namespace kh::test {

namespace {

// The descriptor the server writes its display number to, in the server's own process.
constexpr int kDisplayFd = 3;

}  // namespace

XvfbServer::XvfbServer() {
  // Both ends close on exec: only the server gets the writing end (as kDisplayFd), so that a
  // server that dies before reporting ends the read at once, whatever else this process starts
  // meanwhile on other threads.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    failure_ = std::strerror(errno);
    return;
  }
  if (fds[1] == kDisplayFd) {  // a copy onto itself would keep its close-on-exec flag
    const int moved = ::fcntl(fds[1], F_DUPFD_CLOEXEC, kDisplayFd + 1);
    ::close(fds[1]);
    fds[1] = moved;
  }
  // No GLX: no test draws with OpenGL, and loading the software GL stack is most of the server's
  // start-up work; on a busy machine that alone took longer than the wait below.
  // No reset: by default the server starts itself over each time its last client leaves, and a
  // client that connects meanwhile is closed unanswered or never answered. Tests open and close
  // one connection after another, so that left a fake application without its window or a test
  // waiting for ever on its connection.
  std::vector<std::string> args = {"Xvfb",         "-displayfd", std::to_string(kDisplayFd),
                                   "-screen",      "0",          "1280x1024x24",
                                   "-nolisten",    "tcp",        "-extension",
                                   "GLX",          "-noreset"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], kDisplayFd);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  int rc = ::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    pid_ = -1;
    failure_ = std::string("cannot start Xvfb: ") + std::strerror(rc);
    return;
  }
  std::string number;
  struct pollfd p{fds[0], POLLIN, 0};
  char c;
  while (::poll(&p, 1, 15000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  if (number.empty()) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      failure_ = WIFEXITED(status) ? "Xvfb exited with status " + std::to_string(WEXITSTATUS(status))
                                   : "Xvfb ended by signal " + std::to_string(WTERMSIG(status));
      return;
    }
    failure_ = "Xvfb did not report its display";
    return;
  }
  display_ = ":" + number;
}

XvfbServer::~XvfbServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

}  // namespace kh::test
