/*
 * Serves the LAN clients' notes routes. answer_notes_route maps a path and query string to a
 * status and a compact JSON body, which it builds by listing, searching or reading the Markdown
 * files of one folder. Listing and searching both use walk_notes. It keeps only entries with valid
 * UTF-8 names ending in ".md" that resolve to a regular file inside the folder's real path. Each
 * kept file is read whole, and its text is used only if its bytes are already valid UTF-8. Search
 * compares text lowered by unicode_lower, which shares one C.UTF-8 locale made on first use.
 * Reading a single note first refuses control characters, separators and "..", then repeats the
 * folder check.
 */
#include "lan_realtime/lan_notes.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "core/text.h"
#include "lan_realtime/lan_http.h"
#include "recorder/notes_folder.h"
#include "core/json_record.h"

namespace kh {

namespace fs = std::filesystem;

namespace {

// The first `limit` characters of valid UTF-8 text.
std::string first_chars(std::string_view text, std::size_t limit) {
  // i counts bytes and chars counts decoded characters, and the loop stops at whichever limit
  // comes first, so the cut always falls between characters: "héllo" with limit 2 stops at byte 3,
  // because 'h' takes one byte and 'é' takes two.
  std::size_t i = 0;
  for (std::size_t chars = 0; i < text.size() && chars < limit; ++chars) {
    char32_t cp;
    i += decode_utf8_char(text, i, cp);
  }
  return std::string(text.substr(0, i));
}

// A file that fails to open, fails mid-read, or whose bytes to_valid_utf8 would change gives
// nothing, so callers only ever hold text that is already valid UTF-8.
std::optional<std::string> read_utf8_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || to_valid_utf8(text) != text) return std::nullopt;
  return text;
}

// A regular file (links followed) whose real path lies inside the real folder.
bool inside_real_folder(const fs::path& real_folder, const fs::path& path) {
  // is_regular_file follows links, so a link to a regular file passes this step, and canonical
  // then resolves where it really points before the containment test.
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  fs::path real = fs::canonical(path, ec);
  if (ec) return false;
  // mismatch walks both paths element by element. The file is inside only when every element of
  // the folder matched and the file still has an element left, so the folder itself never counts:
  // folder "/n" and file "/n/a.md" match on "/" and "n", leaving "a.md".
  auto [f, r] = std::mismatch(real_folder.begin(), real_folder.end(), real.begin(), real.end());
  return f == real_folder.end() && r != real.end();
}

// Compares the text after the last dot with "md", case-sensitively: "a.md" passes, while "a.MD",
// "a.md.bak" and a name with no dot fail.
bool has_md_extension(const std::string& name) {
  auto dot = name.rfind('.');
  return dot != std::string::npos && name.compare(dot + 1, std::string::npos, "md") == 0;
}

// One entry accepted by walk_notes: its path, its file name as text, and its size, which is 0 when
// the size cannot be read.
struct NoteFile {
  fs::path path;
  std::string name;
  std::uint64_t size = 0;
};

std::vector<NoteFile> walk_notes(const fs::path& folder) {
  std::vector<NoteFile> out;
  std::error_code ec;
  // The folder is resolved once so that each entry's real path is compared against the folder's
  // real path; a folder that cannot be resolved yields an empty list.
  const fs::path real_folder = fs::canonical(folder, ec);
  if (ec) return out;
  // Errors arrive through ec rather than as exceptions, so a failure to open the folder or to step
  // to the next entry ends the walk, keeping whatever was already gathered.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string raw = it->path().filename().string();
    // Names that are not valid UTF-8 are dropped before any file check, so every name later
    // written into JSON is valid text.
    if (to_valid_utf8(raw) != raw || !has_md_extension(raw)) continue;
    if (!inside_real_folder(real_folder, it->path())) continue;
    std::error_code size_ec;
    auto size = it->file_size(size_ec);
    out.push_back({it->path(), raw, size_ec ? 0 : static_cast<std::uint64_t>(size)});
  }
  return out;
}

// Descending byte-wise name order, so "b.md" comes before "a.md".
void sort_entries(std::vector<NoteFileEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name > b.name; });
}

// The locale is created on the first call only and shared afterwards; if newlocale fails it stays
// null, and unicode_lower then lowers only ASCII letters.
locale_t utf8_ctype() {
  static locale_t loc = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

}  // namespace

// ASCII letters are lowered by hand ('A' 0x41 plus 32 gives 'a' 0x61) with no locale lookup. Other
// code points go through towlower_l and are re-encoded, so the output's byte length can differ
// from the input's.
std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  locale_t loc = utf8_ctype();
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    std::size_t len = decode_utf8_char(text, i, cp);
    if (cp < 0x80) {
      out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
    } else {
      char32_t lower = cp;
      if (loc != static_cast<locale_t>(0)) lower = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), loc));
      append_utf8_char(lower, out);
    }
    i += len;
  }
  return out;
}

