// libFuzzer target for the sign-in callback: any bytes a local connection sends are read as the
// browser's redirect, and any bytes sent percent-encoded as the state and token come back whole.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cloud/callback_request.h"
#include "core/text.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool valid_utf8(std::string_view text) { return kh::to_valid_utf8(text) == text; }

std::string percent_encode(std::string_view bytes) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 0xF];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const auto request = kh::parse_callback_request(input);
  check(request.path.find('?') == std::string::npos && valid_utf8(request.path));
  for (unsigned char c : request.path) check(!std::isspace(c));
  for (const auto& [key, value] : request.query) check(valid_utf8(key) && valid_utf8(value));

  // Text without escapes or plus signs decodes to itself.
  if (input.find_first_of("%+") == std::string_view::npos) check(kh::percent_decode(input) == kh::to_valid_utf8(input));

  // The first half as the state, the rest as the token, each byte escaped.
  const std::string_view state = input.substr(0, size / 2), token = input.substr(size / 2);
  check(kh::percent_decode(percent_encode(state)) == kh::to_valid_utf8(state));
  const auto sent = kh::parse_callback_request("GET /auth/callback?state=" + percent_encode(state) +
                                               "&token=" + percent_encode(token) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  check(sent.path == "/auth/callback" && sent.query.size() == 2);
  check(sent.query.at("state") == kh::to_valid_utf8(state) && sent.query.at("token") == kh::to_valid_utf8(token));
  return 0;
}
