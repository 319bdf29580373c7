/*
 * Writes the task-lamp MCP server and hook entries into the config files of the selected AI
 * command-line targets, keeping a backup of every config file that already existed.
 * apply_ai_cli_setup chooses the script (a trusted given path, else a discovered one), builds a
 * node or pinned npx launch from it, and remembers the script before any hook names it. For each
 * target it then merges hook JSON, MCP JSON, a marked TOML block or a plugin folder. Earlier
 * entries are recognized by their server names and by prefixes built from every known script, and
 * they are removed before the new ones are added, so a rerun replaces them. configure_ai_clis
 * saves the URL, path and npx choice to the settings only after the setup succeeds.
 */
#include "copilot/ai_cli_configure.h"

#include <fmt/format.h>

#include <algorithm>

#include "state/app_state.h"
#include "copilot/config_files.h"
#include "core/cli_discovery.h"
#include "core/json_limits.h"
#include "core/language.h"
#include "core/paths.h"
#include "core/settings_file.h"
#include "core/text.h"
#include "link/clock_http.h"
#include "core/json_record.h"

namespace kh {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The clock URL and transport "auto" reach the server through its environment. with_type adds
// "type": "stdio"; merge_claude_mcp passes true and the plugin's mcp_config passes false.
json mcp_server_entry(const TaskLampLaunch& launch, const std::string& clock_url, bool with_type) {
  json entry = {{"command", launch.program},
                {"args", launch.args},
                {"env", {{"KALVORY_CLOCK_URL", clock_url}, {"KALVORY_TRANSPORT", "auto"}}}};
  if (with_type) entry["type"] = "stdio";
  return entry;
}

// Holds references into a result's vectors, so it must not outlive that result.
struct Outcome {
  std::vector<std::string>& backups;
  std::vector<std::string>& updated;
  void backup(const std::optional<std::string>& path) {
    if (path) backups.push_back(*path);
  }
};

// Reads a JSON file, backs it up when it existed and makes its top level an object.
Result<std::pair<json, std::optional<std::string>>> open_for_merge(const fs::path& file) {
  // A backup is made only when the file had bytes, so a missing file gets none. A top level that
  // is not an object, such as an array or null, is replaced by an empty object. Its old content
  // then survives only in the backup.
  auto doc = read_config_json(file);
  if (!doc) return fail(doc.error());
  std::optional<std::string> backup;
  if (doc->bytes) {
    auto made = backup_config_bytes(file, *doc->bytes);
    if (!made) return fail(made.error());
    backup = *made;
  }
  if (!doc->value.is_object()) doc->value = json::object();
  return std::make_pair(std::move(doc->value), backup);
}

// Only the two old server names and the task-lamp entry are touched; other servers keep their
// values. The result is the backup path, or nullopt when the file was new.
Result<std::optional<std::string>> merge_claude_mcp(const fs::path& file, const TaskLampLaunch& launch,
                                                    const std::string& clock_url) {
  auto opened = open_for_merge(file);
  if (!opened) return fail(opened.error());
  json& doc = opened->first;
  if (!doc.contains("mcpServers") || !doc["mcpServers"].is_object()) doc["mcpServers"] = json::object();
  json& servers = doc["mcpServers"];
  servers.erase("kalvory-tandemkit");
  servers.erase("tandemkit");
  servers["kalvory-task-lamp"] = mcp_server_entry(launch, clock_url, true);
  if (auto written = write_config_json(file, doc); !written) return fail(written.error());
  return opened->second;
}

// A missing file is merged as empty text and gets no backup.
Result<std::optional<std::string>> merge_codex_config(const fs::path& file, const TaskLampLaunch& launch,
                                                      const std::string& clock_url) {
  auto text = read_config_text(file);
  if (!text) return fail(text.error());
  std::optional<std::string> backup;
  if (*text) {
    auto made = backup_config_bytes(file, **text);
    if (!made) return fail(made.error());
    backup = *made;
  }
  const std::string merged = merge_codex_toml(text->value_or(""), launch.program, launch.args, clock_url);
  if (auto written = write_config_text(file, merged); !written) return fail(written.error());
  return backup;
}

json antigravity_hook(const TaskLampLaunch& launch, std::string_view event, const std::string& clock_url, int timeout) {
  return {{"command", task_lamp_hook_command(launch.hook_prefix, event, "antigravity", clock_url)},
          {"timeout", timeout},
          {"type", "command"}};
}

const char* kSkillText =
    "---\n"
    "name: task-lamp\n"
    "description: Control the Kalvory desk clock over LAN HTTP or USB serial through its eight MCP tools "
    "(display, notify, confirm, pomodoro, status, chaching, speak and listen) and its optional physical "
    "approval button.\n"
    "---\n"
    "\n"
    "# Kalvory RZ-40 Desk Clock Antigravity Skill\n"
    "\n"
    "Use the `kalvory-task-lamp` MCP tools (`task_lamp_display`, `task_lamp_notify`, `task_lamp_confirm`, "
    "`task_lamp_pomodoro`, `task_lamp_status`, `task_lamp_chaching`, `task_lamp_speak`, `task_lamp_listen`) to keep "
    "the user's desk clock updated with what you are doing, speak short summaries through the clock's speaker, and "
    "read \"~/.kalvory/voice_inbox.json\" for desk voice commands the user has confirmed.\n";

// Only the plugin config gets a backup. The four plugin files are replaced outright, and paths
// lists them in write order, followed by the config.
struct PluginWrite {
  std::optional<std::string> backup;
  std::vector<std::string> paths;
};

Result<PluginWrite> install_antigravity_plugin(const fs::path& home, const std::string& clock_url,
                                               const TaskLampLaunch& launch) {
  const AiCliPaths p = ai_cli_paths(home);
  const fs::path plugin = p.antigravity_plugin;
  std::error_code ec;
  // Creating the skills folder also creates the plugin folder that the other three files go into.
  fs::create_directories(plugin / "skills" / "task-lamp", ec);
  if (ec) return fail("Failed to create Antigravity plugin dir: " + ec.message());

  const json manifest = {
      {"author", {{"name", "Kalvory"}, {"url", "https://kalvory.com"}}},
      {"description",
       "Kalvory RZ-40 as your physical desk co-pilot: a six-slot agent display, MCP tools over USB-C and Wi-Fi, "
       "pomodoro, cash-register alerts, a voice inbox and an optional physical confirmation button."},
      {"homepage", "https://kalvory.com"},
      {"name", "kalvory-task-lamp"},
      {"repository", "https://kalvory.com/source/task-lamp"}};
  const json mcp = {{"mcpServers", {{"kalvory-task-lamp", mcp_server_entry(launch, clock_url, false)}}}};
  // The PreToolUse gate applies only to run_command, has timeout 20 and is written disabled. The
  // other group is enabled, with timeout 5 on each of its hooks.
  const json hooks = {
      {"kalvory-critical-gate",
       {{"PreToolUse",
         json::array({{{"hooks", json::array({antigravity_hook(launch, "PreToolUse", clock_url, 20)})},
                       {"matcher", "run_command"}}})},
        {"enabled", false}}},
      {"kalvory-task-lamp",
       {{"PostToolUse",
         json::array({{{"hooks", json::array({antigravity_hook(launch, "PostToolUse", clock_url, 5)})},
                       {"matcher", "*"}}})},
        {"SessionStart", json::array({antigravity_hook(launch, "SessionStart", clock_url, 5)})},
        {"Stop", json::array({antigravity_hook(launch, "Stop", clock_url, 5)})},
        {"enabled", true}}}};

  PluginWrite out;
  const std::pair<const char*, fs::path> files[] = {
      {"plugin.json", plugin / "plugin.json"},
      {"mcp_config.json", plugin / "mcp_config.json"},
      {"hooks.json", plugin / "hooks.json"},
      {"SKILL.md", plugin / "skills" / "task-lamp" / "SKILL.md"},
  };
  const std::string contents[] = {json_record::dump_pretty(manifest) + "\n", json_record::dump_pretty(mcp) + "\n", json_record::dump_pretty(hooks) + "\n", kSkillText};
  // Files are written in order, and a failure stops here with the earlier ones already replaced.
  for (std::size_t i = 0; i < 4; ++i) {
    if (auto written = replace_config_file(files[i].second, contents[i]); !written)
      return fail(fmt::format("Failed to write {}: {}", files[i].first, written.error()));
    out.paths.push_back(path_text(files[i].second));
  }

  auto opened = open_for_merge(p.antigravity_config);
  if (!opened) return fail(opened.error());
  json& config = opened->first;
  if (!config.contains("plugins") || !config["plugins"].is_object()) config["plugins"] = json::object();
  // The plugin entry under its old name is removed, so only the task-lamp entry stays enabled.
  config["plugins"].erase("kalvory-tandemkit");
  config["plugins"]["kalvory-task-lamp"] = json{{"enabled", true}};
  if (auto written = write_config_json(p.antigravity_config, config); !written) return fail(written.error());
  out.backup = opened->second;
  out.paths.push_back(path_text(p.antigravity_config));
  return out;
}

// The match is case-insensitive and exact: "Claude" selects "claude", but "claude-code" does not.
bool selects(const std::vector<std::string>& targets, std::initializer_list<std::string_view> words) {
  for (const std::string& target : targets) {
    const std::string lower = ascii_lower(target);
    for (std::string_view word : words)
      if (lower == word) return true;
  }
  return false;
}

// Every script path this hub has written into hooks, kept in the data folder: a hook holds the
// resolved path while the settings keep the given one, so once a link is repointed only this list
// still knows the old entries as ours.
constexpr std::size_t kWrittenScriptsLimit = 32;
constexpr std::uintmax_t kWrittenScriptsFileLimit = 64 * 1024;

fs::path written_scripts_file() { return app_data_dir() / "task_lamp_scripts.json"; }

// The remembered paths; a missing, oversized or unreadable file remembers nothing.
std::vector<std::string> written_scripts() {
  std::error_code ec;
  const fs::path file = written_scripts_file();
  const auto size = fs::file_size(file, ec);
  if (ec || size > kWrittenScriptsFileLimit) return {};
  auto bytes = read_file(file);
  if (!bytes) return {};
  const json list = parse_outside_json_or_discarded(*bytes);
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const json& entry : list)
    if (entry.is_string() && !entry.get<std::string>().empty()) out.push_back(entry.get<std::string>());
  return out;
}

