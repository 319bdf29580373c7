#pragma once
// Which AI coding tools are on this computer, and whether their hooks and MCP-server entries that
// run the task-lamp tool are in place.
#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kh {

struct AppState;

struct AiCliStatus {
  std::string id;
  std::string name;
  bool installed = false;
  bool hooks_ok = false;
  bool mcp_ok = false;
  std::string hooks_path;
  std::string mcp_path;
  std::string details;
};

struct AiCliReport {
  AiCliStatus claude;
  AiCliStatus codex;
  AiCliStatus antigravity;
  std::string cli_bin_detected;
};

// The agent events hooks are written for, in the order written and examined.
inline constexpr std::array<std::string_view, 6> kHookEvents = {
    "SessionStart", "PreToolUse", "PostToolUse", "PermissionRequest", "Notification", "Stop"};

// The locations of the three tools below a home folder H.
struct AiCliPaths {
  std::filesystem::path claude_dir, claude_json, claude_settings;
  std::filesystem::path codex_dir, codex_hooks, codex_config;
  std::filesystem::path gemini_config, antigravity_plugin, antigravity_config;
};
AiCliPaths ai_cli_paths(const std::filesystem::path& home);

// POSIX-shell quoting of one word; plain words stay as they are.
std::string shell_quote(const std::string& text);

// The hook prefixes the hub writes for these script paths ("node {path}", quoted), each path
// also trimmed and resolved, so that an entry written for any of them is known again.
std::vector<std::string> task_lamp_hook_prefixes(const std::vector<std::string>& script_paths);

// A command text written by the hub, for this tool or the older tandemkit tool: it carries one of
// the package or script marks, or it reads "{prefix} hook {event} --agent {agent} --clock ..." for
// one of `prefixes` (a script of any name), whatever the clock address.
bool is_task_lamp_command(std::string_view command, const std::vector<std::string>& prefixes = {});
// One element of an event's hook array that the hub wrote (flat or with nested hooks).
bool is_task_lamp_hook_entry(const nlohmann::json& entry, const std::vector<std::string>& prefixes = {});
// Every event of the list holds at least one hub entry.
bool hook_file_complete(const std::filesystem::path& file, const std::vector<std::string>& prefixes = {});
std::string ai_cli_details(const std::string& language, std::string_view tool_id, bool hooks_ok, bool mcp_ok);

// Hook entries are recognised by their marks and by the prefixes of `script_path` and of
// `other_scripts` (paths the hub may have written before).
AiCliReport scan_ai_clis(const std::filesystem::path& home, const std::string& script_path, const std::string& language,
                         const std::vector<std::string>& other_scripts = {});
nlohmann::ordered_json ai_cli_report_json(const AiCliReport& report);

// The front-end command: the script path from the settings (else the discovered one).
AiCliReport detect_ai_clis(AppState& state);

}  // namespace kh
