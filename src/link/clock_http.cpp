/*
 * Sends HTTP requests to the clock and turns what comes back into JSON, bytes or a count of
 * streamed bytes. Every public call goes through clock_exchange. It resolves the clock's host,
 * checks and adds headers, and keeps failures without a status apart from answers that have one.
 * read_post_reply then maps a POST answer to JSON or an error. In auto transport mode, the clock's
 * last WiFi address, kept in the link state, gives clock_http_post_bytes a second base URL to try.
 */
#include "link/clock_http.h"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>

#include "core/json_limits.h"
#include "core/settings.h"
#include "core/text.h"
#include "link/mdns.h"
#include "core/json_record.h"

namespace kh {

namespace {

// What came back from one clock request: a response (its body possibly cut short) or no answer.
struct ClockExchange {
  long status = 0;
  std::string body;
  std::optional<std::string> body_error;  // set when the body could not be read after the status
};

// These are the token characters of the HTTP standard: letters, digits and the listed symbols.
bool is_token_char(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::optional<std::string> invalid_header(const std::string& name, const std::string& value) {
  if (name.empty()) return "empty header name";
  for (unsigned char c : name)
    if (!is_token_char(c)) return "invalid header name " + name;
  // Values may hold only visible ASCII, space and tab, so CR or LF can never split a header.
  for (unsigned char c : value)
    if (!((c >= 0x20 && c < 0x7F) || c == '\t')) return "invalid header value for " + name;
  return std::nullopt;
}

// Resolves the host, sends the request and reports what came back. Errors are texts without a
// status: the resolver's own, or "http_err: {}" when no status arrived.
Result<ClockExchange> clock_exchange(const DeviceLinkState& link, const std::string& clock_url, const std::string& path,
                                     std::string method, std::optional<std::string> content_type,
                                     const HttpHeaders& extra_headers, std::string body, std::uint64_t deadline_ms,
                                     std::optional<std::size_t> max_body_bytes = std::nullopt,
                                     std::function<bool(std::string_view)> body_stream = {}) {
  auto resolved = resolve_clock_host(link, clock_url, path);
  if (!resolved) return fail(resolved.error());
  HttpRequest request;
  request.method = std::move(method);
  request.url = resolved->url;
  // The deadline never goes below the link's wait floor.
  request.timeout = std::max(std::chrono::milliseconds(deadline_ms), link.http_wait_floor);
  request.body = std::move(body);
  request.max_body_bytes = max_body_bytes;
  request.body_stream = std::move(body_stream);
  // Content-Type, then Host, then the caller's own headers, each added and none replaced.
  if (content_type) request.headers.emplace_back("Content-Type", *content_type);
  if (resolved->host_header) request.headers.emplace_back("Host", *resolved->host_header);
  for (const auto& [name, value] : extra_headers) {
    // One bad header refuses the whole request before anything is sent.
    if (auto problem = invalid_header(name, value)) return fail("http_err: " + *problem);
    request.headers.emplace_back(name, value);
  }
  auto sent = http_send(link.http_client, request);
  if (auto* error = std::get_if<HttpError>(&sent)) {
    // Status 0 means no answer arrived. An error that has a status keeps it, with its message as
    // the body error and an empty body.
    if (error->status == 0) return fail("http_err: " + error->message);
    return ClockExchange{error->status, std::string(), error->message};
  }
  auto& response = std::get<HttpResponse>(sent);
  // A successful response carries its body and no body error.
  return ClockExchange{response.status, std::move(response.body), std::nullopt};
}

bool is_success(long status) {
  return status >= 200 && status <= 299;
}

ClockHttpResult<nlohmann::json> read_post_reply(ClockExchange exchange) {
  // A body cut short after the status counts as empty.
  std::string text = exchange.body_error ? std::string() : to_valid_utf8(exchange.body);
  // Statuses are narrowed to 16 bits for the result types.
  auto status = static_cast<std::uint16_t>(exchange.status);
  // A failed status carries the body text in the message: status 404 with the body "missing" gives
  // "HTTP 404: missing".
  if (!is_success(exchange.status)) return ClockHttpError{status, fmt::format("HTTP {}: {}", exchange.status, text)};
  try {
    // A 2xx body that is not JSON still succeeds, as {"ok": true, "raw": text}.
    return parse_outside_json(text);
  } catch (const nlohmann::json::exception&) {
    return nlohmann::json{{"ok", true}, {"raw", text}};
  }
}

}  // namespace

std::string normalize_clock_url(std::string_view clock_url) {
  std::string url = trim(clock_url);
  if (url.empty()) return kDefaultClockUrl;
  if (!starts_with(url, "http://") && !starts_with(url, "https://")) url = "http://" + url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

namespace {

// The clock's own access point and the unset address never lead to the clock on the user's LAN.
bool usable_wifi_address(const std::string& address) {
  return !address.empty() && address != "192.168.4.1" && address != "0.0.0.0";
}

}  // namespace

void remember_clock_wifi_address(const DeviceLinkState& link, const std::string& address, bool is_access_point) {
  std::string trimmed = trim(address);
  // Access-point reports and unusable addresses leave the stored address unchanged.
  if (is_access_point || !usable_wifi_address(trimmed)) return;
  link.last_wifi_ip->set(trimmed);
}

std::vector<std::string> candidate_clock_base_urls(const DeviceLinkState& link, const std::string& clock_url,
                                                   const std::string& transport_mode) {
  std::vector<std::string> bases{normalize_clock_url(clock_url)};
  // The transport mode is compared trimmed and case-insensitively; only "auto" adds a second base.
  if (ascii_lower(trim(transport_mode)) != "auto") return bases;
  auto stored = link.last_wifi_ip->read();
  // The read yields an optional that may itself hold no address; either empty case keeps the
  // single base.
  if (!stored || !stored->has_value()) return bases;
  std::string address = trim(**stored);
  if (!usable_wifi_address(address)) return bases;
  std::string extra = "http://" + address;
  // The stored address is added only when it differs from the configured base, so no URL is tried
  // twice.
  if (extra != bases.front()) bases.push_back(extra);
  return bases;
}

ClockHttpResult<nlohmann::json> clock_http_get_json(const DeviceLinkState& link, const std::string& clock_url,
                                                    const std::string& path, std::uint64_t deadline_ms) {
  auto exchange = clock_exchange(link, clock_url, path, "GET", std::nullopt, {}, {}, deadline_ms);
  // Without a status, the error's status stays empty.
  if (!exchange) return ClockHttpError{std::nullopt, exchange.error()};
  auto status = static_cast<std::uint16_t>(exchange->status);
  if (!is_success(exchange->status)) return ClockHttpError{status, fmt::format("HTTP {}", exchange->status)};
  // A body that broke off after a 2xx status is reported as a JSON error.
  if (exchange->body_error) return ClockHttpError{status, "json_err: " + *exchange->body_error};
  try {
    return parse_outside_json(exchange->body);
  } catch (const nlohmann::json::exception& e) {
    // Parse errors keep the status, with the parser's message.
    return ClockHttpError{status, std::string("json_err: ") + e.what()};
  }
}

ClockHttpResult<nlohmann::json> clock_http_post_json(const DeviceLinkState& link, const std::string& clock_url,
                                                     const std::string& path, const nlohmann::json& body,
                                                     std::uint64_t deadline_ms) {
  // Text that is not UTF-8 is replaced rather than refused: the clock gets what can be sent.
  std::string text = json_record::dump_compact(body);
  // Sent as application/json with no extra headers, to the configured base only.
  auto exchange = clock_exchange(link, clock_url, path, "POST", "application/json", {}, std::move(text), deadline_ms);
  if (!exchange) return ClockHttpError{std::nullopt, exchange.error()};
  return read_post_reply(std::move(*exchange));
}

Result<std::string> clock_http_get_bytes(const DeviceLinkState& link, const std::string& clock_url,
                                         const std::string& path, std::uint64_t deadline_ms,
                                         std::optional<std::size_t> max_body_bytes) {
  auto exchange = clock_exchange(link, clock_url, path, "GET", std::nullopt, {}, {}, deadline_ms, max_body_bytes);
  if (!exchange) return fail(exchange.error());
  // From here on, errors keep the status only inside the message text.
  if (!is_success(exchange->status)) return fail(fmt::format("HTTP {}", exchange->status));
  if (exchange->body_error) return fail("body_err: " + *exchange->body_error);
  return std::move(exchange->body);
}

Result<std::uint64_t> clock_http_get_stream(const DeviceLinkState& link, const std::string& clock_url,
                                            const std::string& path, std::uint64_t deadline_ms,
                                            std::size_t max_body_bytes,
                                            const std::function<bool(std::string_view piece)>& consume) {
  std::uint64_t received = 0;
  // Bytes are counted before consume sees them, so a piece is counted even when consume returns
  // false.
  auto counted = [&](std::string_view piece) {
    received += piece.size();
    return consume(piece);
  };
  auto exchange = clock_exchange(link, clock_url, path, "GET", std::nullopt, {}, {}, deadline_ms, max_body_bytes,
                                 counted);
  if (!exchange) return fail(exchange.error());
  if (!is_success(exchange->status)) return fail(fmt::format("HTTP {}", exchange->status));
  if (exchange->body_error) return fail("body_err: " + *exchange->body_error);
  return received;
}

ClockHttpResult<nlohmann::json> clock_http_post_bytes(const DeviceLinkState& link, const std::string& clock_url,
                                                      const std::string& transport_mode, const std::string& path,
                                                      std::string_view body, const HttpHeaders& extra_headers,
                                                      std::uint64_t deadline_ms) {
  // This is reported when no base was tried; otherwise the last base's error replaces it.
  ClockHttpError last{std::nullopt, "http_unreachable"};
  for (const auto& base : candidate_clock_base_urls(link, clock_url, transport_mode)) {
    auto exchange = clock_exchange(link, base, path, "POST", "application/octet-stream", extra_headers,
                                   std::string(body), deadline_ms);
    // A failure without a status moves on to the next base.
    if (!exchange) {
      last = ClockHttpError{std::nullopt, exchange.error()};
      continue;
    }
    // An answer of any status is the clock's: sending the body to its other address would
    // deliver it twice.
    return read_post_reply(std::move(*exchange));
  }
  return last;
}

}  // namespace kh
