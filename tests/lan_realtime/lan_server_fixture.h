#pragma once
// A hub whose LAN voice server listens on a free loopback port, with the speech services faked on
// 127.0.0.1, and raw-socket helpers to talk to it byte for byte.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lan_realtime/lan_limits.h"
#include "support/fake_speech_service.h"
#include "support/hub_fixture.h"

namespace kh::lan_test {

struct RawAnswer {
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
  std::string body;
  std::string raw;

  std::optional<std::string> header(const std::string& name) const;
};

// A TCP connection to 127.0.0.1:port; every read has a generous failure deadline.
class RawConnection {
 public:
  explicit RawConnection(unsigned short port);
  // From another loopback address (127.0.0.2 and so on): another peer as the server counts them.
  RawConnection(unsigned short port, const std::string& source_address);
  // Takes over a connected socket.
  static std::unique_ptr<RawConnection> adopt(int fd);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool send(const std::string& bytes);
  void shutdown_write();
  // Everything until the server closes (or the deadline).
  std::string read_to_end();
  // An answer's head, up to and with its blank line.
  std::string read_head();
  // Exactly n bytes, or fewer when the connection ends first.
  std::string read_exact(std::size_t n);
  // True when the server closed the connection without sending anything more.
  bool closed_without_data();
  // Reads and drops everything until the server closes: true when it did within the guard.
  bool drained_until_closed();
  // True when the server closes within `wait` (nothing is read but the end).
  bool closed_within(std::chrono::milliseconds wait);
  // Whatever arrives within `wait`.
  std::string read_available(std::chrono::milliseconds wait);
  // Waits, reading nothing, until the server's end of this connection (on `server_port`) is
  // closed, as the kernel's socket table shows it: true when it was within the guard.
  bool wait_until_server_end_closed(unsigned short server_port);

 private:
  RawConnection() = default;
  int fd_ = -1;
};

RawAnswer parse_answer(const std::string& raw);
// One request, the whole answer.
RawAnswer http_exchange(unsigned short port, const std::string& request);

// A client-side WebSocket frame (masked unless `masked` is false).
std::string client_frame(int opcode, const std::string& payload, bool fin = true, bool masked = true);
// A server frame read off a raw connection: opcode and payload; nothing when the connection ends.
struct ServerFrame {
  int opcode = 0;
  std::string payload;
};
std::optional<ServerFrame> read_server_frame(RawConnection& connection);

std::string upgrade_request(const std::string& extra_headers = "");
// A WebSocket session opened from `from`, or nothing when the server refuses it (closes without an
// answer).
std::unique_ptr<RawConnection> session_or_refused(unsigned short port, const std::string& from);

// A listening socket on a free port of 127.0.0.1 (non-blocking, as the server takes it over).
int listen_on_free_loopback_port(unsigned short& port);

// What the hub in this process takes from the moment this is made, apart from the allocator's own
// keeping: large freed blocks go back to the system at once (the allocator would otherwise raise the
// size it keeps after each large free and hold freed pages until a trim, by its own timing), and
// the pages freed before the start are handed back first. What the test itself sends must be built
// before, and kept until the figures are read. One at a time: the kernel keeps one peak per process.
class HeldMemory {
 public:
  HeldMemory();
  // The most this process was resident above the start, as the kernel keeps it: no peak between
  // two looks is missed.
  std::size_t resident_peak() const;
  // The bytes the allocator has handed out and not got back, above the start: room reserved counts
  // whether or not it was ever written.
  std::size_t allocated() const;

 private:
  std::size_t resident_start_ = 0;
  std::size_t allocated_start_ = 0;
};

class LanServerFixture {
 public:
  // `settings_extra`: a JSON object merged into the safe test settings.
  explicit LanServerFixture(const std::string& settings_extra = "{}", LanServerTimes times = {});

  unsigned short port() const { return port_; }
  test::HubFixture& hub() { return *hub_; }
  test::FakeSpeechService& speech() { return speech_; }
  std::string speech_settings() const;

 private:
  test::FakeSpeechService speech_;
  std::unique_ptr<test::HubFixture> hub_;
  unsigned short port_ = 0;
};

// 16-bit mono PCM WAV of a tone, `samples` long.
std::string tone_wav(std::uint32_t rate, std::size_t samples);

}  // namespace kh::lan_test
