#pragma once
// Finds the coding-agent command-line script that hook and MCP-server entries run.
#include <filesystem>
#include <optional>
#include <string>

namespace kh {

// The script's path, or nothing when no checkout lies beside the program.
std::optional<std::string> discover_cli_bin_path();

// The search itself, with its two starting points given, for tests.
std::optional<std::string> discover_cli_bin_path_from(const std::filesystem::path& source_dir,
                                                      const std::optional<std::filesystem::path>& exe_path);

// A script is run from hook entries: accept it only when nobody but the user or root could change
// what the path leads to. Every step of resolving it is checked: each folder passed through (the
// given path's own folders, and those of every link target), each link and the script itself
// must belong to the user or root, and no folder or file may be writable by others, except a
// root-owned sticky folder such as /tmp, where others cannot replace what they do not own.
// Gives the resolved path (links and dot-dot steps resolved), the one to write anywhere that runs
// it, so that a link cannot be swapped later.
std::optional<std::filesystem::path> trusted_script_path(const std::filesystem::path& path);
bool script_path_is_trusted(const std::filesystem::path& path);

}  // namespace kh
