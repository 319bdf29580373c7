#pragma once
// The conventions every request to the vendor cloud follows: one form of the base URL and one
// readable text for a failed reply.
#include <cstdint>
#include <string>
#include <string_view>

namespace kh {

// Trimmed, trailing "/" removed, the default base when empty, "https://" added when no scheme.
std::string normalize_cloud_base_url(std::string_view url);

// "HTTP {status} [{code}]: {message}", "HTTP {status}: {text}" or "HTTP {status}", from the
// reply's JSON code and message fields, else from its trimmed body.
std::string cloud_error_text(std::uint16_t status, std::string_view body);

}  // namespace kh
