#pragma once
// The LAN voice server's HTTP layer without the sockets: who may connect, the request head, the
// answers it writes byte for byte, the allowed browser origins and the WAV inside an upload.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lan_realtime/lan_limits.h"

namespace kh {

// Loopback, private (10/8, 172.16/12, 192.168/16) and link-local peers; IPv6 loopback,
// link-local, unique-local and IPv4-mapped forms of the above. The server binds every interface
// and has no login, so any other peer is closed before a byte is read.
bool lan_peer_allowed(std::string_view address);
// Loopback only: the peers that may use the coding terminal without being the clock.
bool lan_peer_is_loopback(std::string_view address);

struct LanHttpRequest {
  std::string method;  // ASCII upper-cased
  std::string target;  // "/" when missing
  std::string path;
  std::string query;
  std::map<std::string, std::string> headers;  // names trimmed and lower-cased; the last wins
  // How many Host lines the head held: with more than one, which host is meant is ambiguous, so
  // the request is refused rather than judged by the last.
  std::size_t host_lines = 0;

  std::optional<std::string> header(const std::string& name) const;
};

// Where the head ends in what has arrived: the offset of CR LF CR LF, or nothing.
std::optional<std::size_t> find_head_end(std::string_view buffer);
// The head (the bytes before the terminator); nothing when it holds no line.
std::optional<LanHttpRequest> parse_request_head(std::string_view head);

// The Host rule against DNS rebinding: a name a page can point at this computer is refused. An IP
// literal (IPv4, or IPv6 in brackets), with or without a port, and "localhost" are served; so is a
// request without Host. The clock addresses the server by IP.
bool lan_host_allowed(const std::optional<std::string>& host);

std::pair<std::string, std::optional<std::string>> split_request_target(std::string_view target);
// One or more ASCII digits after an optional single "+"; nothing on anything else or overflow.
std::optional<std::uint64_t> parse_content_length(const std::optional<std::string>& value);
// Absent without the header; true when the lower-cased value contains "websocket".
std::optional<bool> header_requests_websocket(const std::optional<std::string>& value);
std::string websocket_accept_key(std::string_view key);

// The hub's own front-end origins a browser request may carry: the window's scheme and, when the
// loopback bridge runs, its two addresses.
std::vector<std::string> hub_origins(std::optional<std::uint16_t> bridge_port);

// The Origin rule: no Origin (or an empty one) is served without an allow-origin line; an Origin
// equal to one of `allowed` is served and echoed; any other is refused.
struct OriginCheck {
  bool allowed = true;
  std::optional<std::string> echo;  // the value of Access-Control-Allow-Origin
};
OriginCheck check_origin(const LanHttpRequest& request, const std::vector<std::string>& allowed);

std::string lan_cors_headers(const std::optional<std::string>& origin);
// A JSON answer: status line, CORS block, type, length, "Connection: close", body.
std::string lan_json_response(std::string_view status_line, const std::optional<std::string>& origin,
                              std::string_view body);
std::string lan_no_content_response(const std::optional<std::string>& origin);
std::string lan_upgrade_response(std::string_view key, const std::optional<std::string>& origin);

inline constexpr std::string_view kHttpOk = "HTTP/1.1 200 OK";
inline constexpr std::string_view kHttpBadRequest = "HTTP/1.1 400 Bad Request";
inline constexpr std::string_view kHttpForbidden = "HTTP/1.1 403 Forbidden";
inline constexpr std::string_view kHttpNotFound = "HTTP/1.1 404 Not Found";
inline constexpr std::string_view kHttpUpgradeRequired = "HTTP/1.1 426 Upgrade Required";
inline constexpr std::string_view kHttpServerError = "HTTP/1.1 500 Internal Server Error";

// The WAV inside an upload body (a bare file or a multipart body): from the first "RIFF....WAVE"
// to its declared end, capped at the body; nothing when there is none.
std::optional<std::string_view> extract_wav_payload(std::string_view body);

}  // namespace kh
