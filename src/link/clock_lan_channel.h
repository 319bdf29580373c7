#pragma once
// The encrypted LAN channel to a paired clock: each command is sealed with AES-256-GCM under the
// pair's key and bound to the clock's current challenge; each reply is sealed the same way and
// bound to the request's nonce. One exchange travels over the kept WebSocket or one HTTP POST.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "state/clock_lan_ws.h"
#include "net/http_client.h"

namespace kh {

struct ClockLanTarget;
struct DeviceLinkState;

// Associated data of a request is this label followed by the session's challenge (62 bytes); of
// a reply, the reply label followed by the request's nonce text (55 bytes). The clock's firmware
// holds the same two texts.
inline constexpr std::string_view kClockLanRequestLabel = "kalvory-parley-lan-request-v1:";
inline constexpr std::string_view kClockLanReplyLabel = "kalvory-parley-lan-response-v1:";
static_assert(kClockLanRequestLabel.size() == 30 && kClockLanReplyLabel.size() == 31);

inline constexpr std::size_t kClockLanCommandLimit = 8192;  // compact JSON bytes of a command
inline constexpr std::size_t kClockLanReplyLimit = 8192;    // body bytes of an HTTP reply
inline constexpr std::size_t kClockLanWsMessageLimit = 16384;

inline constexpr std::string_view kClockLanIntercomPath = "api/v1/parley/local-intercom";
inline constexpr std::string_view kClockLanStatePath = "api/v1/parley/state";
inline constexpr std::string_view kClockLanWsPath = "api/local-talk/ws";

struct ClockLanSession {
  std::array<std::uint8_t, 32> key{};
  std::string base_url;       // validated: "http://{address}[:port]/"
  std::string challenge_hex;  // replaced when the clock issues a new one
  std::shared_ptr<ClockLanWsSlot> ws_slot;  // set when the clock wants the WebSocket
};

struct LocalIntercomEnvelope {
  std::string nonce;  // 24 lower-case hex digits
  std::string data;   // Base64 of ciphertext followed by the 16-byte tag
};

// Which hosts the channel may talk to, given the host's IP text without brackets.
using ClockLanAddressRule = std::function<bool(std::string_view ip)>;
// The hub's rule: IPv4 10/8, 172.16/12, 192.168/16, 169.254/16; IPv6 fc00::/7, fe80::/10.
bool is_private_lan_address(std::string_view ip);

// The URL in its normal text form ("http://{address}[:port]/"), or why it cannot be a clock's
// channel address: it must be plain http to an allowed IP address with the path "/" and nothing
// else.
Result<std::string> validate_clock_lan_address(std::string_view url,
                                               const ClockLanAddressRule& allowed = is_private_lan_address);

// The client of the channel and the LAN state fetch, or "Clock LAN client unavailable".
Result<HttpClientConfig> clock_lan_client(const DeviceLinkState& link);
// The hub's address rule, widened to 127.0.0.1 when the link state says so (tests).
ClockLanAddressRule clock_lan_address_rule(const DeviceLinkState& link);

Result<ClockLanSession> open_clock_lan_session(std::string_view base_url, std::string_view key_hex,
                                               std::string_view challenge_hex,
                                               const ClockLanAddressRule& allowed = is_private_lan_address);

// The session for a paired clock's target, in the channel's calling order: the address checked by
// the link's rule, and the application's WebSocket slot when the clock wants the WebSocket.
Result<ClockLanSession> open_clock_lan_target_session(const DeviceLinkState& link, const ClockLanTarget& target);

// Compact {"nonce":…,"data":…}.
std::string envelope_json(const LocalIntercomEnvelope& envelope);
// Reads an envelope object (members in any order, others ignored, each of the two exactly once,
// both strings) or the array form [nonce, data]. The text form also refuses duplicate members.
std::optional<LocalIntercomEnvelope> read_local_intercom_envelope(const nlohmann::json& value);
std::optional<LocalIntercomEnvelope> parse_local_intercom_envelope(std::string_view text);

// AES-256-GCM with a 12-byte nonce; the result is the ciphertext with the 16-byte tag appended.
std::optional<std::string> aes256_gcm_seal(const std::array<std::uint8_t, 32>& key, const std::uint8_t (&nonce)[12],
                                           std::string_view associated_data, std::string_view plaintext);
// The plaintext, or nothing when the input is shorter than a tag or does not authenticate.
std::optional<std::string> aes256_gcm_open(const std::array<std::uint8_t, 32>& key, const std::uint8_t (&nonce)[12],
                                           std::string_view associated_data, std::string_view sealed);

// Both directions of the envelope, for any plaintext and associated data: the clock's side of
// the channel is built from the same two steps.
std::optional<LocalIntercomEnvelope> seal_local_intercom_envelope(const std::array<std::uint8_t, 32>& key,
                                                                  const std::uint8_t (&nonce)[12],
                                                                  std::string_view associated_data,
                                                                  std::string_view plaintext);
// The plaintext, or the reason: the nonce is not 24 lower-case hex digits, "data" is not
// Base64, or the ciphertext does not authenticate.
Result<std::string> open_local_intercom_envelope(const std::array<std::uint8_t, 32>& key,
                                                 std::string_view associated_data,
                                                 const LocalIntercomEnvelope& envelope);

Result<LocalIntercomEnvelope> seal_clock_lan_command(const ClockLanSession& session, const nlohmann::json& command);
Result<nlohmann::json> open_clock_lan_reply(const ClockLanSession& session, std::string_view associated_data,
                                            const LocalIntercomEnvelope& envelope);

// An HTTP answer of the clock: its status and as much of the body as was read.
struct ClockLanResponse {
  long status = 0;
  std::string body;
  std::optional<std::string> body_error;  // why the body could not be read whole
};

struct PostedClockLanEnvelope {
  ClockLanResponse response;
  std::string nonce;  // of the request that was sent
};

Result<PostedClockLanEnvelope> post_clock_lan_envelope(const ClockLanSession& session, const HttpClientConfig& client,
                                                       const nlohmann::json& command);
Result<nlohmann::json> read_clock_lan_reply(const ClockLanResponse& response);

// One sealed command and its opened reply, over the session's WebSocket slot when it has one,
// else over HTTP with at most one challenge renewal.
Result<nlohmann::json> clock_lan_exchange(ClockLanSession& session, const HttpClientConfig& client,
                                          const nlohmann::json& command);

// The clock's plain LAN state from "/api/v1/parley/state" (a ".local" name resolved by the link's
// own query, the address checked as for the channel); nothing on any failure.
std::optional<nlohmann::json> fetch_clock_lan_state(const DeviceLinkState& link, const std::string& clock_url,
                                                    std::uint64_t deadline_ms);

// The WebSocket leg: sends the sealed request as one text message on the slot's connection
// (reused only for the same URL) and reads the reply envelope. Defined with the transport.
Result<LocalIntercomEnvelope> clock_lan_ws_roundtrip(ClockLanWsSlot& slot, const std::string& ws_url,
                                                     const std::string& request);

}  // namespace kh
