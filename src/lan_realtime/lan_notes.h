#pragma once
// The LAN clients' view of the recording notes: list, search and read the Markdown files of the
// notes folder. Only regular ".md" files whose real path stays inside the real notes folder count,
// so a link or a crafted name never reaches another file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kh {

struct NoteFileEntry {
  std::string name;
  std::string path;
  std::uint64_t size_bytes = 0;
  std::string snippet;
};

// Newest first (descending name order); an unreadable folder lists nothing.
std::vector<NoteFileEntry> list_note_files(const std::filesystem::path& folder);
// Notes whose text contains the query, compared in Unicode lower case; a blank query lists all.
std::vector<NoteFileEntry> search_note_files(const std::filesystem::path& folder, std::string_view query);
// The text of one note by its file name (trimmed); nothing for any other name or file.
std::optional<std::string> read_note_file(const std::filesystem::path& folder, std::string_view name);
nlohmann::json note_files_to_json(const std::vector<NoteFileEntry>& entries);

// The value of `key` in a query string, with "+" and "%20" read as blanks; empty when absent.
std::string query_param(std::string_view query, std::string_view key);

// Lower case of UTF-8 text by the Unicode case tables.
std::string unicode_lower(std::string_view text);

// The answer of a notes route: status line and compact JSON body; nothing for other paths.
struct LanNotesAnswer {
  std::string_view status_line;
  std::string body;
};
std::optional<LanNotesAnswer> answer_notes_route(std::string_view path, std::string_view query,
                                                 const std::filesystem::path& folder);

}  // namespace kh
