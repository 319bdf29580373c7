/*
 * Turns base64 text as the front end or cloud sends it into bytes. The text is trimmed, everything
 * up to a "base64," marker is dropped, then every Unicode white-space character is removed before
 * a strict decode.
 */
#include "cloud_services/base64_payload.h"

#include "core/text.h"
#include "link/base64.h"

namespace kh {

// Walks the valid UTF-8 one character at a time by its lead byte; for E3 80 80 the length is 3 and
// the value (0x03 << 12) | 0 | 0 = 0x3000, dropped when is_unicode_space accepts it.
std::string remove_unicode_whitespace(std::string_view raw) {
  std::string text = to_valid_utf8(raw);
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    auto byte = static_cast<unsigned char>(text[at]);
    std::size_t length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
    // Clamps a sequence cut short at the end of the text so reads never pass its end.
    if (at + length > text.size()) length = text.size() - at;
    char32_t value = length == 1 ? byte : length == 2 ? byte & 0x1F : length == 3 ? byte & 0x0F : byte & 0x07;
    for (std::size_t i = 1; i < length; ++i) value = (value << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    if (!is_unicode_space(value)) out.append(text, at, length);
    at += length;
  }
  return out;
}

std::string base64_payload_text(std::string_view text) {
  std::string trimmed = trim(text);
  // The first occurrence counts: "data:image/png;base64,QUJD" keeps "QUJD", removing the marker's
  // 7 characters and all before them.
  auto head = trimmed.find("base64,");
  if (head != std::string::npos) trimmed.erase(0, head + 7);
  return remove_unicode_whitespace(trimmed);
}

Result<std::string> decode_base64_payload(std::string_view text) {
  std::string payload = base64_payload_text(text);
  // Checked after white space is removed, so text made only of blanks counts as empty.
  if (payload.empty()) return fail("Empty base64 payload");
  auto decoded = base64_decode_checked(payload);
  if (!decoded) return fail("Invalid base64 payload: " + decoded.error());
  return decoded;
}

}  // namespace kh