// Adds `script` to the remembered paths (the oldest go past the limit), before any hook names it.
Status remember_written_script(std::vector<std::string> known, const std::string& script) {
  if (std::find(known.begin(), known.end(), script) != known.end()) return {};
  known.push_back(script);
  if (known.size() > kWrittenScriptsLimit)
    known.erase(known.begin(), known.end() - static_cast<std::ptrdiff_t>(kWrittenScriptsLimit));
  if (auto made = create_dir_all(app_data_dir()); !made) return made;
  return write_file_atomic(written_scripts_file(), json_record::dump_pretty(json(known)) + "\n", true);
}

// The language is normalized first, and any language other than the two Chinese variants gets the
// English text.
std::string configure_message(const std::string& language) {
  const std::string lang = normalize_app_language(language);
  if (lang == "zh-TW") return "已備份原設定並完成 Claude Code / Codex / Antigravity 安全合併";
  if (lang == "zh-CN") return "已备份原配置并完成 Claude Code / Codex / Antigravity 安全合并";
  return "Existing configs backed up and safely merged for Claude Code / Codex / Antigravity";
}

}  // namespace

std::string pinned_task_lamp_package() { return std::string(kTaskLampPackage) + "@" + kTaskLampVersion; }

// The node form is used only when there is a script and npx is off; otherwise npx runs the pinned
// package even if a script exists. The third value is the command prefix that hooks start with,
// and in the node form the script path is shell-quoted inside it.
TaskLampLaunch task_lamp_launch(const std::optional<std::string>& script_path, bool use_npx,
                                const std::string& clock_url) {
  if (script_path && !use_npx)
    return {"node", {*script_path, "mcp", "--clock", clock_url}, "node " + shell_quote(*script_path)};
  return {"npx", {"--yes", pinned_task_lamp_package(), "mcp", "--clock", clock_url},
          "npx --yes " + pinned_task_lamp_package()};
}

