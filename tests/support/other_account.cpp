#include "support/other_account.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace kh::test {

namespace {

int other_account_connect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  return fd;
}

// A forked child holds copies of every descriptor of the test process, the listeners under test
// among them; the other account has none of them.
void other_account_close_inherited(int keep_a, int keep_b) {
  long most = ::sysconf(_SC_OPEN_MAX);
  if (most < 0 || most > 65536) most = 65536;
  for (int fd = 3; fd < most; ++fd)
    if (fd != keep_a && fd != keep_b) ::close(fd);
}

bool other_account_become(uid_t uid) { return ::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0; }

}  // namespace

SilentConnections::SilentConnections(std::uint16_t port, int count, uid_t uid) {
  constexpr int kMost = 256;
  if (count > kMost) count = kMost;
  int stop[2], ready[2];
  if (::pipe(stop) != 0) return;
  if (::pipe(ready) != 0) {
    ::close(stop[0]);
    ::close(stop[1]);
    return;
  }
  child_ = ::fork();
  if (child_ == 0) {
    // System calls only, on fixed arrays: the parent has threads.
    other_account_close_inherited(stop[0], ready[1]);
    if (!other_account_become(uid)) ::_exit(2);
    pollfd fds[kMost + 1];
    for (int i = 0; i < count; ++i) fds[i] = {other_account_connect(port), POLLIN, 0};
    fds[count] = {stop[0], POLLIN, 0};
    (void)::write(ready[1], "x", 1);
    ::close(ready[1]);
    for (;;) {
      if (::poll(fds, static_cast<nfds_t>(count + 1), -1) < 0) continue;
      if (fds[count].revents != 0) ::_exit(0);
      for (int i = 0; i < count; ++i) {
        if (fds[i].revents == 0) continue;
        char byte;
        (void)::read(fds[i].fd, &byte, 1);
        ::close(fds[i].fd);
        fds[i].fd = other_account_connect(port);
      }
    }
  }
  ::close(stop[0]);
  ::close(ready[1]);
  stop_ = stop[1];
  char byte = 0;
  ready_ = child_ > 0 && ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
}

SilentConnections::~SilentConnections() {
  if (stop_ >= 0) ::close(stop_);
  if (child_ > 0) {
    int status = 0;
    ::waitpid(child_, &status, 0);
  }
}

namespace {

// One byte carrying one descriptor over a Unix socket; the struct stays put, since `msg` points
// into it.
struct FdMessage {
  char byte = 0;
  iovec io{&byte, 1};
  char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  FdMessage() {
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
  }
  FdMessage(const FdMessage&) = delete;
  FdMessage& operator=(const FdMessage&) = delete;
};

}  // namespace

int connect_as(std::uint16_t port, uid_t uid, const char* from) {
  sockaddr_in source{};
  source.sin_family = AF_INET;
  if (::inet_pton(AF_INET, from, &source.sin_addr) != 1) return -1;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  FdMessage out;
  pid_t child = ::fork();
  if (child == 0) {
    other_account_close_inherited(pair[1], -1);
    if (!other_account_become(uid)) ::_exit(2);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) ::_exit(5);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
    cmsghdr* cm = CMSG_FIRSTHDR(&out.msg);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cm), &fd, sizeof fd);
    ::_exit(::sendmsg(pair[1], &out.msg, 0) == 1 ? 0 : 4);
  }
  ::close(pair[1]);
  FdMessage in;
  int fd = -1;
  if (child > 0 && ::recvmsg(pair[0], &in.msg, MSG_CMSG_CLOEXEC) == 1) {
    cmsghdr* cm = CMSG_FIRSTHDR(&in.msg);
    if (cm != nullptr && cm->cmsg_type == SCM_RIGHTS) std::memcpy(&fd, CMSG_DATA(cm), sizeof fd);
  }
  ::close(pair[0]);
  int status = 0;
  if (child > 0) ::waitpid(child, &status, 0);
  return fd;
}

bool send_and_close_as(std::uint16_t port, const char* request, uid_t uid) {
  const std::size_t length = std::strlen(request);
  pid_t child = ::fork();
  if (child == 0) {
    other_account_close_inherited(-1, -1);
    if (!other_account_become(uid)) ::_exit(2);
    int fd = other_account_connect(port);
    if (::write(fd, request, length) != static_cast<ssize_t>(length)) ::_exit(3);
    ::close(fd);
    ::_exit(0);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace kh::test
