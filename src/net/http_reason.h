#pragma once
// The standard reason phrase of an HTTP status code.
#include <string>

namespace kh {

// "Payment Required" for 402; "<unknown status code>" for a code with no registered phrase.
std::string http_reason_phrase(long status);

// "402 Payment Required": the code, a blank and its phrase.
std::string http_status_line_text(long status);

}  // namespace kh
