/*
 * Carries encrypted commands to the clock over the local network. An address is first rebuilt into
 * a plain http base URL on an IP the link's rule accepts. A session holds that base, the 32-byte
 * pairing key and the clock's current challenge. Each command is dumped as exact JSON and sealed
 * with AES-256-GCM under a fresh random nonce, with the request label plus challenge as associated
 * data. It is then posted as a {nonce, data} envelope or sent over the session's websocket slot.
 * The reply is opened with the reply label plus that nonce; over HTTP, a 401 triggers one
 * challenge refresh and retry.
 */
#include "link/clock_lan_channel.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <boost/url/parse.hpp>
#include <cerrno>
#include <charconv>
#include <fmt/format.h>

#include "core/json_limits.h"
#include "link/clock_http.h"
#include "state/link_state.h"
#include "core/text.h"
#include "link/base64.h"
#include "link/clock_lan_key.h"
#include "link/mdns.h"
#include "core/json_record.h"

namespace kh {

namespace {

using Json = nlohmann::json;

// GCM tag length in bytes; a sealed text is the ciphertext followed by this tag.
constexpr std::size_t kTagSize = 16;

// Accepts only lower-case hex of an exact length; upper-case digits are refused, so nonces and
// challenges can be compared as plain strings.
bool is_lower_hex_text(std::string_view text, std::size_t size) {
  if (text.size() != size) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Loops because getrandom may return fewer bytes than asked for or be interrupted. EINTR retries;
// any other error gives false, and the caller then sends nothing.
bool fill_nonce(std::uint8_t (&nonce)[12]) {
  std::size_t done = 0;
  while (done < sizeof nonce) {
    ssize_t n = ::getrandom(nonce + done, sizeof nonce - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// One routine for both directions. Sealing returns the ciphertext with the 16-byte tag appended.
// Opening takes the tag separately and sets it before the final step, so a wrong key, nonce or
// associated data, or altered text, makes EVP_CipherFinal_ex fail. It then returns nullopt instead
// of unauthenticated bytes.
std::optional<std::string> gcm(bool encrypt, const std::array<std::uint8_t, 32>& key, const std::uint8_t (&nonce)[12],
                               std::string_view aad, std::string_view input, std::string_view tag_in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return std::nullopt;
  std::optional<std::string> result;
  // Sized to hold the tag as well, so the encrypt path can write it right after the ciphertext;
  // GCM ciphertext is as long as its input.
  std::string out(input.size() + kTagSize, '\0');
  int len = 0;
  int final_len = 0;
  auto* out_bytes = reinterpret_cast<unsigned char*>(out.data());
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, sizeof nonce, nullptr) == 1 &&
            EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nonce, -1) == 1 &&
            EVP_CipherUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                             static_cast<int>(aad.size())) == 1 &&
            EVP_CipherUpdate(ctx, out_bytes, &len, reinterpret_cast<const unsigned char*>(input.data()),
                             static_cast<int>(input.size())) == 1;
  if (ok && !encrypt)
    ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize,
                             const_cast<char*>(tag_in.data())) == 1;  // OpenSSL copies the tag
  if (ok) ok = EVP_CipherFinal_ex(ctx, out_bytes + len, &final_len) == 1;
  if (ok && encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, out_bytes + input.size()) == 1;
  // Freed on every path that created a context, before the result is chosen.
  EVP_CIPHER_CTX_free(ctx);
  if (ok) {
    out.resize(encrypt ? input.size() + kTagSize : input.size());
    result = std::move(out);
  }
  return result;
}

std::string hex_of(const std::uint8_t (&nonce)[12]) { return lower_hex(nonce, sizeof nonce); }

// An HttpError keeps its status but has no body. Its kind becomes the body_error text, which
// read_clock_lan_reply reports after a 2xx status.
ClockLanResponse response_of(const std::variant<HttpResponse, HttpError>& sent) {
  if (const auto* response = std::get_if<HttpResponse>(&sent)) return {response->status, response->body, std::nullopt};
  const auto& error = std::get<HttpError>(sent);
  return {error.status, {},
          error.kind == HttpFailure::body_too_large ? "Clock LAN reply exceeds the size limit"
                                                    : "Incomplete clock LAN reply"};
}

// The clock counts as having answered when a response arrived or the error still carries a nonzero
// status; only then is a reply read.
bool answered(const std::variant<HttpResponse, HttpError>& sent) {
  return std::holds_alternative<HttpResponse>(sent) || std::get<HttpError>(sent).status != 0;
}

Result<nlohmann::json> exchange_over_http(ClockLanSession& session, const HttpClientConfig& client,
                                          const nlohmann::json& command) {
  auto posted = post_clock_lan_envelope(session, client, command);
  if (!posted) return fail(posted.error());
  // One retry at most. The new challenge must be 32 lower-case hex characters and differ from the
  // one just used; otherwise the pairing counts as rejected instead of looping.
  if (posted->response.status == 401) {
    // The clock moved on to a new challenge: learn it once and try again.
    HttpRequest request;
    request.url = session.base_url + std::string(kClockLanStatePath);
    request.timeout = std::chrono::milliseconds(4000);
    request.max_body_bytes = kClockLanReplyLimit;
    auto sent = http_send(client, request);
    if (!answered(sent)) return fail("Clock LAN status unavailable");
    auto state = read_clock_lan_reply(response_of(sent));
    if (!state) return fail(state.error());
    const Json* challenge = nullptr;
    if (state->is_object() && state->contains("local_talk_lan_challenge"))
      challenge = &(*state)["local_talk_lan_challenge"];
    if (challenge == nullptr || !challenge->is_string() || !is_lower_hex_text(challenge->get_ref<const std::string&>(), 32) ||
        challenge->get_ref<const std::string&>() == session.challenge_hex)
      return fail("Clock LAN pairing was rejected");
    // Stored in the session, so later exchanges on it also seal with the new challenge.
    session.challenge_hex = challenge->get<std::string>();
    posted = post_clock_lan_envelope(session, client, command);
    if (!posted) return fail(posted.error());
  }
  auto reply = read_clock_lan_reply(posted->response);
  if (!reply) return fail(reply.error());
  auto envelope = read_local_intercom_envelope(*reply);
  // The value form cannot show a member given twice; the text can.
  if (!envelope || !parse_local_intercom_envelope(posted->response.body)) return fail("Invalid clock LAN response");
  // The reply's associated data is the reply label plus the nonce hex of the request just sent,
  // which ties the answer to this request.
  return open_clock_lan_reply(session, std::string(kClockLanReplyLabel) + posted->nonce, *envelope);
}

}  // namespace

// inet_pton reads a C string and would ignore anything after a NUL, so such text is refused. IPv6
// passes only for fc00::/7 unique-local and fe80::/10 link-local addresses; text without ":" goes
// to the IPv4 rule.
bool is_private_lan_address(std::string_view ip) {
  std::string text(ip);
  if (text.find('\0') != std::string::npos) return false;
  if (text.find(':') == std::string::npos) return is_private_lan_ipv4(text);
  std::uint8_t b[16] = {};
  if (::inet_pton(AF_INET6, text.c_str(), b) != 1) return false;
  return (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
}

Result<std::string> validate_clock_lan_address(std::string_view url, const ClockLanAddressRule& allowed) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return fail("Invalid clock LAN address");
  const auto& u = *parsed;
  std::string port;
  if (u.has_port() && !u.port().empty()) {
    unsigned value = 0;
    auto text = u.port();
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A port with trailing text or above 65535 is refused; an empty port after ":" is treated as
    // none.
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return fail("Invalid clock LAN address");
    if (value != 80) port = ":" + std::to_string(value);  // the scheme's default port is dropped
  }
  const std::string refused = "Clock LAN intercom requires a private or link-local IP address";
  std::string host;
  char canonical[INET6_ADDRSTRLEN] = {};
  if (u.host_type() == boost::urls::host_type::ipv4) {
    host = std::string(u.host_address());
  } else if (u.host_type() == boost::urls::host_type::ipv6) {
    std::string address(u.host_address());
    // Brackets are removed if present so inet_pton gets the bare address. inet_ntop then gives one
    // canonical spelling for both the rule and the result.
    if (!address.empty() && address.front() == '[') address = address.substr(1, address.size() - 2);
    std::uint8_t bytes[16] = {};
    if (::inet_pton(AF_INET6, address.c_str(), bytes) != 1) return fail(refused);
    ::inet_ntop(AF_INET6, bytes, canonical, sizeof canonical);
    host = canonical;
  } else {
    return fail(refused);
  }
  bool plain = ascii_lower(u.scheme()) == "http" && !u.has_userinfo() &&
               (u.encoded_path().empty() || u.encoded_path() == "/") && !u.has_query() && !u.has_fragment();
  if (!plain || !allowed(host)) return fail(refused);
  bool v6 = u.host_type() == boost::urls::host_type::ipv6;
  return "http://" + (v6 ? "[" + host + "]" : host) + port + "/";
}

Result<HttpClientConfig> clock_lan_client(const DeviceLinkState& link) {
  // Fails when the link has no direct HTTP client configured.
  if (!link.direct_http_client) return fail("Clock LAN client unavailable");
  return *link.direct_http_client;
}

ClockLanAddressRule clock_lan_address_rule(const DeviceLinkState& link) {
  if (!link.clock_lan_accept_loopback) return is_private_lan_address;
  return [](std::string_view ip) { return is_private_lan_address(ip) || ip == "127.0.0.1"; };
}

// Reads the clock's state object from the state path without encryption. Resolving, validating,
// getting the client, sending or reading can each fail, and every such failure gives nullopt with
// no reason.
std::optional<nlohmann::json> fetch_clock_lan_state(const DeviceLinkState& link, const std::string& clock_url,
                                                    std::uint64_t deadline_ms) {
  auto resolved = resolve_clock_host(link, clock_url, "/");
  if (!resolved) return std::nullopt;
  auto base = validate_clock_lan_address(resolved->url, clock_lan_address_rule(link));
  if (!base) return std::nullopt;
  auto client = clock_lan_client(link);
  if (!client) return std::nullopt;
  HttpRequest request;
  request.url = *base + std::string(kClockLanStatePath);
  request.timeout = std::chrono::milliseconds(deadline_ms);
  request.max_body_bytes = kClockLanReplyLimit;
  auto sent = http_send(*client, request);
  if (!answered(sent)) return std::nullopt;
  auto reply = read_clock_lan_reply(response_of(sent));
  if (!reply) return std::nullopt;
  return *reply;
}

// Checks the key, then the challenge with decode_hex16, then the address, so the first bad input
// names the error. The session starts with no websocket slot.
Result<ClockLanSession> open_clock_lan_session(std::string_view base_url, std::string_view key_hex,
                                               std::string_view challenge_hex, const ClockLanAddressRule& allowed) {
  auto key = decode_clock_lan_key(key_hex);
  if (!key) return fail("Invalid clock LAN pairing key");
  if (!decode_hex16(challenge_hex)) return fail("Clock LAN pairing challenge unavailable");
  auto base = validate_clock_lan_address(base_url, allowed);
  if (!base) return fail(base.error());
  return ClockLanSession{*key, *base, std::string(challenge_hex), nullptr};
}

Result<ClockLanSession> open_clock_lan_target_session(const DeviceLinkState& link, const ClockLanTarget& target) {
  auto session = open_clock_lan_session(target.base_url, target.key_hex, target.challenge_hex,
                                        clock_lan_address_rule(link));
  if (!session) return fail(session.error());
  // Only a target marked for websocket gets the link's slot; clock_lan_exchange then skips HTTP.
  if (target.use_websocket) session->ws_slot = link.clock_lan_ws_slot;
  return session;
}

// Ordered JSON keeps "nonce" before "data" in the text sent.
std::string envelope_json(const LocalIntercomEnvelope& envelope) {
  nlohmann::ordered_json value;
  value["nonce"] = envelope.nonce;
  value["data"] = envelope.data;
  return json_record::dump_compact(value);
}

// Accepts a two-string array [nonce, data] or an object with string members nonce and data; other
// object members are ignored.
std::optional<LocalIntercomEnvelope> read_local_intercom_envelope(const nlohmann::json& value) {
  if (value.is_array()) {
    if (value.size() != 2 || !value[0].is_string() || !value[1].is_string()) return std::nullopt;
    return LocalIntercomEnvelope{value[0].get<std::string>(), value[1].get<std::string>()};
  }
  if (!value.is_object()) return std::nullopt;
  auto nonce = value.find("nonce");
  auto data = value.find("data");
  if (nonce == value.end() || data == value.end() || !nonce->is_string() || !data->is_string()) return std::nullopt;
  return LocalIntercomEnvelope{nonce->get<std::string>(), data->get<std::string>()};
}

// Parses the raw text while counting top-level "nonce" and "data" keys, because a parsed value
// keeps only one of duplicate members. A text with either key twice has no envelope.
std::optional<LocalIntercomEnvelope> parse_local_intercom_envelope(std::string_view text) {
  int nonce_members = 0;
  int data_members = 0;
  auto count_members = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      if (parsed == "nonce") ++nonce_members;
      if (parsed == "data") ++data_members;
    }
    return true;
  };
  Json value = parse_outside_json(text, count_members, /*allow_exceptions=*/false);
  if (value.is_discarded() || nonce_members > 1 || data_members > 1) return std::nullopt;
  return read_local_intercom_envelope(value);
}

