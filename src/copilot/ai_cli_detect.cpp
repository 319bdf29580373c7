/*
 * Examines the home folder for Claude Code, Codex and Antigravity and reports, for each tool,
 * whether it is installed, whether its hooks run the task-lamp tool and whether its MCP entry is
 * present. Files are read only as valid UTF-8 and parsed leniently, so an unreadable, non-UTF-8 or
 * malformed file counts as not configured rather than as an error. Hub-written hook commands are
 * recognised by fixed marks or by "node {script}" prefixes built from the current and earlier
 * script paths. The two booleans of each tool then pick a localized status sentence from that
 * tool's four-row table.
 */
#include "copilot/ai_cli_detect.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>

#include "state/shared_stores.h"
#include "copilot/config_files.h"
#include "core/cli_discovery.h"
#include "core/json_limits.h"
#include "core/language.h"
#include "core/paths.h"
#include "core/settings_file.h"
#include "core/text.h"

namespace kh {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The first test checks the entry itself and the second follows a symlink, so a dangling symlink
// counts as missing; errors land in ec and are never thrown.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec)) && fs::exists(p, ec);
}

// A directory, an unreadable file, or bytes that to_valid_utf8 would alter all give nullopt, so
// callers treat such a file like a missing one.
std::optional<std::string> read_text(const fs::path& p) {
  std::error_code ec;
  if (fs::is_directory(p, ec)) return std::nullopt;
  auto bytes = read_file(p);
  if (!bytes || to_valid_utf8(*bytes) != *bytes) return std::nullopt;
  return std::move(*bytes);
}

// Malformed text comes back as a discarded value, which is turned into nullopt.
std::optional<json> read_json(const fs::path& p) {
  auto text = read_text(p);
  if (!text) return std::nullopt;
  json value = parse_outside_json(*text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// One status sentence in English, simplified Chinese and traditional Chinese.
struct DetailRow {
  std::string_view en, zh_cn, zh_tw;
};

// Rows by (hooks, mcp): both, hooks only, mcp only, neither.
const std::array<DetailRow, 4>& detail_rows(std::string_view tool) {
  static const std::array<DetailRow, 4> claude = {{
      {"Hooks + MCP configured", "Hooks + MCP 已配置", "Hooks + MCP 已設定"},
      {"Hooks configured; missing MCP", "Hooks 已配置，缺少 MCP", "Hooks 已設定，缺少 MCP"},
      {"MCP configured; missing Hooks", "MCP 已配置，缺少 Hooks", "MCP 已設定，缺少 Hooks"},
      {"TaskLamp not yet connected", "尚未接入 TaskLamp", "尚未接入 TaskLamp"},
  }};
  static const std::array<DetailRow, 4> codex = {{
      {"Hooks + MCP configured", "Hooks + MCP 已配置", "Hooks + MCP 已設定"},
      {"Hooks configured; missing config.toml MCP", "Hooks 已配置，缺少 config.toml MCP",
       "Hooks 已設定，缺少 config.toml MCP"},
      {"config.toml MCP configured; missing hooks.json", "config.toml MCP 已配置，缺少 hooks.json",
       "config.toml MCP 已設定，缺少 hooks.json"},
      {"TaskLamp not yet connected", "尚未接入 TaskLamp", "尚未接入 TaskLamp"},
  }};
  static const std::array<DetailRow, 4> antigravity = {{
      {"Plugin + Hooks + MCP enabled", "Plugin + Hooks + MCP 已启用", "Plugin + Hooks + MCP 已啟用"},
      {"Plugin installed; enable it in config.json", "插件已安装，未在 config.json 启用",
       "外掛已安裝，尚未在 config.json 啟用"},
      {"Enabled in config.json; missing plugin files", "config.json 已启用，缺少插件文件",
       "config.json 已啟用，缺少外掛檔案"},
      {"kalvory-task-lamp plugin not installed", "尚未安装 kalvory-task-lamp 插件", "尚未安裝 kalvory-task-lamp 外掛"},
  }};
  // Any id other than "claude" or "codex" gets the Antigravity rows.
  if (tool == "claude") return claude;
  if (tool == "codex") return codex;
  return antigravity;
}

nlohmann::ordered_json status_json(const AiCliStatus& s) {
  return nlohmann::ordered_json{{"id", s.id},           {"name", s.name},           {"installed", s.installed},
                                {"hooks_ok", s.hooks_ok}, {"mcp_ok", s.mcp_ok},     {"hooks_path", s.hooks_path},
                                {"mcp_path", s.mcp_path}, {"details", s.details}};
}

}  // namespace

// Pure path joins below home; nothing on disk is touched. The Antigravity plugin folder and
// config.json both sit under .gemini/config.
AiCliPaths ai_cli_paths(const fs::path& home) {
  AiCliPaths p;
  p.claude_dir = home / ".claude";
  p.claude_json = home / ".claude.json";
  p.claude_settings = p.claude_dir / "settings.json";
  p.codex_dir = home / ".codex";
  p.codex_hooks = p.codex_dir / "hooks.json";
  p.codex_config = p.codex_dir / "config.toml";
  p.gemini_config = home / ".gemini" / "config";
  p.antigravity_plugin = p.gemini_config / "plugins" / "kalvory-task-lamp";
  p.antigravity_config = p.gemini_config / "config.json";
  return p;
}

// A word of only letters, digits and "-./:_" is returned unchanged, e.g. "/usr/lib/x.mjs".
// Anything else, including an empty string, is wrapped in double quotes with the four characters
// still special inside them escaped, e.g. "/My Files/x.mjs" becomes "\"/My Files/x.mjs\"", and ""
// becomes "\"\"".
std::string shell_quote(const std::string& text) {
  bool plain = !text.empty();
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '/' || c == ':' || c == '_';
    plain = plain && ok;
  }
  if (plain) return text;
  // Backslashes go first; escaping them later would double the backslashes just added before
  // quotes, dollars and backticks.
  std::string escaped = replace_all(text, "\\", "\\\\");
  escaped = replace_all(escaped, "\"", "\\\"");
  escaped = replace_all(escaped, "$", "\\$");
  escaped = replace_all(escaped, "`", "\\`");
  return "\"" + escaped + "\"";
}

