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

// A script is run from hook entries: accept it only when it and every folder above it belong to
// the user or root and nobody else may write to them.
bool script_path_is_trusted(const std::filesystem::path& path);

}  // namespace kh
