#pragma once
// The sign-in callback's request as the browser sends it to the one-shot listener: outside input,
// read without sockets so that it can be tried on its own.
#include <map>
#include <string>
#include <string_view>

namespace kh {

// "%XX" (either case) becomes its byte, "+" a blank; anything else stays. Invalid UTF-8 in the
// result is replaced.
std::string percent_decode(std::string_view text);

struct CallbackRequest {
  std::string path;
  std::map<std::string, std::string> query;  // a repeated key keeps its last value
};
// Reads the request line of what one read of a connection gave.
CallbackRequest parse_callback_request(std::string_view bytes);

}  // namespace kh
