/*
 * Support code for the LAN server tests: a listening socket on a free loopback port, client
 * sockets whose reads are bounded by poll, a parser for raw HTTP answers, WebSocket frame building
 * and reading, allocator and resident-memory measurement, and a fixture that starts the LAN
 * server. LanServerFixture merges extra settings over speech settings aimed at its speech stub and
 * builds the hub with the LAN hooks installed. It then opens the port and hands the listening
 * socket to serve_lan_realtime, so port() is usable once construction returns. Tests talk to that
 * port through RawConnection or http_exchange and wait for the server's closes with the
 * deadline-bounded helpers.
 */
#include "lan_server_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <thread>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "state/app_state.h"
#include "state/hooks.h"
#include "audio/toolkit.h"
#include "lan_realtime/lan_server_hooks.h"
#include "lan_realtime/lan_ws.h"

namespace kh::lan_test {

namespace {

// Every blocking wait below lasts at most this long, so a server that never answers fails the test
// after 30 s instead of hanging it.
constexpr int kReadDeadlineMs = 30000;  // a failure guard, never a synchronisation


}  // namespace

// Port 0 lets the kernel choose a free port, which getsockname then reports through port. The
// returned descriptor is set non-blocking before it is handed on. Throws if the socket, bind or
// listen step fails.
int listen_on_free_loopback_port(unsigned short& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// Names match exactly and case-sensitively, and with duplicate headers the first one wins.
std::optional<std::string> RawAnswer::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return std::nullopt;
}

RawConnection::RawConnection(unsigned short port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("cannot connect to the LAN server");
}

// Binding to source_address before connecting makes the server see that loopback address as the
// peer. The source port stays 0, so the kernel picks it.
RawConnection::RawConnection(unsigned short port, const std::string& source_address) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  ::inet_pton(AF_INET, source_address.c_str(), &source.sin_addr);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
      ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("cannot connect to the LAN server from " + source_address);
}

// Takes ownership of fd, which the destructor closes.
std::unique_ptr<RawConnection> RawConnection::adopt(int fd) {
  std::unique_ptr<RawConnection> c(new RawConnection());
  c->fd_ = fd;
  return c;
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

// send may write only part of the buffer, so it loops until everything is written. MSG_NOSIGNAL
// turns a write to a closed peer into an error return instead of a SIGPIPE that would end the test
// process.
bool RawConnection::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one byte at a time so that nothing past the blank line is consumed, which leaves any
// following WebSocket frames for read_server_frame. On close or deadline it returns the partial
// head.
std::string RawConnection::read_head() {
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    std::string b = read_exact(1);
    if (b.empty()) break;
    head += b;
  }
  return head;
}

void RawConnection::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

// Caps each recv at the bytes still wanted, so it never reads past n. It returns fewer than n
// bytes when the peer closes or the deadline passes.
std::string RawConnection::read_exact(std::size_t n) {
  std::string out;
  while (out.size() < n) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, kReadDeadlineMs) <= 0) break;
    char buf[65536];
    ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

// Collects data until the peer closes or 30 s pass without data, which suits the server's
// one-answer connections.
std::string RawConnection::read_to_end() {
  std::string out;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, kReadDeadlineMs) <= 0) break;
    char buf[65536];
    ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

// True only when the first readable event is end of stream or an error. Data or a timeout gives
// false, and one byte of any data is consumed.
bool RawConnection::closed_without_data() {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, kReadDeadlineMs) <= 0) return false;
  char c;
  return ::recv(fd_, &c, 1, 0) <= 0;
}

// Discards data until end of stream. Returns false if the deadline passes first.
bool RawConnection::drained_until_closed() {
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, kReadDeadlineMs) <= 0) return false;
    char buf[65536];
    ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
    if (got <= 0) return true;
  }
}

