/*
 * Plays another local account through forked children that switch to a given uid. Each helper
 * forks, closes every inherited descriptor except the one or two it needs, switches uid, and then
 * does its network work with raw system calls. SilentConnections and OtherAccountListener keep a
 * long-lived child. The child leaves its poll loop when the parent closes the write end of a stop
 * pipe, and it uses a second pipe to report readiness, its bound port or the bytes it received.
 * connect_as and send_and_close_as run short children and wait for them. MadeAccount makes and
 * removes throwaway accounts with useradd and userdel.
 */
#include "support/other_account.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "platform/child_process.h"

namespace kh::test {

namespace {

// The result of connect is ignored and the descriptor is returned either way; callers watch it
// only through poll.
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
  // sysconf gives the upper bound of descriptors to close; an unknown (-1) or very large limit is
  // capped at 65536 so the loop stays bounded.
  long most = ::sysconf(_SC_OPEN_MAX);
  if (most < 0 || most > 65536) most = 65536;
  for (int fd = 3; fd < most; ++fd)
    if (fd != keep_a && fd != keep_b) ::close(fd);
}

// The order matters: supplementary groups and the group id can only be dropped while still root,
// so they go before setuid. Any failed step fails the whole switch.
bool other_account_become(uid_t uid) { return ::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0; }

// A pipe to stop the child and one for it to report back, or neither.
bool other_account_pipes(int (&stop)[2], int (&report)[2]) {
  if (::pipe(stop) != 0) return false;
  // If the second pipe fails, the first is closed again, so a false result leaves no descriptors
  // behind.
  if (::pipe(report) == 0) return true;
  ::close(stop[0]);
  ::close(stop[1]);
  return false;
}

// Forks a child that holds only the two descriptors given and runs as `uid`; 0 in the child.
pid_t other_account_fork(uid_t uid, int keep_a, int keep_b) {
  pid_t child = ::fork();
  if (child == 0) {
    other_account_close_inherited(keep_a, keep_b);
    // A child that cannot switch uid exits with status 2 rather than go on as root. A failed fork
    // returns -1 to the caller.
    if (!other_account_become(uid)) ::_exit(2);
  }
  return child;
}

}  // namespace