std::optional<std::string> aes256_gcm_seal(const std::array<std::uint8_t, 32>& key, const std::uint8_t (&nonce)[12],
                                           std::string_view associated_data, std::string_view plaintext) {
  return gcm(true, key, nonce, associated_data, plaintext, {});
}

std::optional<std::string> aes256_gcm_open(const std::array<std::uint8_t, 32>& key, const std::uint8_t (&nonce)[12],
                                           std::string_view associated_data, std::string_view sealed) {
  // A text shorter than a tag cannot be opened; the last 16 bytes are the tag and the rest is
  // ciphertext.
  if (sealed.size() < kTagSize) return std::nullopt;
  return gcm(false, key, nonce, associated_data, sealed.substr(0, sealed.size() - kTagSize),
             sealed.substr(sealed.size() - kTagSize));
}

std::optional<LocalIntercomEnvelope> seal_local_intercom_envelope(const std::array<std::uint8_t, 32>& key,
                                                                  const std::uint8_t (&nonce)[12],
                                                                  std::string_view associated_data,
                                                                  std::string_view plaintext) {
  auto sealed = aes256_gcm_seal(key, nonce, associated_data, plaintext);
  if (!sealed) return std::nullopt;
  // The nonce goes as 24 lower-case hex characters, and the sealed bytes, tag included, as base64.
  return LocalIntercomEnvelope{hex_of(nonce), base64_encode(*sealed)};
}

