#pragma once
// The hub's HTTP client: one libcurl easy handle per request, with the client's connect and
// whole-request deadlines unless a request sets its own.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.h"
#include "platform/peer_owner.h"

namespace kh {

struct HttpClientConfig {
  std::chrono::milliseconds connect_timeout{600};
  std::chrono::milliseconds total_timeout{1600};
  bool follow_redirects = false;
  bool use_proxy = true;  // honour the proxy variables of the environment (never for this machine)
  // Whose listening end a service on loopback may be (the simulated clock: the user's or root's).
  // A proxy on loopback is judged as any local service is (services), whatever this says.
  platform::LoopbackOwners loopback_owners = platform::LoopbackOwners::services;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// One part of a multipart/form-data body: a text field, or a file when it has a file name.
struct MultipartPart {
  std::string name;
  std::string data;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  // When set, the request carries this form instead of `body` (libcurl writes the boundary).
  std::optional<std::vector<MultipartPart>> multipart;
  std::optional<std::chrono::milliseconds> timeout;  // whole request; the client's when absent
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Stop reading once the body would pass this many bytes (a failure of kind body_too_large).
  std::optional<std::size_t> max_body_bytes;
  // When set, the body of a 2xx answer goes here piece by piece instead of into the response's
  // `body`, so that a large download is never held whole; the bodies of other answers are dropped.
  // Returning false stops the transfer (a failure of kind `stopped`).
  std::function<bool(std::string_view piece)> body_stream;
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;  // names in lower case
  std::string body;

  std::optional<std::string> header(const std::string& lower_name) const;
  bool success() const { return status >= 200 && status < 300; }
};

// Why a request got no response, for callers that tell the cases apart.
enum class HttpFailure { connect, timeout, body_too_large, stopped, other };

struct HttpError {
  HttpFailure kind = HttpFailure::other;
  std::string message;
  long status = 0;  // the response status when the failure came after it (reading the body), else 0
};

// Sends one request. An HTTP error status is a response, not an error.
std::variant<HttpResponse, HttpError> http_send(const HttpClientConfig& client, const HttpRequest& request);

// The same with the error folded into its message.
Result<HttpResponse> http_fetch(const HttpClientConfig& client, const HttpRequest& request);

// Checks a multipart part's content type as a media type ("type/subtype" of token characters,
// then ";"-separated parameters); the reason when it is not one.
Status check_media_type(std::string_view content_type);

// Whether text may travel as a header value: no control character but tab (a line break would end
// the header and start another). The client refuses any header that fails this.
bool is_safe_header_value(std::string_view text);

// Whether the URL's host is this machine: a loopback address (127.0.0.0/8, ::1, IPv4-mapped 127.x),
// "localhost" or a name under ".localhost". Read as libcurl reads it: without a scheme the URL is
// http, and an IPv4 address may take its short forms (127.1).
bool url_host_is_loopback(std::string_view url);

// Percent-encodes text for a query value or a form field.
std::string url_encode(const std::string& text);

// One path segment from outside text: every byte but the unreserved characters, the sub-delims,
// ":" and "@" is percent-encoded ("%" and "/" included), and a segment of only dots has its dots
// encoded too, so the text stays one segment that no client or server resolves away.
std::string encode_path_segment(std::string_view text);

// A path (with its query) as given, except the bytes no path or query may hold as they are
// (blanks and other controls, bytes from 0x80, and " # < > [ \ ] ^ ` { | }), which are
// percent-encoded. "%" stays as it is.
std::string encode_path_as_given(std::string_view path);

}  // namespace kh
