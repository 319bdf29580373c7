/*
 * Opens the LAN realtime voice listener and forwards text to the connected clock as a notify
 * command. Port candidates come from the setting, and each is tried on every address getaddrinfo
 * yields until one binds, listens and turns non-blocking. The outcome is written into the shared
 * lan_realtime_status and the socket is passed to the serve hook. The clock bridge gives the
 * realtime server settings snapshots, the status store and a notify path that cuts text to 96
 * characters before sending it over the device link.
 */
#include "app/lan_listener.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "app/app_state.h"
#include "app/shared_stores.h"
#include "lan_realtime/lan_bridge.h"
#include "link/transport.h"
#include "core/settings_file.h"
#include "core/text.h"

namespace kh {

std::vector<std::uint16_t> lan_realtime_candidates(std::uint16_t setting) {
  // Example: setting 18795 gives 18795, then 18790 to 18794 and 18796 to 18799; setting 12000
  // gives 12000, then all ten of 18790 to 18799, eleven ports in all.
  std::uint16_t first = setting == 0 ? 18790 : setting;
  std::vector<std::uint16_t> out{first};
  for (std::uint16_t p = 18790; p <= 18799; ++p)
    if (p != first) out.push_back(p);
  return out;
}

LanBind bind_first_free_port(const std::string& host, const std::vector<std::uint16_t>& candidates) {
  LanBind result;
  for (std::uint16_t port : candidates) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The numeric host and service flags keep the lookup off name resolution; AI_PASSIVE matters
    // only for a null host, which this call never passes.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    // A failed lookup records its reason and moves on to the next port.
    if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
      result.last_error = host + ":" + service + ": " + ::gai_strerror(rc);
      continue;
    }
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
      int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0) {
        result.last_error = host + ":" + service + ": " + std::strerror(errno);
        continue;
      }
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
        result.last_error = host + ":" + service + ": " + std::strerror(errno);
        ::close(fd);
        continue;
      }
      int flags = ::fcntl(fd, F_GETFL);
      // A socket that cannot be made non-blocking is closed and the next address tried, without
      // updating last_error.
      if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        ::close(fd);
        continue;
      }
      ::freeaddrinfo(found);
      result.fd = fd;
      result.port = port;
      return result;
    }
    ::freeaddrinfo(found);
  }
  // When nothing succeeded, fd stays -1 and port 0, and last_error holds the most recent recorded
  // failure.
  return result;
}

void bind_lan_realtime_listener(const std::shared_ptr<AppState>& state) {
  if (!state->hooks.serve_lan_realtime) return;
  std::uint16_t setting = settings_snapshot(*state).lan_realtime_port;
  LanBind bound = bind_first_free_port("0.0.0.0", lan_realtime_candidates(setting));
  // Without a LAN-IP hook, the status shows the loopback address.
  std::string lan_ip = state->hooks.detect_lan_ip ? state->hooks.detect_lan_ip() : "127.0.0.1";
  state->lan_realtime_status->write([&](LanRealtimeRuntime& s) {
    s.lan_ip = lan_ip;
    s.running = bound.fd >= 0;
    // On failure the status names the port that was asked for (18790 for 0), not the last one
    // tried, and running is false.
    s.port = bound.fd >= 0 ? bound.port : (setting == 0 ? 18790 : setting);
    s.bind_error = bound.fd >= 0 ? std::nullopt : bound.last_error;
  });
  if (bound.fd >= 0) state->hooks.serve_lan_realtime(state, bound.fd);
}

LanClockBridge make_lan_clock_bridge(const std::shared_ptr<AppState>& state) {
  LanClockBridge bridge;
  bridge.settings = [state] { return settings_snapshot(*state); };
  bridge.runtime = state->lan_realtime_status;
  // The lambdas capture the shared state by value, so the bridge keeps the state alive for as long
  // as the bridge lives.
  bridge.notify = [state](const std::string& text) { forward_clock_notify(*state, text); };
  bridge.allow_openclaw_cli = true;
  return bridge;
}

namespace {

// The words of `text` joined by single blanks, cut after `limit` characters (no ellipsis). Words
// end at any Unicode white space (an ideographic space included).
std::string joined_words_prefix(const std::string& text, std::size_t limit) {
  std::string joined;
  std::string word;
  auto close_word = [&] {
    if (word.empty()) return;
    if (!joined.empty()) joined += ' ';
    joined += word;
    word.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    const std::size_t length = decode_utf8_char(text, i, cp);
    if (is_unicode_space(cp)) close_word();
    else word.append(text, i, length);
    i += length;
  }
  close_word();
  std::size_t chars = 0;
  for (std::size_t i = 0; i < joined.size(); ++i) {
    // UTF-8 continuation bytes (10xxxxxx) are skipped, so chars counts code points and the cut
    // falls just before a lead byte, never inside a character. Example: limit 3 on "abcd" counts
    // a, b, c to 3, then at i=3 returns "abc".
    if ((static_cast<unsigned char>(joined[i]) & 0xC0) == 0x80) continue;
    if (chars++ == limit) return joined.substr(0, i);
  }
  return joined;
}

}  // namespace

void forward_clock_notify(AppState& state, const std::string& text) {
  auto snapshot = state.glint_state.read();
  // Nothing is sent when no snapshot has been published yet or the clock is offline.
  if (!snapshot || !snapshot->connected) return;
  DesktopSettings settings = settings_snapshot(state);
  std::string message = joined_words_prefix(text, 96);
  // Text that is empty or only white space sends nothing.
  if (message.empty()) return;
  nlohmann::json command{{"action", "notify"}, {"message", message}};
  (void)dispatch_mcp_command(state.link, command, settings.clock_url, settings.transport_mode,
                             settings.preferred_usb_port);
}

}  // namespace kh
