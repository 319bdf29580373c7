/*
 * Builds note text from the transcript alone and turns an outline into Mermaid mind-map text.
 * segments_of splits the transcript into trimmed, non-empty lines. build_offline_note uses those
 * lines for both the outline and one of four note shapes chosen by template. build_mermaid_mindmap
 * then reads an outline line by line, whether it came from the offline builder or from a chat
 * reply. Nothing here touches files or the network.
 */
#include "recorder/note_text.h"

#include <fmt/format.h>

#include "core/text.h"
#include "recorder/recording_names.h"

namespace kh {
namespace {

// Splits on line feeds and keeps the trimmed non-empty lines, so "a\n\n b \n" gives ["a", "b"].
// The <= test lets a last line with no line feed be read.
std::vector<std::string> segments_of(std::string_view transcript) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= transcript.size()) {
    auto lf = transcript.find('\n', start);
    auto piece = trim(transcript.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start));
    if (!piece.empty()) out.push_back(piece);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return out;
}

}  // namespace

// For example, 3725 s gives "62:05".
std::string bookmark_time(std::uint32_t seconds) { return fmt::format("{:02}:{:02}", seconds / 60, seconds % 60); }

OfflineNote build_offline_note(std::string_view file_name, std::string_view template_name, std::string_view transcript,
                               const std::vector<std::uint32_t>& bookmarks) {
  std::string stem = recording_stem(file_name);
  auto segments = segments_of(transcript);
  OfflineNote out;
  std::string& outline = out.outline;
  outline += "# " + stem + "\n";
  // The outline takes at most six bookmarks and six segments, each segment cut to 48 characters by
  // first_utf8_chars. The note list below takes at most five whole segments.
  if (!bookmarks.empty()) {
    outline += "## Bookmarks\n";
    for (std::size_t i = 0; i < bookmarks.size() && i < 6; ++i) outline += "- " + bookmark_time(bookmarks[i]) + "\n";
  }
  outline += "## Transcript Highlights\n";
  if (segments.empty()) outline += "- (No speech transcript captured yet)\n";
  for (std::size_t i = 0; i < segments.size() && i < 6; ++i) outline += "- " + first_utf8_chars(segments[i], 48) + "\n";

  std::string list;
  for (std::size_t i = 0; i < segments.size() && i < 5; ++i) list += (i ? "\n- " : "- ") + segments[i];

  if (template_name == "mindmap") {
    out.note = outline;
  } else if (template_name == "insights") {
    if (segments.empty())
      list = "- Offline recording saved without LLM key; configure Ollama or Ownkey API key for AI insights.";
    out.note = "## Key Insights (" + stem + ")\n\n" + list + "\n";
  } else if (template_name == "todos") {
    out.note = "## Action Items (" + stem + ")\n\n";
    if (segments.empty()) out.note += "- [ ] Review recording audio\n";
    for (std::size_t i = 0; i < segments.size() && i < 5; ++i) out.note += "- [ ] " + segments[i] + "\n";
  } else {
    if (segments.empty()) list = "- (Configure Ollama or Ownkey API key in Desktop Settings for AI summary)";
    // With segments "a" and "b" and one bookmark, this shows Segments 2, Bookmarks 1 and two
    // highlight lines.
    out.note = "## Meeting Summary (" + stem + ")\n\n- **Segments**: " + std::to_string(segments.size()) +
               "\n- **Bookmarks**: " + std::to_string(bookmarks.size()) + "\n\n### Highlights\n" + list + "\n";
  }
  return out;
}

std::string clean_mindmap_label(std::string_view text) {
  std::string out = trim(text);
  for (char& c : out) {
    if (c == '(' || c == ')' || c == '[' || c == ']') c = ' ';
    else if (c == '"') c = '\'';
  }
  return out;
}

// Emits "mindmap" followed by a single root. The root comes from the first "# " heading, or from
// the stem when any other non-blank line comes first; later "# " headings are dropped. "##" lines
// are indented four spaces, "###" lines six, and bullets six or eight. Blank lines and code-fence
// lines are skipped, and lines of any other form add nothing.
std::string build_mermaid_mindmap(std::string_view outline, std::string_view stem) {
  std::vector<std::string> lines{"mindmap"};
  bool root = false;
  auto write_root = [&](const std::string& label) {
    lines.push_back("  root((" + label + "))");
    root = true;
  };
  std::size_t start = 0;
  while (start <= outline.size()) {
    auto lf = outline.find('\n', start);
    std::string_view raw = outline.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    // After the last piece, start moves past the end, so the loop stops even when the outline has
    // no final line feed.
    start = lf == std::string_view::npos ? outline.size() + 1 : lf + 1;
    std::string piece = trim(raw);
    if (piece.empty() || starts_with(piece, "```")) continue;
    if (starts_with(piece, "# ")) {
      if (!root) write_root(clean_mindmap_label(piece.substr(2)));
      continue;
    }
    if (!root) write_root(clean_mindmap_label(stem));
    if (starts_with(piece, "## ")) {
      lines.push_back("    " + clean_mindmap_label(piece.substr(3)));
    } else if (starts_with(piece, "### ")) {
      lines.push_back("      " + clean_mindmap_label(piece.substr(4)));
    } else if (starts_with(piece, "- ") || starts_with(piece, "* ")) {
      // The white space the trim removed, counted in bytes of the untrimmed line.
      const std::size_t ws = leading_space_bytes(raw);
      // For example, "    - leaf" (four leading spaces) is nested at eight spaces, while "- leaf"
      // sits at six.
      lines.push_back(std::string(ws >= 4 ? 8 : 6, ' ') + clean_mindmap_label(piece.substr(2)));
    }
  }
  // An outline with no usable line still yields a map: the stem as root and one "Key Points"
  // branch.
  if (!root) {
    lines.push_back("  root((" + std::string(stem) + "))");
    lines.push_back("    Key Points");
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

}  // namespace kh