// Peeks, so pending data stays for later reads. Pending data makes the result false even if a
// close follows it.
bool RawConnection::closed_within(std::chrono::milliseconds wait) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  char c;
  return ::recv(fd_, &c, 1, MSG_PEEK) <= 0;
}

// Returns once wait passes with nothing new or the peer closes. wait is the quiet gap that ends
// the read, not a total limit.
std::string RawConnection::read_available(std::chrono::milliseconds wait) {
  std::string out;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return out;
    char buf[65536];
    ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
    if (got <= 0) return out;
    out.append(buf, static_cast<std::size_t>(got));
  }
}

// Polls /proc/net/tcp every 20 ms, 1500 times to cover the 30 s deadline. It returns true as soon
// as no row for the server side of this connection shows the established state, whether that row
// is gone or in another state.
bool RawConnection::wait_until_server_end_closed(unsigned short server_port) {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
  char key[64];
  // Both ends on 127.0.0.1 (the table writes it 0100007F), the server's own address first;
  // ESTABLISHED is state 01.
  std::snprintf(key, sizeof key, "0100007F:%04X 0100007F:%04X", server_port, ntohs(local.sin_port));
  for (int i = 0; i < kReadDeadlineMs / 20; ++i) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    bool established = false;
    // The three characters after the key are the separating space and the two-digit state that
    // follow the remote address.
    while (std::getline(table, line))
      if (line.find(key) != std::string::npos && line.substr(line.find(key) + std::strlen(key), 3) == " 01")
        established = true;
    if (!established) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Splits at the first blank line; without one, the whole input is the head and the body is empty.
// Lines without ": " are skipped, and headers keep their order and duplicates.
RawAnswer parse_answer(const std::string& raw) {
  RawAnswer a;
  a.raw = raw;
  auto head_end = raw.find("\r\n\r\n");
  std::string head = raw.substr(0, head_end);
  a.body = head_end == std::string::npos ? "" : raw.substr(head_end + 4);
  std::size_t start = 0;
  bool first = true;
  while (start <= head.size()) {
    auto end = head.find("\r\n", start);
    std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (first) {
      a.status_line = line;
      first = false;
    } else if (auto colon = line.find(": "); colon != std::string::npos) {
      a.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return a;
}

// Opens one connection per request and reads until the server closes it.
RawAnswer http_exchange(unsigned short port, const std::string& request) {
  RawConnection c(port);
  c.send(request);
  return parse_answer(c.read_to_end());
}

// Clearing the top bit of byte 0 drops FIN, and setting the top bit of byte 1 marks the payload as
// masked. Masking is an XOR with the key, so ws_unmask applies it as well.
std::string client_frame(int opcode, const std::string& payload, bool fin, bool masked) {
  std::string frame = ws_frame_header(opcode, payload.size());
  if (!fin) frame[0] = static_cast<char>(frame[0] & 0x7F);
  if (!masked) return frame + payload;
  frame[1] = static_cast<char>(frame[1] | 0x80);
  const unsigned char key[4] = {0x12, 0x34, 0x56, 0x78};
  frame.append(reinterpret_cast<const char*>(key), 4);
  std::string body = payload;
  ws_unmask(body.data(), body.size(), key);
  return frame + body;
}

// Reads the 7-bit length and, when it is 126 or 127, its 16- or 64-bit big-endian extension. FIN
// and the mask bit are not inspected, and a short read gives nullopt.
std::optional<ServerFrame> read_server_frame(RawConnection& c) {
  std::string head = c.read_exact(2);
  if (head.size() < 2) return std::nullopt;
  ServerFrame f;
  f.opcode = static_cast<unsigned char>(head[0]) & 0x0F;
  std::uint64_t len = static_cast<unsigned char>(head[1]) & 0x7F;
  if (len == 126) len = ws_read_be(c.read_exact(2));
  if (len == 127) len = ws_read_be(c.read_exact(8));
  f.payload = c.read_exact(static_cast<std::size_t>(len));
  if (f.payload.size() != len) return std::nullopt;
  return f;
}

// Each extra header must end in CRLF, since the final CRLF closes the head.
std::string upgrade_request(const std::string& extra_headers) {
  return "GET /api/v1/realtime/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
         extra_headers + "\r\n";
}

// Returns nullptr unless the answer starts with a 101 status; rfind at position 0 is a prefix
// test.
std::unique_ptr<RawConnection> session_or_refused(unsigned short port, const std::string& from) {
  auto c = std::make_unique<RawConnection>(port, from);
  c->send(upgrade_request());
  if (c->read_head().rfind("HTTP/1.1 101 ", 0) != 0) return nullptr;
  return c;
}

namespace {

// A "kB" line of /proc/self/status, in bytes.
std::size_t status_bytes(const std::string& field) {
  // stoull skips the blanks before the number, and a missing field throws.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
  throw std::runtime_error("no " + field + " in /proc/self/status");
}

// Heap bytes in use plus bytes held in mmap-ed blocks.
std::size_t allocated_bytes() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

}  // namespace

// The static initialiser runs the two mallopt calls once per process. malloc_trim then hands free
// heap back before the baselines are read, so later readings count only what the measured code
// adds.
HeldMemory::HeldMemory() {
  // The allocator's default sizes, held there instead of raised after large frees.
  static const bool fixed =
      ::mallopt(M_MMAP_THRESHOLD, 128 * 1024) == 1 && ::mallopt(M_TRIM_THRESHOLD, 128 * 1024) == 1;
  if (!fixed) throw std::runtime_error("the allocator's thresholds cannot be set");
  ::malloc_trim(0);
  // "5" starts the kernel's peak again from what is resident now.
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.close();
  if (!clear) throw std::runtime_error("cannot reset the resident peak");
  resident_start_ = status_bytes("VmHWM");
  allocated_start_ = allocated_bytes();
}

// min keeps the unsigned difference from wrapping when the current value is below the start,
// giving zero instead.
std::size_t HeldMemory::resident_peak() const {
  const std::size_t peak = status_bytes("VmHWM");
  return peak - std::min(peak, resident_start_);
}

std::size_t HeldMemory::allocated() const {
  const std::size_t now = allocated_bytes();
  return now - std::min(now, allocated_start_);
}

// Points both recognition and speech output at the stub's base URL, with fallback on unauthorised
// answers turned off.
std::string LanServerFixture::speech_settings() const {
  nlohmann::json s{{"asr_mode", "whisper"},
                   {"whisper_base_url", speech_.base_url()},
                   {"whisper_api_key", "sk-test"},
                   {"whisper_fallback_on_unauth", false},
                   {"tts_mode", "openai"},
                   {"openai_tts_base_url", speech_.base_url()},
                   {"openai_tts_api_key", "sk-test"},
                   {"openai_tts_voice", "nova"}};
  return s.dump();
}

// settings_extra must be JSON, and its top-level keys replace those of the speech settings.
LanServerFixture::LanServerFixture(const std::string& settings_extra, LanServerTimes times) {
  nlohmann::json settings = nlohmann::json::parse(speech_settings());
  settings.update(nlohmann::json::parse(settings_extra));
  SubsystemHooks hooks;
  install_lan_realtime_hooks(hooks);
  hub_ = std::make_unique<test::HubFixture>(hooks, settings.dump());
  int fd = listen_on_free_loopback_port(port_);
  serve_lan_realtime(hub_->hub().state, fd, times);
}

// A 440 Hz sine at amplitude 8000, well inside the 16-bit range. For example, a rate of 16000 with
// 1600 samples gives 0.1 s.
std::string tone_wav(std::uint32_t rate, std::size_t samples) {
  std::vector<std::int16_t> pcm(samples);
  for (std::size_t i = 0; i < samples; ++i)
    pcm[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / rate));
  return build_wav(rate, pcm);
}

}  // namespace kh::lan_test
