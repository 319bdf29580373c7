#pragma once
// Text for a listener or a reader: a screen answer (often Markdown) turned into one speakable
// line, and a raw transcript split into short paragraphs.
#include <cstddef>
#include <string>
#include <string_view>

namespace kh {

// Code fences, Markdown markup, link targets and bare URLs removed; one line of at most
// `max_chars` characters, cut back to a word end when the cut falls inside a word.
std::string make_speakable_text(std::string_view text, std::size_t max_chars);

// Line ends as "\n", each line's white space collapsed and trimmed, empty lines dropped.
std::string normalize_multiline_text(std::string_view text);

// Existing line breaks become paragraph breaks; a single line of three or more sentences is
// split into paragraphs of three sentences or 140 characters.
std::string tidy_transcript_text(std::string_view text);

}  // namespace kh
