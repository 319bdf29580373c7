/*
 * Sends HTTP requests, using one libcurl easy handle per request. http_send checks the headers and
 * sets up the handle: deadlines, the chosen proxy, the loopback owner check, the header and body
 * callbacks, and the method and body. It then performs the transfer and turns libcurl's outcome
 * into either an HttpResponse or a typed HttpError. The header callback keeps the latest status
 * line and the lower-cased headers in a HeaderSink. The body callback reads that status to decide
 * whether a streamed piece is passed on, and it enforces the byte limit. The file also holds
 * validators, a loopback test for URL hosts, and percent-encoders.
 */
#include "net/http_client.h"

#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "core/text.h"
#include "net/curl_library.h"
#include "net/curl_owner_check.h"
#include "net/proxy_choice.h"
#include "platform/peer_owner.h"

namespace kh {

namespace {

// What the header callback has seen of the response being received.
struct HeaderSink {
  // Points at the response's own headers, which are cleared at each new status line, so only the
  // last response's headers remain.
  HttpHeaders* headers;
  long status = 0;
};

// State shared with on_body for one transfer. `stream` points at the request's body_stream, and an
// empty function means the body is buffered. `head` exposes the status of the response now
// arriving.
struct BodySink {
  std::string* body;
  std::optional<std::size_t> limit;
  const std::function<bool(std::string_view)>* stream;
  const HeaderSink* head;
  // The running total over all calls, so the limit applies to the whole body and not to each
  // piece.
  std::size_t received = 0;
  bool over_limit = false;
  bool stopped = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t n = size * count;
  // With a limit of 10, 8 bytes received and a 3-byte piece, 11 > 10 and the piece is refused;
  // none of it is kept.
  if (sink->limit && sink->received + n > *sink->limit) {
    sink->over_limit = true;
    return 0;  // makes libcurl stop the transfer
  }
  sink->received += n;
  // With a stream set, the body of a non-2xx answer is counted toward the limit but then dropped.
  if (!*sink->stream) {
    sink->body->append(data, n);
  } else if (sink->head->status >= 200 && sink->head->status < 300 && !(*sink->stream)(std::string_view(data, n))) {
    sink->stopped = true;
    // Returning less than n makes libcurl fail the transfer. The flag tells http_send that the
    // receiver caused it.
    return 0;
  }
  return n;
}

// libcurl calls this once for each header line, including the status line and the closing blank
// line, and each line arrives with its line ending.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  std::string line(data, size * count);
  auto* head = static_cast<HeaderSink*>(user);
  if (starts_with(line, "HTTP/")) {
    head->headers->clear();  // a new response (after a 100 Continue or a redirect)
    // "HTTP/1.1 200 OK": the status decides where a streamed body goes.
    const std::size_t blank = line.find(' ');
    // For "HTTP/1.1 200 OK" the first blank is at 8, and strtol reads "200" and stops at the next
    // space. With no blank the status is 0.
    head->status = blank == std::string::npos ? 0 : std::strtol(line.c_str() + blank + 1, nullptr, 10);
  } else if (auto colon = line.find(':'); colon != std::string::npos) {
    // Lines without a colon, such as the closing blank line, are skipped.
    head->headers->emplace_back(ascii_lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
  }
  // Returning the full size lets the transfer go on.
  return size * count;
}

// An IPv4 address in the forms libcurl also takes (127.1, 2130706433, 0x7f.0.0.1: one to four
// numbers, decimal, octal or hex, the last filling the bytes left), as a number.
std::optional<std::uint32_t> short_ipv4_address(const std::string& name) {
  std::vector<std::uint64_t> parts;
  std::size_t at = 0;
  for (;;) {
    const std::size_t dot = name.find('.', at);
    const std::string part = name.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
    // The first-character test rules out signs and leading blanks, which strtoull would otherwise
    // accept. A fifth part is refused.
    if (part.empty() || part.front() < '0' || part.front() > '9' || parts.size() == 4) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    // Base 0 reads "0x7f" as hex, "017" as octal and anything else as decimal. "08" stops at the
    // 8, so the end check below refuses it.
    const unsigned long long value = std::strtoull(part.c_str(), &end, 0);
    // errno catches values past 64 bits, and the end check refuses trailing text such as "12a".
    if (errno != 0 || *end != '\0') return std::nullopt;
    parts.push_back(value);
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  std::uint64_t address = 0;
  // Each part but the last must fit in one byte. Part i is placed at bit 24 − 8i.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] > 0xFF) return std::nullopt;
    address |= parts[i] << (8 * (3 - i));
  }
  // The last part fills the 5 − n bytes that are left. For "127.1", n = 2, so last_bits is 24, and
  // the result is 127 << 24 | 1 = 0x7F000001.
  const int last_bits = 8 * static_cast<int>(5 - parts.size());
  // A single part gets 32 bits, the whole address. Four parts leave the last one 8 bits.
  if (parts.back() >> last_bits != 0) return std::nullopt;
  return static_cast<std::uint32_t>(address | parts.back());
}

// RFC 9110 token characters.
bool is_token_char(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= 'a' && c <= 'z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  // An empty name or subtype is not a token.
  if (text.empty()) return false;
  for (unsigned char c : text)
    if (!is_token_char(c)) return false;
  return true;
}

// The reason a header cannot be sent; never quotes the value, which may be a secret.
std::optional<std::string> header_problem(const std::string& name, const std::string& value) {
  if (!is_token(name)) return "invalid header name";
  if (!is_safe_header_value(value)) return "invalid header value for " + name;
  return std::nullopt;
}

}  // namespace

// Refuses bytes below 0x20 other than tab, and refuses DEL. Bytes from 0x80 up pass.
bool is_safe_header_value(std::string_view text) {
  for (unsigned char c : text)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

// A linear scan where the first match wins. Names are compared exactly, so callers must pass the
// name in lower case.
std::optional<std::string> HttpResponse::header(const std::string& lower_name) const {
  for (const auto& [name, value] : headers)
    if (name == lower_name) return value;
  return std::nullopt;
}

std::variant<HttpResponse, HttpError> http_send(const HttpClientConfig& client, const HttpRequest& request) {
  for (const auto& [name, value] : request.headers)
    if (auto problem = header_problem(name, value)) return HttpError{HttpFailure::other, *problem};
  // A load failure is cached, so every later request fails with the same message.
  auto library = curl_library();
  if (!library) return HttpError{HttpFailure::other, "HTTP client unavailable: " + library.error()};
  const CurlFunctions& api = **library;
  CURL* curl = api.curl_easy_init();
  if (curl == nullptr) return HttpError{HttpFailure::other, "HTTP client unavailable"};
  HttpResponse response;
  curl_mime* form = nullptr;
  // Zeroed so the empty test on error_buffer[0] works when libcurl writes no detail.
  char error_buffer[CURL_ERROR_SIZE] = {0};
  curl_slist* header_list = nullptr;
  // libcurl drops a "Name:" line without a value; "Name;" sends it with an empty one.
  for (const auto& [name, value] : request.headers)
    header_list = api.curl_slist_append(header_list, (value.empty() ? name + ";" : name + ": " + value).c_str());
  // libcurl would otherwise add "Expect: 100-continue" to larger bodies and wait for it.
  header_list = api.curl_slist_append(header_list, "Expect:");

  // Through a proxy the end reached is the proxy, not the service asked for: a proxy on loopback
  // is judged as any local service is, whatever the client's own rule for its services.
  const std::optional<std::string> proxy = client.use_proxy ? environment_proxy_for(request.url) : std::nullopt;
  // A local whose address the callback holds; it lives until after the transfer, when its refusal
  // is read.
  LoopbackOwnerCheck owner_check{proxy ? platform::LoopbackOwners::services : client.loopback_owners, {}};
  const std::string& refusal = owner_check.refusal;
  // Only the header list and the handle exist yet, so only those are freed.
  if (!check_loopback_end_before_sending(api, curl, owner_check)) {
    api.curl_slist_free_all(header_list);
    api.curl_easy_cleanup(curl);
    return HttpError{HttpFailure::other, "HTTP client unavailable: libcurl cannot check a service before sending"};
  }
  // A request's own deadlines take precedence over the client's.
  auto connect = request.connect_timeout.value_or(client.connect_timeout);
  auto total = request.timeout.value_or(client.total_timeout);
  api.curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals for its timeouts, which a threaded program needs.
  api.curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  api.curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  api.curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
  api.curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
  api.curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, client.follow_redirects ? 1L : 0L);
  api.curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  // The proxy chosen above and no other: libcurl reads no variable of its own. A proxy never carries
  // a request to this machine: it would hear the user's text and tokens. The choice is made for the
  // URL asked for: a client that followed redirects (none does) would keep it for the next hop.
  api.curl_easy_setopt(curl, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  api.curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
  api.curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list);
  api.curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  // The callbacks hold the addresses of head and sink; both outlive curl_easy_perform.
  HeaderSink head{&response.headers};
  BodySink sink{&response.body, request.max_body_bytes, &request.body_stream, &head};
  api.curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  // A body announced as larger than the limit is refused before any of it is read.
  if (request.max_body_bytes)
    api.curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*request.max_body_bytes));
  api.curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  api.curl_easy_setopt(curl, CURLOPT_HEADERDATA, &head);
  if (request.method == "GET") {
    api.curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    api.curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (request.multipart) {
    // Freed after the transfer; for the other methods form stays null, which curl_mime_free
    // accepts.
    form = api.curl_mime_init(curl);
    for (const auto& part : *request.multipart) {
      curl_mimepart* field = api.curl_mime_addpart(form);
      api.curl_mime_name(field, part.name.c_str());
      api.curl_mime_data(field, part.data.data(), part.data.size());
      if (part.file_name) api.curl_mime_filename(field, part.file_name->c_str());
      if (part.content_type) api.curl_mime_type(field, part.content_type->c_str());
    }
    api.curl_easy_setopt(curl, CURLOPT_MIMEPOST, form);
    // MIMEPOST sends a POST; any other method is named explicitly.
    if (request.method != "POST") api.curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else {
    api.curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // libcurl reads this buffer during the transfer without copying it; `request` outlives the
    // call.
    api.curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    // The size is given explicitly, so a body containing zero bytes is sent whole.
    api.curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  CURLcode code = api.curl_easy_perform(curl);
  // Read even on failure, so that an error after the status line can carry the status. The value
  // is 0 when no response arrived.
  api.curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  api.curl_slist_free_all(header_list);
  api.curl_easy_cleanup(curl);
  api.curl_mime_free(form);
  if (code != CURLE_OK) {
    HttpFailure kind = HttpFailure::other;
    if (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY)
      kind = HttpFailure::connect;
    else if (code == CURLE_OPERATION_TIMEDOUT)
      kind = HttpFailure::timeout;
    // Prefers libcurl's detailed text, and falls back to the generic text for the code.
    std::string message = error_buffer[0] != '\0' ? error_buffer : api.curl_easy_strerror(code);
    // An owner refusal wins over the other causes; next comes the body limit, then a stop by the
    // receiver.
    if (!refusal.empty()) {
      message = refusal;
    } else if (sink.over_limit || code == CURLE_FILESIZE_EXCEEDED) {
      kind = HttpFailure::body_too_large;
      // Both causes of this branch arise only when max_body_bytes is set, so reading its value
      // here is sound.
      message = "response body exceeds " + std::to_string(*request.max_body_bytes) + " bytes";
    } else if (sink.stopped) {
      kind = HttpFailure::stopped;
      message = "the receiver of the body stopped the transfer";
    }
    return HttpError{kind, message, response.status};
  }
  return response;
}

bool url_host_is_loopback(std::string_view url) {
  std::string text = trim(url);
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return false;
  // Boost.URL 1.81 takes an IPv4 address at the start of a longer name ("127.0.0.1.example.com") for
  // the host and the rest for the path, which after an authority would have to start with "/".
  const auto path = parsed->encoded_path();
  if (!path.empty() && path.front() != '/') return false;
  switch (parsed->host_type()) {
    case boost::urls::host_type::ipv4:
      return parsed->host_ipv4_address().is_loopback();
    case boost::urls::host_type::ipv6: {
      const auto v6 = parsed->host_ipv6_address();
      return v6.is_loopback() || (v6.is_v4_mapped() && v6.to_bytes()[12] == 127);
    }
    case boost::urls::host_type::name: {
      std::string name = ascii_lower(parsed->encoded_host().decode());
      // "localhost." names the same host as "localhost".
      if (!name.empty() && name.back() == '.') name.pop_back();
      if (name == "localhost" || ends_with(name, ".localhost")) return true;
      // Names that Boost.URL does not take for IPv4, such as "127.1" or "2130706433", are read in
      // libcurl's short forms. 2130706433 is 0x7F000001, whose top byte is 127.
      const auto v4 = short_ipv4_address(name);
      return v4 && (*v4 >> 24) == 127;
    }
    default:
      return false;
  }
}

Result<HttpResponse> http_fetch(const HttpClientConfig& client, const HttpRequest& request) {
  auto sent = http_send(client, request);
  // Only the message survives; the failure kind and the status are dropped.
  if (auto* error = std::get_if<HttpError>(&sent)) return fail(error->message);
  return std::get<HttpResponse>(std::move(sent));
}

Status check_media_type(std::string_view content_type) {
  std::string_view rest = content_type;
  auto semicolon = rest.find(';');
  // The essence is not trimmed, so "text/plain ;x=y" fails on the subtype "plain ".
  std::string_view essence = rest.substr(0, semicolon);
  auto slash = essence.find('/');
  if (slash == std::string_view::npos) return fail("a media type needs a type and a subtype separated by \"/\"");
  if (!is_token(essence.substr(0, slash)) || !is_token(essence.substr(slash + 1)))
    return fail("invalid character in the media type's type or subtype");
  while (semicolon != std::string_view::npos) {
    rest = rest.substr(semicolon + 1);
    semicolon = rest.find(';');
    // For "text/plain; charset=utf-8" the parameter is "charset=utf-8".
    std::string parameter = trim(rest.substr(0, semicolon));
    auto eq = parameter.find('=');
    if (eq == std::string::npos || !is_token(std::string_view(parameter).substr(0, eq)))
      return fail("invalid media type parameter \"" + parameter + "\"");
    std::string value = parameter.substr(eq + 1);
    // A quoted value is checked only for its surrounding quotes.
    bool quoted = value.size() >= 2 && value.front() == '"' && value.back() == '"';
    if (!quoted && !is_token(value)) return fail("invalid media type parameter \"" + parameter + "\"");
  }
  return {};
}

namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

bool is_sub_delim(unsigned char c) { return std::string_view("!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos; }

// Two upper-case hex digits, so 0x2F becomes "%2F".
void append_escaped(std::string& out, unsigned char c) {
  static const char* hex = "0123456789ABCDEF";
  out += '%';
  out += hex[c >> 4];
  out += hex[c & 15];
}

}  // namespace

// A space becomes "%20", never "+".
std::string url_encode(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (is_unreserved(c)) out += static_cast<char>(c);
    else append_escaped(out, c);
  }
  return out;
}

std::string encode_path_segment(std::string_view text) {
  // "." becomes "%2E" and ".." becomes "%2E%2E". Empty text stays empty.
  bool only_dots = !text.empty() && text.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  for (unsigned char c : text) {
    if (!only_dots && (is_unreserved(c) || is_sub_delim(c) || c == ':' || c == '@')) out += static_cast<char>(c);
    else append_escaped(out, c);
  }
  return out;
}

std::string encode_path_as_given(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    // "%" and "?" are not in the list, so existing escapes and a query pass through unchanged.
    if (c <= 0x20 || c >= 0x7F || std::string_view("\"#<>[\\]^`{|}").find(static_cast<char>(c)) != std::string_view::npos)
      append_escaped(out, c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

}  // namespace kh