Result<std::string> open_local_intercom_envelope(const std::array<std::uint8_t, 32>& key,
                                                 std::string_view associated_data,
                                                 const LocalIntercomEnvelope& envelope) {
  if (!is_lower_hex_text(envelope.nonce, 24)) return fail("Invalid clock LAN response nonce");
  std::uint8_t nonce[12] = {};
  // The hex check above guarantees each pair read with base 16 is two valid digits.
  for (std::size_t i = 0; i < 12; ++i) std::from_chars(envelope.nonce.data() + 2 * i, envelope.nonce.data() + 2 * i + 2, nonce[i], 16);
  auto sealed = base64_decode(envelope.data);
  if (!sealed) return fail("Invalid clock LAN response encoding");
  auto plaintext = aes256_gcm_open(key, nonce, associated_data, *sealed);
  if (!plaintext) return fail("Clock LAN response authentication failed");
  return *plaintext;
}

Result<LocalIntercomEnvelope> seal_clock_lan_command(const ClockLanSession& session, const nlohmann::json& command) {
  std::uint8_t nonce[12] = {};
  if (!fill_nonce(nonce)) return fail("Could not generate clock LAN request nonce");
  // Binds the ciphertext to the current challenge: opening it needs the same label plus challenge
  // as associated data.
  std::string associated_data = std::string(kClockLanRequestLabel) + session.challenge_hex;
  auto exact = json_record::dump_exact(command);
  if (!exact) return fail("Invalid clock LAN command");
  std::string plaintext = std::move(*exact);
  // The limit applies to the exact JSON text before encryption.
  if (plaintext.size() > kClockLanCommandLimit) return fail("Clock LAN command exceeds the size limit");
  auto envelope = seal_local_intercom_envelope(session.key, nonce, associated_data, plaintext);
  if (!envelope) return fail("Could not encrypt the clock LAN command");
  return *envelope;
}

