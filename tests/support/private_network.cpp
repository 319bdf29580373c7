/*
 * Moves the calling thread into a fresh network namespace, brings its loopback interface up, and
 * adds each given address to it as a /32 alias, all through ioctl on a datagram socket. A
 * descriptor for the old namespace, opened first, lets the destructor put the thread back with
 * setns. The first failure is recorded in error_ and stops further setup.
 */
#include "support/private_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kh::test {

namespace {

std::string failed(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// Puts `address` on the loopback interface under the label lo:`n` (a /32 of its own).
bool add_loopback_address(int fd, int n, const std::string& address, std::string& error) {
  ifreq request{};
  std::snprintf(request.ifr_name, IFNAMSIZ, "lo:%d", n);
  auto* in = reinterpret_cast<sockaddr_in*>(&request.ifr_addr);
  in->sin_family = AF_INET;
  if (::inet_pton(AF_INET, address.c_str(), &in->sin_addr) != 1) {
    error = "not an IPv4 address: " + address;
    return false;
  }
  if (::ioctl(fd, SIOCSIFADDR, &request) != 0) {
    error = failed("adding " + address);
    return false;
  }
  ::inet_pton(AF_INET, "255.255.255.255", &in->sin_addr);
  if (::ioctl(fd, SIOCSIFNETMASK, &request) != 0) {
    error = failed("setting the mask of " + address);
    return false;
  }
  return true;
}

}  // namespace

PrivateNetwork::PrivateNetwork(const std::vector<std::string>& addresses) {
  // This is opened before unshare, because afterwards the same path names the new namespace.
  original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (original_ < 0) {
    error_ = failed("opening this thread's network namespace");
    return;
  }
  if (::unshare(CLONE_NEWNET) != 0) {
    error_ = failed("a new network namespace");
    ::close(original_);
    original_ = -1;
    return;
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq lo{};
  std::snprintf(lo.ifr_name, IFNAMSIZ, "lo");
  if (fd < 0 || ::ioctl(fd, SIOCGIFFLAGS, &lo) != 0) {
    error_ = failed("reading the loopback interface");
  } else {
    lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(fd, SIOCSIFFLAGS, &lo) != 0) error_ = failed("bringing the loopback interface up");
  }
  // Labels start at lo:1. The loop stops at the first failure, whose message stays in error_.
  for (std::size_t i = 0; error_.empty() && i < addresses.size(); ++i)
    add_loopback_address(fd, static_cast<int>(i) + 1, addresses[i], error_);
  if (fd >= 0) ::close(fd);
}

PrivateNetwork::~PrivateNetwork() {
  // There is nothing to undo when the old namespace could not be recorded or was never left.
  if (original_ < 0) return;
  (void)::setns(original_, CLONE_NEWNET);
  ::close(original_);
}

}  // namespace kh::test