// Each path gives up to three prefixes: as passed, trimmed, and canonical. Empty paths and
// duplicates are dropped, and first-seen order is kept. E.g. " ./x.mjs " yields the quoted "node
// \" ./x.mjs \"", then "node ./x.mjs", then "node /abs/x.mjs" if the file exists.
std::vector<std::string> task_lamp_hook_prefixes(const std::vector<std::string>& script_paths) {
  std::vector<std::string> prefixes;
  auto add = [&](const std::string& path) {
    if (path.empty()) return;
    std::string prefix = "node " + shell_quote(path);
    if (std::find(prefixes.begin(), prefixes.end(), prefix) == prefixes.end()) prefixes.push_back(std::move(prefix));
  };
  for (const std::string& path : script_paths) {
    add(path);
    const std::string trimmed = trim(path);
    add(trimmed);
    if (trimmed.empty()) continue;
    std::error_code ec;
    // canonical fails when the file does not exist; then no resolved form is added.
    const fs::path resolved = fs::canonical(trimmed, ec);
    if (!ec) add(to_valid_utf8(resolved.string()));
  }
  return prefixes;
}

namespace {

// "{prefix} hook {event} --agent {agent} --clock " at the start of the command.
bool has_hook_shape(std::string_view command, std::string_view prefix) {
  if (!starts_with(command, prefix)) return false;
  std::string_view rest = command.substr(prefix.size());
  if (!starts_with(rest, " hook ")) return false;
  // 6 is the length of " hook ".
  rest.remove_prefix(6);
  // Advances rest past the first listed word that begins it. The separator check that follows
  // rejects longer words such as "Stopped".
  auto take_one_of = [&](auto words) {
    for (std::string_view word : words) {
      if (starts_with(rest, word)) {
        rest.remove_prefix(word.size());
        return true;
      }
    }
    return false;
  };
  if (!take_one_of(kHookEvents) || !starts_with(rest, " --agent ")) return false;
  // 9 is the length of " --agent "; the text after " --clock " is never examined.
  rest.remove_prefix(9);
  const std::array<std::string_view, 3> agents = {"claude", "codex", "antigravity"};
  return take_one_of(agents) && starts_with(rest, " --clock ");
}

// Only a string "command" member counts; a missing or non-string member is not ours.
bool command_member_is_ours(const json& object, const std::vector<std::string>& prefixes) {
  auto command = object.find("command");
  return command != object.end() && command->is_string() &&
         is_task_lamp_command(command->get_ref<const std::string&>(), prefixes);
}

}  // namespace

