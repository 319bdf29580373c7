/*
 * Shared rules for every cloud request and reply: the base URL, the client settings, size-limited
 * sending with its error texts, and lenient readers that take text, numbers and flags out of JSON
 * replies whose field kinds may vary. cloud_send puts the size limit on the request, and both
 * cloud_fetch and cloud_send_tolerant go through it. cloud_error_text uses the same field readers
 * to turn a refused reply into one line. Random identifiers come from /dev/urandom, with a
 * clock-and-counter form when that source cannot be read.
 */
#include "cloud/conventions.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/json_limits.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/json_record.h"

namespace kh {

namespace {

using Json = nlohmann::json;

// The shortest text that reads back to the same float, always with "." or an exponent, the
// exponent without "+" or leading zeros ("1e21", "1e-7").
std::string float_text(double value) {
  // The library's dump is already a round-trip text, such as "1e+21" or "1e-07"; only the exponent
  // is rewritten, giving "1e21" and "1e-7", and a text with neither "." nor an exponent gets ".0".
  std::string text = json_record::dump_compact(Json(value));
  auto e = text.find_first_of("eE");
  if (e == std::string::npos) {
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
  }
  std::string mantissa = text.substr(0, e);
  std::string exponent = text.substr(e + 1);
  bool negative = !exponent.empty() && exponent[0] == '-';
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) exponent.erase(0, 1);
  while (exponent.size() > 1 && exponent[0] == '0') exponent.erase(0, 1);
  return mantissa + "e" + (negative ? "-" : "") + exponent;
}

// Shared by every call of fallback_hex_id; the atomic add gives each call its own value even when
// calls overlap.
std::atomic<std::uint64_t> fallback_counter{1};

}  // namespace

std::string normalize_cloud_base_url(std::string_view setting) {
  std::string url = trim(setting);
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (url.empty()) return kDefaultCloudBaseUrl;
  if (starts_with(url, "http://") || starts_with(url, "https://")) return url;
  return "https://" + url;
}

Result<HttpClientConfig> build_cloud_http_client() {
  HttpClientConfig client;
  // One deadline for the whole request; no connect deadline of its own.
  client.connect_timeout = std::chrono::seconds(15);
  client.total_timeout = std::chrono::seconds(15);
  // Redirects are not followed, so a 3xx reply reaches the caller as it is.
  client.follow_redirects = false;
  client.use_proxy = true;
  return client;
}

std::variant<HttpResponse, HttpError> cloud_send(const HttpClientConfig& client, HttpRequest request, std::size_t limit) {
  // The limit is put on the request itself, so the HTTP client stops reading there and reports
  // body_too_large; only that failure gets the cloud's own message.
  request.max_body_bytes = limit;
  auto sent = http_send(client, request);
  if (auto* error = std::get_if<HttpError>(&sent); error && error->kind == HttpFailure::body_too_large)
    error->message = fmt::format("Cloud reply exceeds {} bytes", limit);
  return sent;
}

Result<HttpResponse> cloud_fetch(const HttpClientConfig& client, HttpRequest request, std::size_t limit,
                                 std::string_view prefix) {
  auto sent = cloud_send(client, std::move(request), limit);
  if (auto* error = std::get_if<HttpError>(&sent)) {
    if (error->kind == HttpFailure::body_too_large) return fail(error->message);
    return fail(std::string(prefix) + error->message);
  }
  return std::get<HttpResponse>(std::move(sent));
}

std::variant<HttpResponse, HttpError> cloud_send_tolerant(const HttpClientConfig& client, HttpRequest request,
                                                          std::size_t limit) {
  auto sent = cloud_send(client, std::move(request), limit);
  // Only a failure that still carries a non-zero status becomes a reply; one with status 0, where
  // no status was read, stays an error, and so does an oversize body.
  if (auto* error = std::get_if<HttpError>(&sent); error && error->status != 0 && error->kind != HttpFailure::body_too_large) {
    HttpResponse unread;
    unread.status = error->status;
    return unread;
  }
  return sent;
}

std::string cloud_bearer(std::string_view token) { return "Bearer " + std::string(token); }

