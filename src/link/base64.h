#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding), as the clock's line protocol carries JSON.
#include <optional>
#include <string>
#include <string_view>

namespace kh {

std::string base64_encode(std::string_view bytes);

// Strict decoding: padding required, no white space, no stray bits after the last byte. Nothing
// when the text is not canonical Base64.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace kh
