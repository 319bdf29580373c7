#pragma once
// Base64 text as the front end and the cloud send it: possibly a data URL, possibly broken over
// lines. Decoding is strict once the white space is gone, so two texts never decode alike.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kh {

// Every Unicode white-space character removed, wherever it stands.
std::string remove_unicode_whitespace(std::string_view text);

// Trimmed; only what follows the first "base64," when that occurs; white space removed.
std::string base64_payload_text(std::string_view text);

// "Empty base64 payload" when nothing is left of the text; "Invalid base64 payload: {}" when it
// does not decode.
Result<std::string> decode_base64_payload(std::string_view text);

}  // namespace kh