Result<nlohmann::json> open_clock_lan_reply(const ClockLanSession& session, std::string_view associated_data,
                                            const LocalIntercomEnvelope& envelope) {
  auto plaintext = open_local_intercom_envelope(session.key, associated_data, envelope);
  if (!plaintext) return fail(plaintext.error());
  Json value = parse_outside_json(*plaintext, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return fail("Invalid authenticated clock LAN reply");
  return value;
}

Result<PostedClockLanEnvelope> post_clock_lan_envelope(const ClockLanSession& session, const HttpClientConfig& client,
                                                       const nlohmann::json& command) {
  auto envelope = seal_clock_lan_command(session, command);
  if (!envelope) return fail(envelope.error());
  HttpRequest request;
  request.method = "POST";
  request.url = session.base_url + std::string(kClockLanIntercomPath);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = envelope_json(*envelope);
  request.max_body_bytes = kClockLanReplyLimit;
  auto sent = http_send(client, request);
  // A non-2xx answer such as 401 still counts as answered and is returned with the nonce.
  // exchange_over_http needs that status for its retry and the nonce for the reply's associated
  // data.
  if (!answered(sent)) return fail("Clock LAN request failed");
  return PostedClockLanEnvelope{response_of(sent), envelope->nonce};
}

Result<nlohmann::json> read_clock_lan_reply(const ClockLanResponse& response) {
  // Status is checked before the body error, so a rejected request reports its status even when
  // its body was cut short.
  if (response.status < 200 || response.status > 299)
    return fail(fmt::format("Clock LAN request rejected (HTTP {})", response.status));
  if (response.body_error) return fail(*response.body_error);
  Json value = parse_outside_json(response.body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return fail("Invalid clock LAN reply");
  return value;
}

Result<nlohmann::json> clock_lan_exchange(ClockLanSession& session, const HttpClientConfig& client,
                                          const nlohmann::json& command) {
  if (!session.ws_slot) return exchange_over_http(session, client, command);
  auto envelope = seal_clock_lan_command(session, command);
  if (!envelope) return fail(envelope.error());
  std::string ws_url = "ws" + session.base_url.substr(4) + std::string(kClockLanWsPath);
  auto reply = clock_lan_ws_roundtrip(*session.ws_slot, ws_url, envelope_json(*envelope));
  if (!reply) return fail(reply.error());
  // The websocket path has no 401 retry; the reply is opened with the same reply label plus
  // request nonce as over HTTP.
  return open_clock_lan_reply(session, std::string(kClockLanReplyLabel) + envelope->nonce, *reply);
}

}  // namespace kh
