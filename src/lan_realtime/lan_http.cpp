/*
 * Implements the socket-free HTTP pieces of the LAN voice server. Peer addresses are parsed with
 * inet_pton and tested against loopback and private ranges. A head found by find_head_end is cut
 * into lines by parse_request_head, whose headers then feed the Host, Origin, Content-Length and
 * WebSocket checks. The response builders write status line, CORS block and body as exact bytes,
 * and extract_wav_payload finds a RIFF/WAVE file inside an upload body. All functions are
 * stateless apart from two constant byte tables.
 */
#include "lan_realtime/lan_http.h"

#include <arpa/inet.h>
#include <openssl/sha.h>

#include <cstring>

#include "core/text.h"
#include "link/base64.h"

namespace kh {

namespace {

// Takes four address bytes in network order. For example, 172.20.x.x passes because 20 lies in
// 16..31, while 172.32.x.x fails. Loopback is checked before the flag, so 127/8 passes in both
// modes.
bool ipv4_allowed(const unsigned char* a, bool loopback_only) {
  if (a[0] == 127) return true;
  if (loopback_only) return false;
  return a[0] == 10 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168) ||
         (a[0] == 169 && a[1] == 254);
}

bool peer_matches(std::string_view address, bool loopback_only) {
  std::string text(address);
  // inet_pton rejects a zone suffix, so "fe80::1%eth0" is cut to "fe80::1" before parsing.
  if (auto percent = text.find('%'); percent != std::string::npos) text.resize(percent);  // IPv6 zone
  unsigned char bytes[16];
  if (::inet_pton(AF_INET, text.c_str(), bytes) == 1) return ipv4_allowed(bytes, loopback_only);
  if (::inet_pton(AF_INET6, text.c_str(), bytes) != 1) return false;
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(bytes, mapped, 12) == 0) return ipv4_allowed(bytes + 12, loopback_only);
  static const unsigned char loopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(bytes, loopback6, 16) == 0) return true;
  if (loopback_only) return false;
  // fe80::/10 keeps the top ten bits: 0x80 & 0xc0 is 0x80. fc00::/7 keeps seven: both 0xfc and
  // 0xfd mask to 0xfc.
  const bool link_local = bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
  const bool unique_local = (bytes[0] & 0xfe) == 0xfc;
  return link_local || unique_local;
}

// A fixed ASCII set, so the result does not depend on the locale.
bool is_white(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// RIFF sizes are little-endian. The caller must guarantee that at + 4 <= s.size().
std::uint32_t read_le32(std::string_view s, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}

}  // namespace

bool lan_peer_allowed(std::string_view address) { return peer_matches(address, false); }
bool lan_peer_is_loopback(std::string_view address) { return peer_matches(address, true); }

std::optional<std::string> LanHttpRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

std::optional<std::size_t> find_head_end(std::string_view buffer) {
  // Fewer than four bytes cannot hold the terminator. The returned offset is where CR LF CR LF
  // starts, so the head excludes it.
  if (buffer.size() < 4) return std::nullopt;
  auto at = buffer.find("\r\n\r\n");
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

std::optional<LanHttpRequest> parse_request_head(std::string_view head) {
  if (head.empty()) return std::nullopt;
  // Lines are split on LF alone, and a trailing CR is removed from each. A head ending in LF
  // therefore yields one final empty line.
  const std::string text = to_valid_utf8(head);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (lines.empty()) return std::nullopt;

  LanHttpRequest request;
  std::vector<std::string> words;
  const std::string& first = lines.front();
  // Splits the request line on any run of white space, so extra spaces or tabs between method and
  // target are tolerated.
  for (std::size_t i = 0; i < first.size();) {
    while (i < first.size() && is_white(first[i])) ++i;
    std::size_t j = i;
    while (j < first.size() && !is_white(first[j])) ++j;
    if (j > i) words.push_back(first.substr(i, j - i));
    i = j;
  }
  request.method = words.empty() ? "" : ascii_upper(words[0]);
  request.target = words.size() > 1 ? words[1] : "/";
  auto [path, query] = split_request_target(request.target);
  request.path = std::move(path);
  request.query = query.value_or("");
  // Lines without a colon are skipped. host_lines is counted before the map assignment, so a
  // second Host line is still seen even though its value overwrites the first.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    std::string name = ascii_lower(trim(std::string_view(lines[i]).substr(0, colon)));
    if (name == "host") ++request.host_lines;
    request.headers[std::move(name)] = trim(std::string_view(lines[i]).substr(colon + 1));
  }
  return request;
}

