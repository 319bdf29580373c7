#pragma once
// The pairing key of the encrypted LAN channel: one 256-bit key per clock, kept as 64 lower-case
// hex digits in "clock-lan-{mac}.key" in the data folder, and the rules for when local talk can
// run over USB or the LAN at all.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "state/glint_state.h"
#include "core/paths.h"
#include "core/result.h"

namespace kh {

// Everything the encrypted channel needs to reach a paired clock.
struct ClockLanTarget {
  std::string base_url;  // "http://{ipv4}"
  std::string key_hex;
  std::string challenge_hex;
  bool use_websocket = false;
};

std::optional<fs::path> clock_lan_key_path(std::string_view mac);
// The key text, only when the file holds exactly 64 lower-case hex digits and nothing else.
std::optional<std::string> read_clock_lan_key(std::string_view mac);
// Reads the clock's key, or makes one and stores it. The file appears whole or not at all (made
// beside its final name, then linked into place without replacing a file that exists), so a
// crash never leaves an empty key behind.
Result<std::string> load_or_create_clock_lan_key(std::string_view mac);

std::optional<std::array<std::uint8_t, 32>> decode_clock_lan_key(std::string_view text);
std::optional<std::array<std::uint8_t, 16>> decode_hex16(std::string_view text);
// Two lower-case hex digits per byte, high digit first.
std::string lower_hex(const std::uint8_t* bytes, std::size_t size);

bool local_talk_usb_supported(const GlintState& state);
bool lan_local_talk_supported(const GlintState& state);
// Private (10/8, 172.16/12, 192.168/16) or link-local (169.254/16) IPv4 in dotted decimal form.
bool is_private_lan_ipv4(std::string_view text);
// The paired clock's channel at its private Wi-Fi address. `accept_loopback_clock` (the link
// state's `clock_lan_accept_loopback`, set only by tests) also takes a clock that reports
// "127.0.0.1:PORT", as the simulated clock on this machine does.
std::optional<ClockLanTarget> clock_lan_target(const GlintState& state, bool accept_loopback_clock = false);

}  // namespace kh
