/*
 * Finds the desktop's outward IPv4 address and probes whether a URL's TCP endpoint accepts a
 * connection within a time limit. detect_lan_ip asks the kernel which local address a UDP socket
 * would use for an outward route. tcp_endpoint_reachable parses the host and port from the URL
 * text and resolves the host on a detached thread that shares a reference-counted result with the
 * caller. It then tries each resolved address with a non-blocking connect, polled against the same
 * deadline.
 */
#include "lan_realtime/lan_address.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/text.h"
#include "core/guarded.h"

namespace kh {
namespace {

std::string strip_prefix(std::string text, std::string_view prefix) {
  while (starts_with(text, prefix)) text.erase(0, prefix.size());
  return text;
}

}  // namespace

std::string detect_lan_ip() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "127.0.0.1";
  std::string found = "127.0.0.1";
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in outward{};
  outward.sin_family = AF_INET;
  outward.sin_port = htons(80);
  ::inet_pton(AF_INET, "8.8.8.8", &outward.sin_addr);  // only routed, never written to
  sockaddr_in local{};
  socklen_t length = sizeof local;
  // Connecting a UDP socket only fixes its route, so getsockname then reports the source address
  // the system chose for it.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&outward), sizeof outward) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.sin_family == AF_INET) {
    const std::uint32_t address = ntohl(local.sin_addr.s_addr);
    if (address != 0 && (address >> 24) != 127) {
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
      found = text;
    }
  }
  ::close(fd);
  return found;
}

bool tcp_endpoint_reachable(const std::string& url, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::string trimmed = trim(url);
  std::string rest = strip_prefix(strip_prefix(trimmed, "http://"), "https://");
  std::string authority = trim(rest.substr(0, rest.find('/')));
  if (authority.empty()) return false;
  std::string host = authority;
  std::string port;
  // rfind takes the last colon, so "host:8080" splits into "host" and "8080".
  if (auto colon = authority.rfind(':'); colon != std::string::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  } else {
    port = starts_with(trimmed, "https://") ? "443" : "80";
  }
  // Brackets around an IPv6 literal, as in "[::1]:80", are removed before resolution.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // Name resolution counts inside the limit: it runs on a thread of its own, which is left to
  // finish alone when the deadline passes first.
  struct Resolution {
    std::mutex mutex;
    std::condition_variable done_signal;
    bool done = false;
    addrinfo* found = nullptr;
    ~Resolution() {
      if (found != nullptr) ::freeaddrinfo(found);
    }
  };
  // Shared ownership keeps the mutex and result alive for the thread after this function has
  // returned on a timeout. The last owner frees the addrinfo list in the destructor.
  auto resolution = std::make_shared<Resolution>();
  std::thread([resolution, host, port] {
    addrinfo* result = nullptr;
    run_guarded("address resolution", [&] {
      addrinfo hints{};
      hints.ai_socktype = SOCK_STREAM;
      if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &result) != 0) result = nullptr;
    });
    std::lock_guard lock(resolution->mutex);
    resolution->found = result;
    resolution->done = true;
    resolution->done_signal.notify_all();
  }).detach();
  {
    std::unique_lock lock(resolution->mutex);
    // Timing out here abandons the resolution; its result is freed later, when the thread drops
    // the last reference.
    if (!resolution->done_signal.wait_until(lock, deadline, [&] { return resolution->done; })) return false;
  }
  addrinfo* found = resolution->found;
  if (found == nullptr) return false;
  bool reached = false;
  for (addrinfo* a = found; a != nullptr && !reached; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc == 0) {
      reached = true;
    } else if (errno == EINPROGRESS) {
      // Each address gets only what is left of the one shared deadline, not a fresh limit.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLOUT, 0};
      if (left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) == 1) {
        int error = 0;
        socklen_t length = sizeof error;
        // Writability alone does not mean the connect succeeded; SO_ERROR tells whether the
        // connection really completed.
        reached = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
      }
    }
    ::close(fd);
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  return reached;
}

}  // namespace kh
