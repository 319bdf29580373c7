#pragma once
// Writes the hooks and MCP-server entries that make Claude Code, Codex and Antigravity run the
// task-lamp tool, merging into the tools' own files after a backup.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "copilot/ai_cli_detect.h"
#include "core/result.h"

namespace kh {

struct AppState;

// The task-lamp package is pinned so that every hook runs the version the hub was made with.
inline constexpr const char* kTaskLampPackage = "@kalvory/task-lamp";
inline constexpr const char* kTaskLampVersion = "1.0.0";
std::string pinned_task_lamp_package();

// How the task-lamp tool is started, the same for every tool of one call.
struct TaskLampLaunch {
  std::string program;
  std::vector<std::string> args;
  std::string hook_prefix;
};
TaskLampLaunch task_lamp_launch(const std::optional<std::string>& script_path, bool use_npx, const std::string& clock_url);
std::string task_lamp_hook_command(const std::string& hook_prefix, std::string_view event, std::string_view agent,
                                   const std::string& clock_url);

// The text of "config.toml" with every earlier managed block and server table replaced by one
// block at the end.
std::string merge_codex_toml(const std::string& existing, const std::string& program,
                             const std::vector<std::string>& args, const std::string& clock_url);

// The backup made, if any. Earlier hub entries are recognised by their marks and by
// `known_prefixes` (see `task_lamp_hook_prefixes`).
Result<std::optional<std::string>> merge_hook_file(const std::filesystem::path& file, const std::string& hook_prefix,
                                                   std::string_view agent, const std::string& clock_url,
                                                   const std::vector<std::string>& known_prefixes = {});

struct AiCliConfigureResult {
  std::vector<std::string> backups;
  std::vector<std::string> updated_files;
  AiCliReport report;
  std::string message;
};
nlohmann::ordered_json ai_cli_configure_json(const AiCliConfigureResult& result);

struct AiCliSetupRequest {
  std::filesystem::path home;
  std::string clock_url;
  std::vector<std::string> targets;
  std::string cli_bin_path;
  bool use_npx = false;
  std::string language;
  // The script path stored by the last run, whose hook entries this run replaces.
  std::string previous_cli_bin_path;
};

Result<AiCliConfigureResult> apply_ai_cli_setup(const AiCliSetupRequest& request);

// The front-end command: the setup, then the three settings stored as passed.
Result<AiCliConfigureResult> configure_ai_clis(AppState& state, const std::vector<std::string>& targets,
                                               const std::string& clock_url, const std::string& cli_bin_path,
                                               bool use_npx);

}  // namespace kh