std::string cloud_error_text(std::uint16_t status, std::string_view body) {
  std::string text = to_valid_utf8(body);
  Json value = parse_outside_json(text, nullptr, false);
  if (!value.is_discarded()) {
    // For example {"code":"E1","message":"bad"} with 400 gives "HTTP 400 [E1]: bad". Both lookups
    // include "error", so a body holding only {"error":"denied"} reads "denied" as code and
    // message, and the contains test gives "HTTP 403: denied" without repeating it.
    std::string code = trim(first_string_field(value, {"code", "error_code", "error"}).value_or(""));
    std::string message = trim(first_string_field(value, {"message", "detail", "error"}).value_or(""));
    if (!message.empty()) {
      if (code.empty() || message.find(code) != std::string::npos) return fmt::format("HTTP {}: {}", status, message);
      return fmt::format("HTTP {} [{}]: {}", status, code, message);
    }
    if (!code.empty()) return fmt::format("HTTP {}: {}", status, code);
  }
  // A body that is not JSON, or JSON with neither field, is shown trimmed as it came.
  std::string trimmed = trim(text);
  if (!trimmed.empty()) return fmt::format("HTTP {}: {}", status, trimmed);
  return fmt::format("HTTP {}", status);
}

const Json* json_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::optional<bool> json_bool_field(const Json& value, std::string_view key) {
  const Json* field = json_member(value, key);
  if (field == nullptr || !field->is_boolean()) return std::nullopt;
  return field->get<bool>();
}

std::optional<std::string> json_string_field(const Json& value, std::string_view key) {
  const Json* field = json_member(value, key);
  if (field == nullptr) return std::nullopt;
  if (field->is_string()) return field->get<std::string>();
  // Unsigned is tested before signed because the library's integer test is also true for unsigned
  // values; floats go through float_text, so 2.0 reads "2.0".
  if (field->is_number_unsigned()) return std::to_string(field->get<std::uint64_t>());
  if (field->is_number_integer()) return std::to_string(field->get<std::int64_t>());
  if (field->is_number_float()) return float_text(field->get<double>());
  return std::nullopt;
}

std::optional<std::int64_t> json_i64_field(const Json& value, std::string_view key) {
  const Json* field = json_member(value, key);
  if (field == nullptr) return std::nullopt;
  // The cast wraps: 18446744073709551615 reads as -1.
  if (field->is_number_unsigned()) return static_cast<std::int64_t>(field->get<std::uint64_t>());
  if (field->is_number_integer()) return field->get<std::int64_t>();
  if (field->is_number_float()) {
    double rounded = std::round(field->get<double>());
    // 2^63 is the first double past the int64 maximum, so it and anything larger saturate; -2^63
    // is exact and still converts.
    if (rounded >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (rounded < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(rounded);
  }
  return std::nullopt;
}

std::optional<std::string> first_string_field(const Json& value, std::initializer_list<std::string_view> keys) {
  for (auto key : keys)
    if (auto text = json_string_field(value, key)) return text;
  return std::nullopt;
}

std::optional<std::int64_t> first_i64_field(const Json& value, std::initializer_list<std::string_view> keys) {
  for (auto key : keys)
    if (auto number = json_i64_field(value, key)) return number;
  return std::nullopt;
}

nlohmann::ordered_json optional_number_json(const std::optional<std::int64_t>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

std::string collapse_whitespace_truncate(std::string_view raw, std::size_t n) {
  const std::string joined = join_words(to_valid_utf8(raw));
  std::string kept = first_utf8_chars(joined, n);
  // For example n = 3 and "a  b c d" gives "a b...", while "a b" with n = 3 comes back without
  // dots.
  return kept.size() < joined.size() ? kept + "..." : kept;
}

std::string fallback_hex_id() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch counts as 0 ns.
  auto nanos = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // Only the low 32 bits of the counter are printed, so 24 + 8 digits give 32 hex digits, the
  // length of random_hex_id's result.
  std::uint64_t counter = fallback_counter.fetch_add(1);
  // The time needs at most 16 of its 24 digits for the next few centuries.
  return fmt::format("{:024x}{:08x}", static_cast<std::uint64_t>(nanos), static_cast<std::uint32_t>(counter));
}

std::string random_hex_id() {
  // O_CLOEXEC keeps the descriptor out of any child process the program starts.
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fallback_hex_id();
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
    // Reads until 16 bytes have arrived; an interrupted read is retried, while an error or end of
    // file stops early and sends the call to the fallback.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got != sizeof bytes) return fallback_hex_id();
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::string cloud_body_text(const HttpResponse& response) { return to_valid_utf8(response.body); }

}  // namespace kh