bool lan_host_allowed(const std::optional<std::string>& host) {
  if (!host || host->empty()) return true;
  std::string_view text = *host;
  // The address parsers read C strings: a NUL would end the value early and pass what follows.
  if (text.find('\0') != std::string_view::npos) return false;
  std::string_view address = text;
  std::string_view port;
  // A bracketed form must close its bracket. Anything after the bracket must be ":" plus a
  // nonempty port, so "[::1]x" and "[::1]:" are refused.
  if (text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return false;
    address = text.substr(1, close - 1);
    std::string_view after = text.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
      if (port.empty()) return false;
    }
    // A zone id in the Host value is refused, unlike a peer address, where it is stripped.
    if (address.find('%') != std::string_view::npos) return false;
    unsigned char bytes[16];
    if (::inet_pton(AF_INET6, std::string(address).c_str(), bytes) != 1) return false;
  } else {
    // Splits at the last colon. An unbracketed IPv6 literal such as "::1" leaves ":" as the
    // address, which inet_pton rejects.
    if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
      address = text.substr(0, colon);
      port = text.substr(colon + 1);
      if (port.empty()) return false;
    }
    unsigned char bytes[4];
    if (ascii_lower(address) != "localhost" && ::inet_pton(AF_INET, std::string(address).c_str(), bytes) != 1)
      return false;
  }
  // Only the digit count and the characters of the port are checked, so "8080" passes while
  // "123456" and "80a" do not.
  if (port.size() > 5) return false;
  for (char c : port)
    if (c < '0' || c > '9') return false;
  return true;
}

std::pair<std::string, std::optional<std::string>> split_request_target(std::string_view target) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return {std::string(target), std::nullopt};
  return {std::string(target.substr(0, q)), std::string(target.substr(q + 1))};
}

std::optional<std::uint64_t> parse_content_length(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view digits = *value;
  // "+12" gives 12, while "" and "+" give nothing.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Refuses before multiplying when n * 10 + d would pass UINT64_MAX, so "18446744073709551616"
    // returns nothing instead of wrapping.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::optional<bool> header_requests_websocket(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return ascii_lower(*value).find("websocket") != std::string::npos;
}

std::string websocket_accept_key(std::string_view key) {
  // The trimmed client key is joined with the fixed GUID that the WebSocket handshake defines.
  // SHA-1 of that string is Base64-encoded into the accept value.
  const std::string input = trim(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  ::SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  return base64_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::vector<std::string> hub_origins(std::optional<std::uint16_t> bridge_port) {
  std::vector<std::string> out{"kalvory://app"};
  // A port of zero is treated as having no bridge, so only the app origin is allowed.
  if (bridge_port && *bridge_port != 0) {
    out.push_back("http://127.0.0.1:" + std::to_string(*bridge_port));
    out.push_back("http://localhost:" + std::to_string(*bridge_port));
  }
  return out;
}

OriginCheck check_origin(const LanHttpRequest& request, const std::vector<std::string>& allowed) {
  const std::string origin = trim(request.header("origin").value_or(""));
  // An empty result is default-constructed, meaning allowed with no echo. A match echoes the
  // trimmed value, not the raw header.
  if (origin.empty()) return {};
  for (const auto& own : allowed)
    if (origin == own) return {true, origin};
  return {false, std::nullopt};
}

std::string lan_cors_headers(const std::optional<std::string>& origin) {
  std::string out;
  if (origin) out += "Access-Control-Allow-Origin: " + *origin + "\r\n";
  // Vary: Origin is always sent, since the allow-origin line depends on the request's Origin.
  out +=
      "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
      "Access-Control-Allow-Headers: Content-Type, Authorization, X-Requested-With, Upgrade, Connection\r\n"
      "Access-Control-Allow-Private-Network: true\r\n"
      "Vary: Origin\r\n";
  return out;
}

std::string lan_json_response(std::string_view status_line, const std::optional<std::string>& origin,
                              std::string_view body) {
  std::string out(status_line);
  out += "\r\n";
  out += lan_cors_headers(origin);
  out += "Content-Type: application/json\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

std::string lan_no_content_response(const std::optional<std::string>& origin) {
  // The header block ends with an empty line and there is no body.
  return "HTTP/1.1 204 No Content\r\n" + lan_cors_headers(origin) + "Content-Length: 0\r\nConnection: close\r\n\r\n";
}

std::string lan_upgrade_response(std::string_view key, const std::optional<std::string>& origin) {
  // The CORS block already ends in CR LF, so the last "\r\n" closes the head.
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         websocket_accept_key(key) + "\r\n" + lan_cors_headers(origin) + "\r\n";
}

std::optional<std::string_view> extract_wav_payload(std::string_view body) {
  // 44 bytes is the smallest canonical WAV header: 12 for RIFF/WAVE, 24 for fmt and 8 for the data
  // header.
  if (body.size() < 44) return std::nullopt;
  // The bound i + 12 <= size keeps both four-byte compares and read_le32(i + 4) inside the body.
  for (std::size_t i = 0; i + 12 <= body.size(); ++i) {
    if (body.compare(i, 4, "RIFF") != 0 || body.compare(i + 8, 4, "WAVE") != 0) continue;
    // The declared end is the offset plus 8 plus the size field, computed in 64 bits so a huge
    // size cannot wrap. For example, RIFF at offset 100 with size 1000 ends at 1108, and in a
    // 900-byte body the end is capped to 900, giving 800 bytes.
    const std::uint64_t declared = static_cast<std::uint64_t>(i) + 8 + read_le32(body, i + 4);
    const std::uint64_t end = std::min<std::uint64_t>(declared, body.size());
    if (end > i + 44) return body.substr(i, static_cast<std::size_t>(end - i));
    // When the capped end leaves no more than a header, the rest of the body from RIFF onward is
    // returned instead.
    return body.substr(i);
  }
  return std::nullopt;
}

}  // namespace kh