std::vector<NoteFileEntry> list_note_files(const fs::path& folder) {
  std::vector<NoteFileEntry> entries;
  for (const auto& file : walk_notes(folder)) {
    auto text = read_utf8_file(file.path);
    // A file that cannot be read as UTF-8 still appears in the list, with an empty snippet;
    // readable files get their first 180 characters.
    entries.push_back({file.name, path_text(file.path), file.size, text ? first_chars(*text, 180) : ""});
  }
  sort_entries(entries);
  return entries;
}

std::vector<NoteFileEntry> search_note_files(const fs::path& folder, std::string_view query) {
  // The needle is trimmed and lowered the same way as each note's text, so matching ignores case
  // on both sides. A blank query falls back to the full listing, which uses 180-character
  // snippets.
  const std::string needle = unicode_lower(trim(query));
  if (needle.empty()) return list_note_files(folder);
  std::vector<NoteFileEntry> entries;
  for (const auto& file : walk_notes(folder)) {
    auto text = read_utf8_file(file.path);
    // Files that cannot be read as UTF-8 never match, and each file's whole text is lowered again
    // for every query.
    if (!text || unicode_lower(*text).find(needle) == std::string::npos) continue;
    // The snippet is the first 220 characters of the note, not the text around the match.
    entries.push_back({file.name, path_text(file.path), file.size, first_chars(*text, 220)});
  }
  sort_entries(entries);
  return entries;
}

namespace {

// C0 controls, DEL and the C1 controls (U+0080 to U+009F). The file calls stop at a NUL, so
// "secret.txt\0.md" would pass the name rules and read "secret.txt".
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    i += decode_utf8_char(text, i, cp);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> read_note_file(const fs::path& folder, std::string_view name) {
  // The check runs on the untrimmed name, so a control character anywhere in it, its ends
  // included, refuses the name.
  if (has_control_character(name)) return std::nullopt;
  const std::string wanted = trim(name);
  // Any "..", slash or backslash refuses the name, so only a plain file name directly in the
  // folder is looked up; "a..b.md" is refused as well.
  if (wanted.empty() || wanted.find("..") != std::string::npos || wanted.find('/') != std::string::npos ||
      wanted.find('\\') != std::string::npos || !has_md_extension(wanted))
    return std::nullopt;
  std::error_code ec;
  const fs::path real_folder = fs::canonical(folder, ec);
  // The name rules alone are not enough: the joined path must also resolve, after links, to a
  // regular file inside the folder's real path.
  if (ec || !inside_real_folder(real_folder, folder / wanted)) return std::nullopt;
  return read_utf8_file(folder / wanted);
}

// Each entry becomes an object with its four fields; an empty list gives [].
nlohmann::json note_files_to_json(const std::vector<NoteFileEntry>& entries) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& e : entries)
    list.push_back({{"name", e.name}, {"path", e.path}, {"size_bytes", e.size_bytes}, {"snippet", e.snippet}});
  return list;
}

// Splits on '&' and returns the first piece whose text before its first '=' equals key exactly;
// pieces without '=' are skipped. Only "+" and "%20" become blanks, and other percent escapes stay
// as sent. For example, "q=a+b&name=x.md" with key "name" gives "x.md".
std::string query_param(std::string_view query, std::string_view key) {
  std::size_t start = 0;
  // Using <= lets an empty piece after a trailing '&' be examined; the loop always ends through
  // the break once no '&' is left.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    std::string_view piece = query.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (auto eq = piece.find('='); eq != std::string_view::npos && piece.substr(0, eq) == key)
      return replace_all(replace_all(std::string(piece.substr(eq + 1)), "+", " "), "%20", " ");
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return "";
}

namespace {

std::string compact(const nlohmann::json& j) { return json_record::dump_compact(j); }

}  // namespace

// Paths are matched exactly, and the query string is parsed only for search and read; any other
// path gives nothing.
std::optional<LanNotesAnswer> answer_notes_route(std::string_view path, std::string_view query, const fs::path& folder) {
  if (path == "/api/v1/notes/list") {
    nlohmann::json body{{"export_dir", path_text(folder)}, {"notes", note_files_to_json(list_note_files(folder))},
                        {"ok", true}};
    return LanNotesAnswer{kHttpOk, compact(body)};
  }
  if (path == "/api/v1/notes/search") {
    const std::string q = query_param(query, "q");
    nlohmann::json body{{"notes", note_files_to_json(search_note_files(folder, q))}, {"ok", true}, {"query", q}};
    return LanNotesAnswer{kHttpOk, compact(body)};
  }
  if (path == "/api/v1/notes/read") {
    const std::string name = query_param(query, "name");
    auto content = read_note_file(folder, name);
    // A refused name and an unreadable file both answer 404 with the same body, so the answer does
    // not reveal which rule failed.
    if (!content) return LanNotesAnswer{kHttpNotFound, R"({"ok":false,"error":"note_not_found"})"};
    // The echoed name is the query value as decoded by query_param, before trimming.
    return LanNotesAnswer{kHttpOk, compact(nlohmann::json{{"content", *content}, {"name", name}, {"ok", true}})};
  }
  return std::nullopt;
}

}  // namespace kh