// The child keeps `count` connections, writes one byte on the ready pipe once all are opened, then
// polls them with the stop pipe in the last slot. A readable connection means the listener sent
// something or closed it, so the child reads one byte, closes the connection and opens a
// replacement in the same slot.
SilentConnections::SilentConnections(std::uint16_t port, int count, uid_t uid) {
  constexpr int kMost = 256;
  // Keeps `count` within the fixed pollfd array below, which has one extra slot for the stop pipe.
  if (count > kMost) count = kMost;
  int stop[2], ready[2];
  if (!other_account_pipes(stop, ready)) return;
  child_ = other_account_fork(uid, stop[0], ready[1]);
  if (child_ == 0) {
    // System calls only, on fixed arrays: the parent has threads.
    pollfd fds[kMost + 1];
    for (int i = 0; i < count; ++i) fds[i] = {other_account_connect(port), POLLIN, 0};
    fds[count] = {stop[0], POLLIN, 0};
    (void)::write(ready[1], "x", 1);
    ::close(ready[1]);
    for (;;) {
      if (::poll(fds, static_cast<nfds_t>(count + 1), -1) < 0) continue;
      // The stop slot becomes active once the parent closes the write end, so the child exits with
      // 0.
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
  // ready_ is true only when the fork worked and the byte arrived. If the child died first (for
  // example with exit 2 after a failed uid switch), no write end is left open, so read returns end
  // of file and ready_ stays false.
  ready_ = child_ > 0 && ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
}

SilentConnections::~SilentConnections() {
  // Closing stop_ ends the child's loop; waitpid then reaps it, so its connections are gone before
  // the destructor returns.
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

// The child binds to `from` with port 0, so the kernel picks a source port, then connects and
// passes the connected socket back over the socket pair as SCM_RIGHTS. Its exit codes 5, 3 and 4
// mark bind, connect and send failures. The result is -1 when `from` is not IPv4 text, the pair
// cannot be made, or no descriptor arrives.
int connect_as(std::uint16_t port, uid_t uid, const char* from) {
  sockaddr_in source{};
  source.sin_family = AF_INET;
  if (::inet_pton(AF_INET, from, &source.sin_addr) != 1) return -1;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  FdMessage out;
  pid_t child = other_account_fork(uid, pair[1], -1);
  if (child == 0) {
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
  // The parent's copy of the child's end was closed first, so recvmsg returns end of file instead
  // of blocking if the child dies without sending. MSG_CMSG_CLOEXEC marks the received descriptor
  // close-on-exec.
  if (child > 0 && ::recvmsg(pair[0], &in.msg, MSG_CMSG_CLOEXEC) == 1) {
    cmsghdr* cm = CMSG_FIRSTHDR(&in.msg);
    if (cm != nullptr && cm->cmsg_type == SCM_RIGHTS) std::memcpy(&fd, CMSG_DATA(cm), sizeof fd);
  }
  ::close(pair[0]);
  int status = 0;
  if (child > 0) ::waitpid(child, &status, 0);
  return fd;
}

// The child binds, sends its port to the parent as two bytes (0 on failure), then polls the stop
// pipe, the listener and up to 32 connections. It keeps every byte read and answers each
// connection once its request head is complete. When stopped, it writes everything it kept to the
// report pipe and exits.
OtherAccountListener::OtherAccountListener(std::uint16_t port, uid_t uid, const std::string& answer) {
  // Made before the fork: the child only writes it.
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(answer.size()) + "\r\nConnection: close\r\n\r\n" + answer;
  int stop[2], report[2];
  if (!other_account_pipes(stop, report)) return;
  child_ = other_account_fork(uid, stop[0], report[1]);
  if (child_ == 0) {
    // System calls only, on fixed arrays: the parent has threads.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    (void)::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    socklen_t length = sizeof addr;
    std::uint16_t bound = 0;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listener, 16) == 0 &&
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
      bound = ntohs(addr.sin_port);
    (void)::write(report[1], &bound, sizeof bound);
    if (bound == 0) ::_exit(3);
    constexpr int kMost = 32;
    // Static, so the 64 KiB buffer is not on the child's stack. Bytes past its size are read but
    // not kept.
    static char kept[1 << 16];
    std::size_t kept_size = 0;
    pollfd fds[kMost + 2];
    int heads[kMost] = {};  // how far each connection is into "\r\n\r\n"; 5 once answered
    fds[0] = {stop[0], POLLIN, 0};
    fds[1] = {listener, POLLIN, 0};
    nfds_t count = 2;
    for (;;) {
      if (::poll(fds, count, -1) < 0) continue;
      if (fds[0].revents != 0) break;
      // New connections are accepted only while a slot is free; once all 32 are taken, further
      // ones wait in the listen backlog of 16.
      if ((fds[1].revents & POLLIN) != 0 && count < kMost + 2) {
        int taken = ::accept(listener, nullptr, nullptr);
        if (taken >= 0) {
          // heads is indexed by slot minus the two fixed entries (stop pipe and listener).
          heads[count - 2] = 0;
          fds[count++] = {taken, POLLIN, 0};
        }
      }
      for (nfds_t i = 2; i < count; ++i) {
        if (fds[i].revents == 0) continue;
        char bytes[4096];
        ssize_t n = ::read(fds[i].fd, bytes, sizeof bytes);
        int& head = heads[i - 2];
        for (ssize_t j = 0; j < n; ++j) {
          if (kept_size < sizeof kept) kept[kept_size++] = bytes[j];
          // Bytes after the head (head 4) or after the answer (head 5) are kept but no longer
          // matched.
          if (head >= 4) continue;
          const char want = "\r\n\r\n"[head];
          // A matching byte moves head on; a stray '\r' restarts at 1 because it may begin the
          // sequence; anything else resets to 0. For example "\r\n\r\r\n\r\n" steps through
          // 1,2,3,1,2,3,4.
          head = bytes[j] == want ? head + 1 : (bytes[j] == '\r' ? 1 : 0);
        }
        if (head == 4) {
          // Answered once the head is whole; the connection is read on to its end (a body may
          // follow), so that closing it never throws away unread bytes and resets the answer.
          (void)::write(fds[i].fd, reply.data(), reply.size());
          ::shutdown(fds[i].fd, SHUT_WR);
          head = 5;
        }
        // A read of 0 (the peer closed) or an error frees the slot. The last entry and its head
        // move into it, and --i makes this pass check the moved entry too.
        if (n <= 0) {
          ::close(fds[i].fd);
          fds[i] = fds[count - 1];
          heads[i - 2] = heads[count - 3];
          --count;
          --i;
        }
      }
    }
    // This write may block until received() drains the pipe, which it starts doing right after
    // closing the stop pipe.
    for (std::size_t sent = 0; sent < kept_size;) {
      ssize_t n = ::write(report[1], kept + sent, kept_size - sent);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(stop[0]);
  ::close(report[1]);
  stop_ = stop[1];
  report_ = report[0];
  std::uint16_t bound = 0;
  // port_ stays 0 if the fork failed, or if the child wrote 0 or exited before writing.
  if (child_ > 0 && ::read(report_, &bound, sizeof bound) == static_cast<ssize_t>(sizeof bound)) port_ = bound;
}

// Closing stop_ makes the child leave its loop and send its bytes. Reading to end of file gets all
// of them, because end of file comes only after the child has exited and closed its write end.
// waitpid reaps the child so its port is free again. A second call returns an empty string because
// every handle is then -1.
std::string OtherAccountListener::received() {
  std::string all;
  if (stop_ >= 0) ::close(stop_);
  stop_ = -1;
  if (report_ >= 0) {
    char bytes[4096];
    for (;;) {
      ssize_t n = ::read(report_, bytes, sizeof bytes);
      if (n <= 0) break;
      all.append(bytes, static_cast<std::size_t>(n));
    }
    ::close(report_);
    report_ = -1;
  }
  if (child_ > 0) {
    int status = 0;
    ::waitpid(child_, &status, 0);
    child_ = -1;
  }
  return all;
}

// The child is stopped and reaped even when the test never asks for the bytes.
OtherAccountListener::~OtherAccountListener() { (void)received(); }

bool send_and_close_as(std::uint16_t port, const char* request, uid_t uid) {
  const std::size_t length = std::strlen(request);
  // Passing -1 twice keeps nothing open in the child, since -1 matches no descriptor. The child
  // reports only through its exit status: 3 for a short write, 2 for a failed uid switch.
  pid_t child = other_account_fork(uid, -1, -1);
  if (child == 0) {
    int fd = other_account_connect(port);
    if (::write(fd, request, length) != static_cast<ssize_t>(length)) ::_exit(3);
    ::close(fd);
    ::_exit(0);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

namespace {

// The account tools live in /usr/sbin, which an ordinary PATH may not name.
std::string account_tool(const std::string& name) {
  return platform::find_program(name).value_or("/usr/sbin/" + name);
}

// Returns the tool's exit code, or -1 when run_child gives no result.
int run_account_tool(std::vector<std::string> argv) {
  platform::ChildRun run;
  run.argv = std::move(argv);
  run.deadline = std::chrono::seconds(60);
  auto ran = platform::run_child(run);
  return ran ? ran->exit_code : -1;
}

void remove_account(const std::string& name) {
  (void)run_account_tool({account_tool("userdel"), name});
  // Where the machine makes no group per user, userdel leaves the one useradd was asked for.
  (void)run_account_tool({account_tool("groupdel"), name});
}

}  // namespace

// The name joins the kind, the pid and a process-wide counter, for example kh-user-4321-0 and then
// kh-user-4321-1, so accounts made in one process never share a name. If the uid cannot be read
// back after useradd succeeds, the account is removed again and uid_ stays 0.
MadeAccount::MadeAccount(Kind kind) {
  static std::atomic<int> made{0};
  name_ = std::string(kind == system ? "kh-sys-" : "kh-user-") + std::to_string(::getpid()) + "-" +
          std::to_string(made++);
  std::vector<std::string> argv{account_tool("useradd"), "--no-create-home", "--shell", "/usr/sbin/nologin",
                                "--user-group"};
  if (kind == system) argv.push_back("--system");
  argv.push_back(name_);
  int code = run_account_tool(argv);
  constexpr int kNameInUse = 9;
  // Exit code 9 is useradd's name-in-use code; the stale account is removed and useradd is tried
  // exactly once more.
  if (code == kNameInUse) {  // left behind by a run that was killed: this process's pid is its own now
    remove_account(name_);
    code = run_account_tool(argv);
  }
  if (code != 0) return;
  passwd entry{}, *found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwnam_r(name_.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
    uid_ = found->pw_uid;
  else
    remove_account(name_);
}

MadeAccount::~MadeAccount() {
  // Only an account that was made and found (uid_ not 0) is removed.
  if (uid_ != 0) remove_account(name_);
}

}  // namespace kh::test