// For example, prefix "node X", event "Stop" and agent "codex" give "node X hook Stop --agent
// codex --clock" followed by the URL as shell_quote renders it.
std::string task_lamp_hook_command(const std::string& hook_prefix, std::string_view event, std::string_view agent,
                                   const std::string& clock_url) {
  return fmt::format("{} hook {} --agent {} --clock {}", hook_prefix, event, agent, shell_quote(clock_url));
}

// Merging works line by line. Lines between the BEGIN and END markers, the markers included, are
// dropped. So is every table, comments inside it included, whose header with its quotes removed
// names either server or one of their subtables, up to the next header. Other lines are kept,
// trailing blank lines are trimmed, and one fresh block is added after a blank line. The output
// therefore always ends with exactly one block.
std::string merge_codex_toml(const std::string& existing, const std::string& program,
                             const std::vector<std::string>& args, const std::string& clock_url) {
  std::vector<std::string> kept;
  bool inside_block = false;
  bool skipping = false;
  auto is_server_table = [](const std::string& name) {
    for (std::string_view server : {"mcp_servers.kalvory-task-lamp", "mcp_servers.kalvory-tandemkit"}) {
      if (name == server || starts_with(name, std::string(server) + ".")) return true;
    }
    return false;
  };
  std::size_t start = 0;
  while (start <= existing.size()) {
    std::size_t end = existing.find('\n', start);
    const bool last = end == std::string::npos;
    std::string line = existing.substr(start, last ? std::string::npos : end - start);
    if (!last && !line.empty() && line.back() == '\r') line.pop_back();
    // A text that ends in "\n" leaves an empty final piece, which is ignored rather than kept as
    // an extra blank line.
    start = last ? existing.size() + 1 : end + 1;
    if (last && line.empty()) break;

    const std::string t = trim(line);
    if (t == "# END KALVORY-TASK-LAMP") {
      inside_block = false;
      continue;
    }
    if (inside_block) continue;
    if (t == "# BEGIN KALVORY-TASK-LAMP") {
      inside_block = true;
      continue;
    }
    const std::size_t open = t.find('[');
    // A header needs '[' as the first character of the trimmed line and a ']' after it. For
    // example, [mcp_servers."kalvory-task-lamp"] unquotes to a server name and starts skipping.
    const std::size_t close = open == 0 ? t.find(']', 1) : std::string::npos;
    if (open == 0 && close != std::string::npos) {
      std::string name = trim(t.substr(1, close - 1));
      std::string unquoted;
      for (char c : name)
        if (c != '"' && c != '\'') unquoted += c;
      skipping = is_server_table(unquoted);
      if (!skipping) kept.push_back(line);
      continue;
    }
    if (!skipping) kept.push_back(line);
  }
  while (!kept.empty() && trim(kept.back()).empty()) kept.pop_back();

  std::vector<std::string> quoted_args;
  // The program, the arguments and the URL are each written as a JSON-quoted string.
  for (const std::string& a : args) quoted_args.push_back(json_record::dump_compact(json(a)));
  std::string block = "# BEGIN KALVORY-TASK-LAMP\n[mcp_servers.kalvory-task-lamp]\n";
  block += "command = " + json_record::dump_compact(json(program)) + "\n";
  block += "args = [" + fmt::format("{}", fmt::join(quoted_args, ", ")) + "]\n";
  block += "env = { KALVORY_CLOCK_URL = " + json_record::dump_compact(json(clock_url)) + ", KALVORY_TRANSPORT = " + json_record::dump_compact(json("auto")) +
           " }\n";
  block += "# END KALVORY-TASK-LAMP\n";
  if (kept.empty()) return block;
  return fmt::format("{}", fmt::join(kept, "\n")) + "\n\n" + block;
}

