/*
 * Text is decoded to UTF-32 for processing and encoded back at the end. make_speakable_text strips
 * Markdown for speech: code fences, links, heading, quote and list markers, emphasis characters
 * and bare web addresses, then joins the words with single spaces and cuts to max_chars code
 * points. normalize_multiline_text collapses whitespace within each line and drops blank lines,
 * and tidy_transcript_text builds on it to group a one-line transcript into paragraphs of up to
 * three sentences. All whitespace tests go through is_space.
 */
#include "speech/speakable_text.h"

#include <algorithm>
#include <vector>

namespace kh {

namespace {

std::u32string to_u32(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte sets the length: 0xxxxxxx 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4; any other
    // lead byte, or a sequence running past the end, becomes U+FFFD and advances one byte.
    const int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + static_cast<std::size_t>(len) > text.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    // The mask keeps the lead byte's payload bits: for "C3 A9", 0xC3 & 0x1F = 0x03, then (0x03 <<
    // 6) | 0x29 = 0xE9.
    char32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (int k = 1; k < len; ++k) cp = cp << 6 | (static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]) & 0x3F);
    out.push_back(cp);
    i += static_cast<std::size_t>(len);
  }
  return out;
}

// Picks one to four bytes by code-point range, the inverse of to_u32.
std::string to_utf8(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) {
    if (c < 0x80) out += static_cast<char>(c);
    else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Covers ASCII tab through carriage return and space, plus NEL, no-break space and the Unicode
// space, line and paragraph separators.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::u32string trim32(std::u32string_view t) {
  std::size_t a = 0, b = t.size();
  while (a < b && is_space(t[a])) ++a;
  while (b > a && is_space(t[b - 1])) --b;
  return std::u32string(t.substr(a, b - a));
}

