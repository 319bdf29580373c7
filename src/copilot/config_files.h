#pragma once
// Reading and replacing another program's configuration files: crash-safe rewrites that keep the
// file's permission bits and write through a symbolic link, and the one-per-file backup.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "core/result.h"

namespace kh {

// Writes `bytes` to a new exclusively created file beside the real target of `path` (links
// followed), flushes it and renames it over the target. The file's permission bits are kept; a new
// file gets `new_mode`. The error text is the system's.
Status replace_config_file(const std::filesystem::path& path, std::string_view bytes, unsigned new_mode = 0644);

// A JSON document of an AI tool as read: absent or blank text counts as an empty object; `bytes`
// holds the exact old content when the file existed.
struct ConfigDocument {
  nlohmann::json value = nlohmann::json::object();
  std::optional<std::string> bytes;
};

// "Failed to read {}: {}" and "Invalid JSON in {}: {}".
Result<ConfigDocument> read_config_json(const std::filesystem::path& path);
// The text file's content, or nothing when absent; "Failed to read {}: {}".
Result<std::optional<std::string>> read_config_text(const std::filesystem::path& path);

// Copies the old bytes to "{name}.bak-kalvory" beside the file with the old permission bits; the
// backup path, or "Failed to create backup {}: {}".
Result<std::string> backup_config_bytes(const std::filesystem::path& path, const std::string& old_bytes);
std::filesystem::path backup_path_for(const std::filesystem::path& path);

// Two-space indent, members in ascending byte order, one final line feed; creates the folders.
// "Failed to create dir {}: {}", "Failed to serialize {}: {}", "Failed to write {}: {}".
Status write_config_json(const std::filesystem::path& path, const nlohmann::json& value);
// Creates the folders, then replaces the file whole ("Failed to create dir", "Failed to write").
Status write_config_text(const std::filesystem::path& path, const std::string& text);

}  // namespace kh