bool is_task_lamp_command(std::string_view command, const std::vector<std::string>& prefixes) {
  // Plain substring marks found anywhere in the command, including the older tandemkit names;
  // these match whatever the prefixes are.
  for (std::string_view mark : {"@kalvory/tandemkit", "tandemkit.mjs", "@kalvory/task-lamp", "task-lamp.mjs", "task-lamp "}) {
    if (command.find(mark) != std::string_view::npos) return true;
  }
  for (const std::string& prefix : prefixes)
    if (has_hook_shape(command, prefix)) return true;
  return false;
}

// An entry is ours if its own command is ours or if any object in its "hooks" array has one;
// non-object items are skipped.
bool is_task_lamp_hook_entry(const json& entry, const std::vector<std::string>& prefixes) {
  if (!entry.is_object()) return false;
  if (command_member_is_ours(entry, prefixes)) return true;
  auto hooks = entry.find("hooks");
  if (hooks == entry.end() || !hooks->is_array()) return false;
  for (const json& hook : *hooks)
    if (hook.is_object() && command_member_is_ours(hook, prefixes)) return true;
  return false;
}

// Requires a JSON object whose "hooks" object has, for every event in kHookEvents, an array
// holding at least one hub entry. A missing event or a wrong type gives false, while extra events
// are ignored.
bool hook_file_complete(const fs::path& file, const std::vector<std::string>& prefixes) {
  auto doc = read_json(file);
  if (!doc || !doc->is_object()) return false;
  auto hooks = doc->find("hooks");
  if (hooks == doc->end() || !hooks->is_object()) return false;
  for (std::string_view event : kHookEvents) {
    auto list = hooks->find(std::string(event));
    if (list == hooks->end() || !list->is_array()) return false;
    bool found = false;
    for (const json& entry : *list) found = found || is_task_lamp_hook_entry(entry, prefixes);
    if (!found) return false;
  }
  return true;
}

std::string ai_cli_details(const std::string& language, std::string_view tool_id, bool hooks_ok, bool mcp_ok) {
  // Row from (hooks, mcp): e.g. hooks_ok true and mcp_ok false give row 1, "Hooks configured;
  // missing MCP" for claude.
  const std::size_t row = hooks_ok ? (mcp_ok ? 0 : 1) : (mcp_ok ? 2 : 3);
  const DetailRow& texts = detail_rows(tool_id)[row];
  // Any language that does not normalize to zh-TW or zh-CN gets English.
  const std::string lang = normalize_app_language(language);
  if (lang == "zh-TW") return std::string(texts.zh_tw);
  if (lang == "zh-CN") return std::string(texts.zh_cn);
  return std::string(texts.en);
}

