#pragma once
// How every request to the vendor cloud is made and read: the base URL rule, the 15 s client,
// the bearer header, the one error text of a refused request, the tolerant reply readers, and two
// small helpers of cloud callers.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/result.h"
#include "net/http_client.h"

namespace kh {

// Trimmed, without any trailing "/", "https://" put in front unless it begins with "http://" or
// "https://" (case matters); the vendor's default when nothing is left.
std::string normalize_cloud_base_url(std::string_view setting);

// The client of one cloud operation: 15 s for the whole request, nothing else changed.
Result<HttpClientConfig> build_cloud_http_client();

// How much of a reply is read. Studio, remote-agent and cloud-speech replies carry audio as Base64
// inside JSON; account, catalogue, modes and ticket replies are small.
inline constexpr std::size_t kCloudReplyLimit = std::size_t{1} << 20;
inline constexpr std::size_t kCloudAudioReplyLimit = std::size_t{16} << 20;

// Sends a cloud request reading at most `limit` bytes of its reply. An oversize reply is a failure
// of kind body_too_large whose message is "Cloud reply exceeds {limit} bytes".
std::variant<HttpResponse, HttpError> cloud_send(const HttpClientConfig& client, HttpRequest request, std::size_t limit);
// The same folded into a result: an oversize reply fails with that text alone, any other failure
// with `prefix` before the client's text.
Result<HttpResponse> cloud_fetch(const HttpClientConfig& client, HttpRequest request, std::size_t limit,
                                 std::string_view prefix);
// As cloud_send, but a reply whose body broke off after its status reads as that status with an
// empty body (an oversize one still fails).
std::variant<HttpResponse, HttpError> cloud_send_tolerant(const HttpClientConfig& client, HttpRequest request,
                                                          std::size_t limit);

// The "Authorization" header value for a token.
std::string cloud_bearer(std::string_view token);

// "HTTP {status} [{code}]: {message}", "HTTP {status}: {text}" or "HTTP {status}".
std::string cloud_error_text(std::uint16_t status, std::string_view body);

// The member `key` of an object; nothing when it is missing or the value is no object.
const nlohmann::json* json_member(const nlohmann::json& value, std::string_view key);
// A true/false member; nothing for other kinds.
std::optional<bool> json_bool_field(const nlohmann::json& value, std::string_view key);

// A text member as it is, a number member as its decimal text; nothing for other kinds.
std::optional<std::string> json_string_field(const nlohmann::json& value, std::string_view key);
// A number member as a signed 64-bit integer (large unsigned values wrap, floats round half away
// from zero and saturate); nothing for other kinds.
std::optional<std::int64_t> json_i64_field(const nlohmann::json& value, std::string_view key);
// The first of the keys whose member reads as text (json_string_field) or as a number
// (json_i64_field).
std::optional<std::string> first_string_field(const nlohmann::json& value,
                                              std::initializer_list<std::string_view> keys);
std::optional<std::int64_t> first_i64_field(const nlohmann::json& value, std::initializer_list<std::string_view> keys);
// A count the cloud may leave out (credits) as the front end reads it: the number, or null.
nlohmann::ordered_json optional_number_json(const std::optional<std::int64_t>& value);

// White-space runs collapsed to one blank, cut after `n` characters with "..." when more remain.
std::string collapse_whitespace_truncate(std::string_view text, std::size_t n);

// 32 lower-case hex digits from the system's random source; a time-and-counter form when that
// cannot be read.
std::string random_hex_id();
// The time-and-counter form on its own (used when /dev/urandom is unreadable).
std::string fallback_hex_id();

// A reply body as text: invalid UTF-8 replaced, as every cloud reply is read.
std::string cloud_body_text(const HttpResponse& response);

}  // namespace kh
