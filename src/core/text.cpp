/*
 * Provides the hub's UTF-8 text helpers. They rest on two decoders. decode_valid_utf8_char is
 * strict and returns 0 for any malformed sequence; counting, line folding, trimming, the byte cut
 * and repair all use it and treat each rejected byte as a single unit that is kept.
 * decode_utf8_char trusts the text and only clamps to its end. The remaining helpers are ASCII
 * case folding, prefix, suffix and replace checks, and a local timestamp formatter.
 */
#include "core/text.h"

#include <algorithm>
#include <ctime>
#include <cstdio>

namespace kh {

// The lead byte sets the length. A byte below 0x80 is one byte, 110xxxxx is two, 1110xxxx is three
// and 11110xxx is four; continuation bytes and 0xF8 and above give 0. For example, C3 A9 gives
// (0x03<<6)|0x29 = 0xE9 with length 2. The overlong C0 80 decodes to 0, which is below 0x80, so it
// is rejected.
std::size_t decode_valid_utf8_char(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  // A sequence cut off by the end of the text is rejected before any continuation byte is read
  // past the end.
  if (len == 0 || i + len > s.size()) return 0;
  cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Rejects overlong forms, code points above 0x10FFFF and UTF-16 surrogates, so cp is only
  // meaningful when the result is nonzero.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return len;
}

// "a\xFFb" counts 3: the stray byte counts as one character.
std::size_t count_utf8_chars(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) {
    char32_t cp = 0;
    std::size_t len = decode_valid_utf8_char(text, i, cp);
    i += len == 0 ? 1 : len;
  }
  return n;
}

bool is_line_break(char32_t c) {
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Every line break is one to three bytes and becomes one space, so the output is never longer than
// the input and the reserve is enough.
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const std::size_t len = decode_valid_utf8_char(text, i, c);
    if (len == 0) {
      out += text[i++];
      continue;
    }
    if (is_line_break(c))
      out += ' ';
    else
      out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_blank(std::string_view text) { return trim(text).empty(); }

std::string join_words(std::string_view text) {
  std::string joined;
  std::size_t word_start = std::string_view::npos;
  auto close_word = [&](std::size_t end) {
    if (word_start == std::string_view::npos) return;
    if (!joined.empty()) joined += ' ';
    joined.append(text.substr(word_start, end - word_start));
    word_start = std::string_view::npos;
  };
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    // This uses the lenient decoder, which does not check continuation bytes.
    const std::size_t length = decode_utf8_char(text, i, cp);
    if (is_unicode_space(cp)) close_word(i);
    else if (word_start == std::string_view::npos) word_start = i;
    i += length;
  }
  close_word(text.size());
  return joined;
}

// Character lengths come from the lead byte alone, clamped to the text size, so a truncated tail
// cannot run past the end. "héllo" with count 2 gives "hé", which is 3 bytes.
std::string first_utf8_chars(const std::string& text, std::size_t count) {
  std::size_t i = 0, seen = 0;
  while (i < text.size() && seen < count) {
    auto b = static_cast<unsigned char>(text[i]);
    std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    i = std::min(text.size(), i + len);
    ++seen;
  }
  return text.substr(0, i);
}

std::size_t leading_space_bytes(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    char32_t cp = 0;
    std::size_t len = decode_valid_utf8_char(text, start, cp);
    // Stops at the first byte that is not UTF-8, since such a byte is not treated as space.
    if (len == 0 || !is_unicode_space(cp)) break;
    start += len;
  }
  return start;
}

// end only advances past characters that are not space, and invalid bytes count as content. Text
// that is all white space gives start equal to end, so the result is empty.
std::string trim(std::string_view text) {
  const std::size_t start = leading_space_bytes(text);
  std::size_t end = start;  // end of the last non-space character
  for (std::size_t i = start; i < text.size();) {
    char32_t cp = 0;
    std::size_t len = decode_valid_utf8_char(text, i, cp);
    if (len == 0) {
      i += 1;
      end = i;
      continue;
    }
    i += len;
    if (!is_unicode_space(cp)) end = i;
  }
  return std::string(text.substr(start, end - start));
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// substr clamps to the text, so a prefix longer than the text simply compares unequal.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// An empty `from` would match forever, so the text is returned unchanged. Advancing past the
// inserted `to` keeps a replacement that contains `from` from being rescanned.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

// The limit counts bytes, not characters, and an invalid byte counts as 1. "héllo" with limit 2
// gives "h", because é needs bytes 2 and 3.
std::string trim_to_chars(std::string_view text, std::size_t limit) {
  std::string trimmed = trim(text);
  if (trimmed.size() <= limit) return trimmed;
  std::size_t keep = 0;
  while (keep < trimmed.size()) {
    char32_t cp = 0;
    std::size_t len = decode_valid_utf8_char(trimmed, keep, cp);
    if (len == 0) len = 1;
    if (keep + len > limit) break;
    keep += len;
  }
  return trimmed.substr(0, keep);
}

std::string local_timestamp_at(std::chrono::system_clock::time_point when) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  // Times before the epoch are clamped to the epoch.
  std::time_t t = secs < 0 ? 0 : static_cast<std::time_t>(secs);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return buf;
}

std::string local_timestamp() { return local_timestamp_at(std::chrono::system_clock::now()); }

// Each rejected byte becomes one U+FFFD, and decoding resumes at the next byte. "a\xFF" becomes
// "a" followed by U+FFFD.
std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp = 0;
    std::size_t len = decode_valid_utf8_char(bytes, i, cp);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      i += 1;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

// Continuation bytes are not checked; the length is clamped only to the remaining bytes. Use it
// only on text already known to be valid.
std::size_t decode_utf8_char(std::string_view text, std::size_t i, char32_t& cp) {
  const auto b = static_cast<unsigned char>(text[i]);
  std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  len = std::min(len, text.size() - i);
  cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return len;
}

// Thresholds pick the encoded length: below 0x80 takes 1 byte, below 0x800 takes 2, below 0x10000
// takes 3, otherwise 4. 0xE9 encodes as C3 A9.
void append_utf8_char(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace kh
