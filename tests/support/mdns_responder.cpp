#include "support/mdns_responder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kh::test {

namespace {

// Network byte order, high byte first; for example, 0x1234 gives 0x12 and then 0x34.
void put_u16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xFF);
}

// Binds to loopback only. If bind fails, the socket is closed and the error thrown names the port
// and the system's message.
int bound_udp_socket(std::uint16_t port, bool reuse) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  int on = 1;
  if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    throw std::runtime_error("bind 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno));
  }
  return fd;
}

}  // namespace

struct FakeMdnsResponder::Impl {
  int query_socket = -1;
  int mdns_socket = -1;
  int wake[2] = {-1, -1};
  unsigned short port = 0;
  std::atomic<bool> stopping{false};
  std::thread thread;
  mutable std::mutex mutex;
  MdnsHandler handler;
  std::vector<std::string> received;

  void serve() {
    // 1500 bytes, so a longer datagram is cut to that length.
    std::string buffer(1500, '\0');
    while (!stopping) {
      pollfd p[2] = {{query_socket, POLLIN, 0}, {wake[0], POLLIN, 0}};
      // The wake pipe is never drained, so once it has been written every poll returns at once;
      // stopping is checked right away so the loop leaves.
      if (::poll(p, 2, -1) < 0 || stopping) return;
      if ((p[0].revents & POLLIN) == 0) continue;
      sockaddr_in from{};
      socklen_t size = sizeof(from);
      ssize_t n = ::recvfrom(query_socket, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &size);
      if (n <= 0) continue;
      // The stored query holds exactly the bytes received.
      std::string query = buffer.substr(0, static_cast<std::size_t>(n));
      MdnsHandler h;
      {
        std::lock_guard lock(mutex);
        received.push_back(query);
        h = handler;
      }
      if (!h) continue;
      for (const auto& answer : h(query)) {
        if (answer.delay_ms > 0) {
          pollfd w{wake[0], POLLIN, 0};
          ::poll(&w, 1, answer.delay_ms);
          if (stopping) return;
        }
        int via = answer.from_mdns_port ? mdns_socket : query_socket;
        ::sendto(via, answer.datagram.data(), answer.datagram.size(), 0, reinterpret_cast<sockaddr*>(&from), size);
      }
    }
  }
};

FakeMdnsResponder::FakeMdnsResponder(MdnsHandler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->query_socket = bound_udp_socket(0, false);
  // Other responders (or another test run) may hold the port too; answers are unicast, so sharing
  // it is harmless.
  impl_->mdns_socket = bound_udp_socket(5353, true);
  sockaddr_in local{};
  socklen_t size = sizeof(local);
  ::getsockname(impl_->query_socket, reinterpret_cast<sockaddr*>(&local), &size);
  // Port 0 asks the system for a free port, and getsockname reads back which one it gave.
  impl_->port = ntohs(local.sin_port);
  if (::pipe2(impl_->wake, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  impl_->thread = std::thread([impl = impl_.get()] { impl->serve(); });
}

FakeMdnsResponder::~FakeMdnsResponder() {
  impl_->stopping = true;
  ssize_t ignored = ::write(impl_->wake[1], "x", 1);
  (void)ignored;
  if (impl_->thread.joinable()) impl_->thread.join();
  for (int fd : {impl_->query_socket, impl_->mdns_socket, impl_->wake[0], impl_->wake[1]})
    if (fd >= 0) ::close(fd);
}

unsigned short FakeMdnsResponder::query_port() const {
  return impl_->port;
}

std::vector<std::string> FakeMdnsResponder::queries() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

void FakeMdnsResponder::set_handler(MdnsHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

// Each label gets a length byte followed by its text, and the name ends with a zero byte; for
// example, a.bc gives 1 a 2 bc 0. An empty string gives only the zero byte, and a trailing dot
// adds one more zero byte.
std::string dns_name(const std::string& dotted) {
  std::string out;
  std::size_t start = 0;
  while (start <= dotted.size() && !dotted.empty()) {
    auto dot = dotted.find('.', start);
    std::string label = dotted.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    out += static_cast<char>(label.size());
    out += label;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  out += '\0';
  return out;
}

std::string dns_pointer(std::uint16_t offset) {
  std::string out;
  // Sets the top two bits to mark a compression pointer; for example, offset 12 gives C0 0C.
  put_u16(out, static_cast<std::uint16_t>(0xC000 | offset));
  return out;
}

std::string dns_record(const std::string& wire_name, std::uint16_t type, std::uint16_t klass, std::uint32_t ttl,
                       const std::string& data) {
  std::string out = wire_name;
  put_u16(out, type);
  put_u16(out, klass);
  // The 32-bit TTL is written as two 16-bit halves, high half first.
  put_u16(out, static_cast<std::uint16_t>(ttl >> 16));
  put_u16(out, static_cast<std::uint16_t>(ttl & 0xFFFF));
  // The data length is cast to 16 bits.
  put_u16(out, static_cast<std::uint16_t>(data.size()));
  return out + data;
}

std::string dns_a_record(const std::string& dotted_name, const std::string& ipv4, std::uint16_t klass) {
  in_addr address{};
  ::inet_pton(AF_INET, ipv4.c_str(), &address);
  // Type 1 with a 120-second TTL; the address bytes are already in network order.
  return dns_record(dns_name(dotted_name), 1, klass, 120,
                    std::string(reinterpret_cast<const char*>(&address.s_addr), 4));
}

std::string dns_message(const DnsMessage& message) {
  std::string out;
  // The message id is always 0.
  put_u16(out, 0);
  put_u16(out, message.flags);
  put_u16(out, static_cast<std::uint16_t>(message.questions.size()));
  put_u16(out, static_cast<std::uint16_t>(message.answers.size()));
  put_u16(out, static_cast<std::uint16_t>(message.authority.size()));
  put_u16(out, static_cast<std::uint16_t>(message.additional.size()));
  // Questions carry only their wire name, and the same type and class are appended to every one.
  for (const auto& q : message.questions) {
    out += q;
    put_u16(out, 1);
    put_u16(out, 0x8001);
  }
  // Sections are appended in the order their counts were written, each record as already encoded.
  for (const auto* section : {&message.answers, &message.authority, &message.additional})
    for (const auto& record : *section) out += record;
  return out;
}

}  // namespace kh::test