AiCliReport scan_ai_clis(const fs::path& home, const std::string& script_path, const std::string& language,
                         const std::vector<std::string>& other_scripts) {
  const AiCliPaths p = ai_cli_paths(home);
  // The current script is appended to the earlier ones, so entries written for any of them are
  // recognised.
  std::vector<std::string> scripts = other_scripts;
  scripts.push_back(script_path);
  const std::vector<std::string> prefixes = task_lamp_hook_prefixes(scripts);
  AiCliReport report;
  // Echoes the script path used, even when it is empty.
  report.cli_bin_detected = script_path;

  AiCliStatus& claude = report.claude;
  claude.id = "claude";
  claude.name = "Claude Code";
  // Installed if either the .claude folder or .claude.json exists. mcp_ok stays false unless
  // mcpServers is an object with the server key.
  claude.installed = path_exists(p.claude_dir) || path_exists(p.claude_json);
  claude.hooks_ok = hook_file_complete(p.claude_settings, prefixes);
  if (auto doc = read_json(p.claude_json); doc && doc->is_object()) {
    auto servers = doc->find("mcpServers");
    claude.mcp_ok = servers != doc->end() && servers->is_object() && servers->contains("kalvory-task-lamp");
  }
  claude.hooks_path = path_text(p.claude_settings);
  claude.mcp_path = path_text(p.claude_json);

  AiCliStatus& codex = report.codex;
  codex.id = "codex";
  codex.name = "OpenAI Codex CLI";
  codex.installed = path_exists(p.codex_dir);
  codex.hooks_ok = hook_file_complete(p.codex_hooks, prefixes);
  // A plain text search for the table header; config.toml is not parsed.
  if (auto text = read_text(p.codex_config))
    codex.mcp_ok = text->find("[mcp_servers.kalvory-task-lamp]") != std::string::npos;
  codex.hooks_path = path_text(p.codex_hooks);
  codex.mcp_path = path_text(p.codex_config);

  AiCliStatus& agy = report.antigravity;
  agy.id = "antigravity";
  agy.name = "Google Antigravity";
  // installed needs .gemini/config. hooks_ok needs both hooks.json and plugin.json in the plugin
  // folder. mcp_ok also needs mcp_config.json there, plus plugins["kalvory-task-lamp"].enabled set
  // to boolean true in config.json.
  agy.installed = path_exists(p.gemini_config);
  agy.hooks_ok = path_exists(p.antigravity_plugin / "hooks.json") && path_exists(p.antigravity_plugin / "plugin.json");
  if (path_exists(p.antigravity_plugin / "mcp_config.json")) {
    if (auto doc = read_json(p.antigravity_config); doc && doc->is_object()) {
      const json* plugins = doc->contains("plugins") ? &(*doc)["plugins"] : nullptr;
      const json* mine = plugins && plugins->is_object() && plugins->contains("kalvory-task-lamp")
                             ? &(*plugins)["kalvory-task-lamp"] : nullptr;
      agy.mcp_ok = mine && mine->is_object() && mine->contains("enabled") && (*mine)["enabled"].is_boolean() &&
                   (*mine)["enabled"].get<bool>();
    }
  }
  agy.hooks_path = path_text(p.antigravity_plugin / "hooks.json");
  agy.mcp_path = path_text(p.antigravity_config);

  // Details are filled last, once every tool's booleans are known.
  for (AiCliStatus* s : {&claude, &codex, &agy}) s->details = ai_cli_details(language, s->id, s->hooks_ok, s->mcp_ok);
  return report;
}

nlohmann::ordered_json ai_cli_report_json(const AiCliReport& report) {
  return nlohmann::ordered_json{{"claude", status_json(report.claude)},
                                {"codex", status_json(report.codex)},
                                {"antigravity", status_json(report.antigravity)},
                                {"cli_bin_detected", report.cli_bin_detected}};
}

// Uses the stored script path if one is set, else the discovered one (empty if none is found). The
// discovered path is also passed as an earlier script, so its entries are still recognised when
// the settings point elsewhere.
AiCliReport detect_ai_clis(AppState& state) {
  const DesktopSettings settings = settings_snapshot(state);
  const std::string discovered = discover_cli_bin_path().value_or("");
  const std::string script = settings.cli_bin_path.empty() ? discovered : settings.cli_bin_path;
  return scan_ai_clis(home_dir(), script, settings.language, {discovered});
}

}  // namespace kh