// Always yields at least one part; adjacent separators give empty parts, e.g. "a\n\nb" gives "a",
// "", "b", and a trailing separator gives an empty last part.
std::vector<std::u32string> split_on(std::u32string_view text, char32_t separator) {
  std::vector<std::u32string> parts;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(separator, start);
    parts.emplace_back(text.substr(start, at == std::u32string_view::npos ? std::u32string_view::npos : at - start));
    if (at == std::u32string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

std::u32string replace_all32(std::u32string text, std::u32string_view from, std::u32string_view to) {
  // The search resumes after the inserted text, so a replacement that contains the pattern is not
  // scanned again.
  for (std::size_t at = text.find(from); at != std::u32string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::u32string unify_line_ends(std::u32string_view text) {
  // CRLF is replaced first so it becomes one newline rather than two.
  return replace_all32(replace_all32(std::u32string(text), U"\r\n", U"\n"), U"\r", U"\n");
}

// Only the word is folded to lower case, so the prefix must be given in lower case.
bool starts_with_ci_ascii(std::u32string_view word, std::u32string_view prefix) {
  if (word.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char32_t c = word[i];
    if (c >= 'A' && c <= 'Z') c += 32;
    if (c != prefix[i]) return false;
  }
  return true;
}

// "[label](target)" -> "label" for web, absolute, relative and file targets.
std::u32string unwrap_links(const std::u32string& text) {
  std::u32string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != U'[') {
      out += text[i++];
      continue;
    }
    const auto close = text.find(U']', i + 1);
    if (close != std::u32string::npos && close + 1 < text.size() && text[close + 1] == U'(') {
      const auto end = text.find(U')', close + 2);
      if (end != std::u32string::npos) {
        const std::u32string target = trim32(std::u32string_view(text).substr(close + 2, end - close - 2));
        const std::u32string_view t = target;
        if (t.starts_with(U"http://") || t.starts_with(U"https://") || t.starts_with(U"/") || t.starts_with(U"./") ||
            t.starts_with(U"file://")) {
          out += text.substr(i + 1, close - i - 1);
          i = end + 1;
          continue;
        }
      }
    }
    out += text[i++];
  }
  return out;
}

bool ascii_alnum(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::string make_speakable_text(std::string_view input, std::size_t max_chars) {
  const std::u32string text = unify_line_ends(to_u32(input));
  std::u32string kept;
  bool in_fence = false;
  for (const auto& line : split_on(text, U'\n')) {
    const std::u32string_view l = line;
    std::size_t first = 0;
    while (first < l.size() && is_space(l[first])) ++first;
    // A fence line toggles the state and leaves a space; lines between fences are dropped.
    if (l.substr(first).starts_with(U"```")) {
      in_fence = !in_fence;
      kept += U' ';
      continue;
    }
    if (in_fence) continue;
    kept += line;
    kept += U'\n';
  }
  // When only fenced code remained, the whole text is used with just the fence markers blanked, so
  // an all-code reply still has something to speak.
  if (trim32(kept).empty()) kept = replace_all32(text, U"```", U" ");
  const std::u32string linked = unwrap_links(kept);

  std::vector<std::u32string> words;
  for (const auto& raw : split_on(linked, U'\n')) {
    std::u32string line = trim32(raw);
    std::size_t at = 0;
    while (at < line.size() && line[at] == U'#') ++at;
    while (at < line.size() && line[at] == U'>') ++at;
    line = trim32(std::u32string_view(line).substr(at));
    // Removes one list marker.
    if (line.starts_with(U"- ") || line.starts_with(U"* ") || line.starts_with(U"+ ")) line = trim32(std::u32string_view(line).substr(2));
    std::u32string word;
    auto flush = [&] {
      if (word.empty()) return;
      if (!starts_with_ci_ascii(word, U"http://") && !starts_with_ci_ascii(word, U"https://")) {
        std::u32string clean;
        for (char32_t c : word)
          if (c != U'`' && c != U'*' && c != U'~' && c != U'|') clean += c;
        // Backticks, asterisks, tildes and pipes go everywhere, underscores only at the ends:
        // "__init__" gives "init" while "snake_case" is kept.
        std::size_t a = 0, b = clean.size();
        while (a < b && clean[a] == U'_') ++a;
        while (b > a && clean[b - 1] == U'_') --b;
        if (b > a) words.push_back(clean.substr(a, b - a));
      }
      word.clear();
    };
    for (char32_t c : line) {
      if (is_space(c)) flush();
      else word += c;
    }
    flush();
  }
  std::u32string joined;
  for (const auto& w : words) {
    if (!joined.empty()) joined += U' ';
    joined += w;
  }
  // max_chars counts code points, not bytes.
  if (joined.size() <= max_chars) return to_utf8(joined);
  std::u32string cut = joined.substr(0, max_chars);
  // Shortens to the last space only when the cut splits an ASCII word and that space lies in the
  // second half of the cut: "hello world again" with 10 cuts to "hello worl", the space at byte 5
  // satisfies 5 * 2 >= 10, so "hello" is returned.
  if (!cut.empty() && ascii_alnum(joined[max_chars]) && ascii_alnum(cut.back())) {
    const std::string cut_bytes = to_utf8(cut);
    const auto space = cut_bytes.rfind(' ');
    if (space != std::string::npos && space * 2 >= cut_bytes.size()) return to_utf8(trim32(to_u32(cut_bytes.substr(0, space))));
  }
  return to_utf8(trim32(cut));
}

std::string normalize_multiline_text(std::string_view input) {
  std::u32string out;
  for (const auto& line : split_on(unify_line_ends(to_u32(input)), U'\n')) {
    std::u32string collapsed;
    bool space = false;
    for (char32_t c : trim32(line)) {
      if (is_space(c)) space = true;
      else {
        if (space) collapsed += U' ';
        space = false;
        collapsed += c;
      }
    }
    if (collapsed.empty()) continue;
    if (!out.empty()) out += U'\n';
    out += collapsed;
  }
  return to_utf8(out);
}

// Input of several lines keeps them, separated by blank lines; a single line is split into
// sentences at 。！？ anywhere or at . ! ? before a space or the end, and fewer than three sentences
// are returned unchanged.
std::string tidy_transcript_text(std::string_view input) {
  const std::string normalized = normalize_multiline_text(input);
  if (normalized.empty()) return normalized;
  const std::u32string text = to_u32(normalized);
  if (text.find(U'\n') != std::u32string::npos) {
    std::u32string out;
    for (const auto& line : split_on(text, U'\n')) {
      const std::u32string t = trim32(line);
      if (t.empty()) continue;
      if (!out.empty()) out += U"\n\n";
      out += t;
    }
    return to_utf8(out);
  }
  std::vector<std::u32string> sentences;
  std::u32string current;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t c = text[i];
    current += c;
    const bool full_width_end = c == U'。' || c == U'！' || c == U'？';
    const bool ascii_end = (c == U'.' || c == U'!' || c == U'?') && (i + 1 == text.size() || is_space(text[i + 1]));
    if (full_width_end || ascii_end) {
      if (auto t = trim32(current); !t.empty()) sentences.push_back(t);
      current.clear();
    }
  }
  if (auto t = trim32(current); !t.empty()) sentences.push_back(t);
  if (sentences.size() < 3) return normalized;

  std::vector<std::u32string> paragraphs;
  std::u32string paragraph;
  int in_paragraph = 0;
  for (const auto& sentence : sentences) {
    // A space goes between sentences only when the paragraph ends in printable ASCII and the next
    // sentence does not start with punctuation, so CJK sentences join without spaces.
    const bool spaced = !paragraph.empty() && paragraph.back() >= 33 && paragraph.back() <= 126 &&
                        std::u32string_view(U",.!?。，").find(sentence.front()) == std::u32string_view::npos;
    if (spaced) paragraph += U' ';
    paragraph += sentence;
    ++in_paragraph;
    // Checked after adding a sentence, so a paragraph can run past 140 code points before it
    // closes.
    if (in_paragraph >= 3 || paragraph.size() >= 140) {
      if (auto t = trim32(paragraph); !t.empty()) paragraphs.push_back(t);
      paragraph.clear();
      in_paragraph = 0;
    }
  }
  if (auto t = trim32(paragraph); !t.empty()) paragraphs.push_back(t);
  std::u32string out;
  for (const auto& p : paragraphs) {
    if (!out.empty()) out += U"\n\n";
    out += p;
  }
  return to_utf8(out);
}

}  // namespace kh
