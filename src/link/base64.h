#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding), as the clock's line protocol carries JSON.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kh {

std::string base64_encode(std::string_view bytes);

// Strict decoding: padding required, no white space, no stray bits after the last byte. Nothing
// when the text is not canonical Base64.
std::optional<std::string> base64_decode(std::string_view text);

// The same, saying why a text is refused, for errors that pass the reason on: "invalid byte {} at
// offset {}" (the byte's value, so that a peer's text never reaches a log or a terminal), "invalid
// padding at offset {}", "invalid length {}" or "invalid last symbol {} at offset {}" (stray bits).
Result<std::string> base64_decode_checked(std::string_view text);

}  // namespace kh
