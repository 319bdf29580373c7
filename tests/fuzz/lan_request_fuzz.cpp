// libFuzzer target for what a LAN peer sends before its body: where the head ends, the request line
// and headers, and the rules read from them (Host, Origin, Content-Length, the WebSocket upgrade),
// then the WAV search in an upload body.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/text.h"
#include "lan_realtime/lan_http.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool valid_utf8(std::string_view text) { return kh::to_valid_utf8(text) == text; }

bool has_white(std::string_view text) {
  for (char c : text)
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f') return true;
  return false;
}

// A Host the server serves names an address, never a name a page could point here.
bool names_only_an_address(std::string_view host) {
  std::string lower = kh::ascii_lower(host);
  if (lower.rfind("localhost", 0) == 0) lower.erase(0, 9);
  for (char c : lower)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '.' || c == ':' || c == '[' || c == ']'))
      return false;
  return true;
}

void check_request(const kh::LanHttpRequest& request) {
  check(!request.method.empty() || request.target == "/");
  check(request.method == kh::ascii_upper(request.method) && !has_white(request.method));
  check(!request.target.empty() && !has_white(request.target));
  check(valid_utf8(request.method) && valid_utf8(request.target));
  // The path and query are the target again.
  const bool has_query = request.target.find('?') != std::string::npos;
  check((has_query ? request.path + "?" + request.query : request.path) == request.target);
  check(request.path.find('?') == std::string::npos);
  for (const auto& [name, value] : request.headers) {
    check(name == kh::ascii_lower(kh::trim(name)) && value == kh::trim(value));
    check(name.find(':') == std::string::npos && name.find('\n') == std::string::npos);
    check(value.find('\n') == std::string::npos);
    check(valid_utf8(name) && valid_utf8(value));
  }

  const auto host = request.header("host");
  if (kh::lan_host_allowed(host) && host) check(names_only_an_address(*host));

  if (auto length = kh::parse_content_length(request.header("content-length"))) {
    const std::string value = *request.header("content-length");
    std::string_view digits = value;
    if (digits.front() == '+') digits.remove_prefix(1);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    check(std::to_string(*length) == digits);
  }

  const auto upgrade = kh::header_requests_websocket(request.header("upgrade"));
  check(upgrade.has_value() == request.header("upgrade").has_value());
  if (auto key = request.header("sec-websocket-key")) check(kh::websocket_accept_key(*key).size() == 28);

  const auto allowed = kh::hub_origins(8765);
  const auto origin = kh::check_origin(request, allowed);
  if (origin.echo) {
    check(origin.allowed);
    bool listed = false;
    for (const auto& own : allowed) listed = listed || own == *origin.echo;
    check(listed);
  }
  // Whatever is echoed is one of the hub's own origins, so the answer's head stays well formed.
  const std::string answer = kh::lan_json_response(kh::kHttpOk, origin.echo, "{}");
  const auto end = kh::find_head_end(answer);
  check(end.has_value() && answer.substr(*end + 4) == "{}");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const auto end = kh::find_head_end(input);
  if (end) check(input.substr(*end, 4) == "\r\n\r\n" && input.find("\r\n\r\n") == *end);
  else check(input.find("\r\n\r\n") == std::string_view::npos);

  const std::string_view head = end ? input.substr(0, *end) : input;
  const auto request = kh::parse_request_head(head);
  check(request.has_value() == !head.empty());
  if (request) check_request(*request);

  if (auto wav = kh::extract_wav_payload(end ? input.substr(*end + 4) : input)) {
    check(wav->substr(0, 4) == "RIFF" && wav->data() >= input.data() &&
          wav->data() + wav->size() <= input.data() + input.size());
  }
  kh::lan_peer_allowed(head.substr(0, 64));
  return 0;
}
