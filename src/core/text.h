#pragma once
// Small text helpers shared by every store: trimming, ASCII case folding, the byte-limited cut and
// the local timestamp written into records.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace kh {

// Removes Unicode white space at both ends of UTF-8 text.
std::string trim(std::string_view text);
// The number of bytes of white space at the start, as `trim` sees it.
std::size_t leading_space_bytes(std::string_view text);
// Whether the text is empty or only white space.
bool is_blank(std::string_view text);
// The Unicode White_Space property.
bool is_unicode_space(char32_t c);
// A character that ends a line somewhere: LF, VT, FF, CR, NEL, U+2028, U+2029.
bool is_line_break(char32_t c);
// The text on one line: every line-breaking character becomes a space (bytes that are no UTF-8
// stay as they are).
std::string one_line(std::string_view text);
// Folds ASCII capitals to small letters; other characters stay.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);
// Replaces every occurrence of `from` by `to`.
std::string replace_all(std::string text, std::string_view from, std::string_view to);

// The words of `text` joined by single blanks; words end at any Unicode white space (an
// ideographic space included).
std::string join_words(std::string_view text);

// The first `count` characters of UTF-8 text (the whole text when shorter).
std::string first_utf8_chars(const std::string& text, std::size_t count);

// Trims, then keeps the longest prefix of at most `limit` UTF-8 bytes that ends on a character
// boundary.
std::string trim_to_chars(std::string_view text, std::size_t limit);

// Local wall-clock time as "YYYY-MM-DDTHH:MM:SS" (no zone, no fraction).
std::string local_timestamp();
std::string local_timestamp_at(std::chrono::system_clock::time_point when);

// Replaces byte sequences that are not UTF-8 with U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// One character at byte `i` when the bytes there are UTF-8 (no overlong forms, no surrogates):
// stores it in `cp` and gives its byte length; 0 when they are not.
std::size_t decode_valid_utf8_char(std::string_view text, std::size_t i, char32_t& cp);
// The number of characters; each byte that is not part of a UTF-8 character counts as one.
std::size_t count_utf8_chars(std::string_view text);
// One character of valid UTF-8 text at byte `i`: stores it in `cp` and gives its byte length.
std::size_t decode_utf8_char(std::string_view text, std::size_t i, char32_t& cp);
// Appends the UTF-8 bytes of one character.
void append_utf8_char(char32_t cp, std::string& out);

}  // namespace kh