// The function rewrites only the events in kHookEvents. For each one it keeps the entries not
// recognized as task-lamp by the known prefixes and appends one new entry with matcher "*". A
// non-array value for an event is replaced, and events outside the list stay as they were.
Result<std::optional<std::string>> merge_hook_file(const fs::path& file, const std::string& hook_prefix,
                                                   std::string_view agent, const std::string& clock_url,
                                                   const std::vector<std::string>& known_prefixes) {
  auto opened = open_for_merge(file);
  if (!opened) return fail(opened.error());
  json& doc = opened->first;
  if (!doc.contains("hooks") || !doc["hooks"].is_object()) doc["hooks"] = json::object();
  json& hooks = doc["hooks"];
  for (std::string_view event : kHookEvents) {
    const std::string key(event);
    json list = json::array();
    if (hooks.contains(key) && hooks[key].is_array()) {
      for (const json& entry : hooks[key])
        if (!is_task_lamp_hook_entry(entry, known_prefixes)) list.push_back(entry);
    }
    list.push_back({{"matcher", "*"},
                    {"hooks", json::array({{{"type", "command"},
                                            {"command", task_lamp_hook_command(hook_prefix, event, agent, clock_url)}}})}});
    hooks[key] = std::move(list);
  }
  if (auto written = write_config_json(file, doc); !written) return fail(written.error());
  return opened->second;
}

// The ordered JSON keeps the keys in this order. ok is always true here, since failures never
// reach this function.
nlohmann::ordered_json ai_cli_configure_json(const AiCliConfigureResult& result) {
  return nlohmann::ordered_json{{"ok", true},
                                {"backups", result.backups},
                                {"updated_files", result.updated_files},
                                {"report", ai_cli_report_json(result.report)},
                                {"message", result.message}};
}

Result<AiCliConfigureResult> apply_ai_cli_setup(const AiCliSetupRequest& request) {
  const std::string url = normalize_clock_url(request.clock_url);
  std::optional<std::string> script;
  const std::string given = trim(request.cli_bin_path);
  // A script that others could replace would run inside every hook: treat it as absent. The
  // resolved path is written, so that a link on the way cannot be swapped later.
  if (!given.empty()) {
    if (auto trusted = trusted_script_path(given)) script = path_text(*trusted);
  }
  // Discovery always runs. Its result is the fallback script, and it is also one of the known
  // scripts used to recognize earlier entries.
  const std::optional<std::string> discovered = discover_cli_bin_path();
  if (!script) script = discovered;
  const TaskLampLaunch launch = task_lamp_launch(script, request.use_npx, url);
  // Entries of earlier runs are this program's whatever script they started, the link's old
  // targets included.
  const std::vector<std::string> remembered = written_scripts();
  // The script is remembered only when the node form will run it. A failure here aborts before any
  // config file is touched.
  if (script && !request.use_npx) {
    if (auto kept = remember_written_script(remembered, *script); !kept)
      return fail("Failed to remember the task-lamp script: " + kept.error());
  }
  std::vector<std::string> known_scripts = {request.cli_bin_path, request.previous_cli_bin_path, script.value_or(""),
                                            discovered.value_or("")};
  known_scripts.insert(known_scripts.end(), remembered.begin(), remembered.end());
  const std::vector<std::string> known_prefixes = task_lamp_hook_prefixes(known_scripts);

  AiCliConfigureResult result;
  Outcome outcome{result.backups, result.updated_files};
  const AiCliPaths p = ai_cli_paths(request.home);
  // Each successful merge adds its backup, if any, and its file to the result.
  auto step = [&](const Result<std::optional<std::string>>& done, const fs::path& file) -> Status {
    if (!done) return fail(done.error());
    outcome.backup(*done);
    result.updated_files.push_back(path_text(file));
    return {};
  };
  // Targets run in a fixed order. A failure returns at once, with the earlier targets already
  // written and the backups gathered so far not returned.
  if (selects(request.targets, {"claude"})) {
    if (auto s = step(merge_hook_file(p.claude_settings, launch.hook_prefix, "claude", url, known_prefixes), p.claude_settings); !s)
      return fail(s.error());
    if (auto s = step(merge_claude_mcp(p.claude_json, launch, url), p.claude_json); !s) return fail(s.error());
  }
  if (selects(request.targets, {"codex"})) {
    if (auto s = step(merge_hook_file(p.codex_hooks, launch.hook_prefix, "codex", url, known_prefixes), p.codex_hooks); !s)
      return fail(s.error());
    if (auto s = step(merge_codex_config(p.codex_config, launch, url), p.codex_config); !s) return fail(s.error());
  }
  if (selects(request.targets, {"antigravity", "agy"})) {
    auto plugin = install_antigravity_plugin(request.home, url, launch);
    if (!plugin) return fail(plugin.error());
    outcome.backup(plugin->backup);
    for (auto& path : plugin->paths) result.updated_files.push_back(std::move(path));
  }
  // The report is scanned after all writes, so it reflects the merged files.
  result.report = scan_ai_clis(request.home, script.value_or(""), request.language, known_scripts);
  result.message = configure_message(request.language);
  return result;
}

// The previous path in the settings is passed along so that hooks written for it are still
// recognized. The given path is stored as it was given, not in its resolved form.
Result<AiCliConfigureResult> configure_ai_clis(AppState& state, const std::vector<std::string>& targets,
                                               const std::string& clock_url, const std::string& cli_bin_path,
                                               bool use_npx) {
  const DesktopSettings settings = settings_snapshot(state);
  auto result = apply_ai_cli_setup(
      {home_dir(), clock_url, targets, cli_bin_path, use_npx, settings.language, settings.cli_bin_path});
  if (!result) return result;
  state.settings.write([&](DesktopSettings& s) {
    s.clock_url = clock_url;
    s.cli_bin_path = cli_bin_path;
    s.use_npx = use_npx;
    (void)write_settings_file(s);
  });
  return result;
}

}  // namespace kh
