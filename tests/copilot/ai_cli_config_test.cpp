/*
 * Tests how the hub writes and detects its integration for three AI command-line tools, the
 * "claude", "codex" and "antigravity" (also "AGY") targets, inside a temporary home. configure
 * merges hook groups and MCP entries into existing JSON and TOML files, makes backups, and stores
 * the typed settings. The tests check repeat runs, file modes, symlinks and hard links, the rules
 * for trusting a script path, and the text helpers: shell quoting, command recognition and the
 * Codex TOML merge. They also read the detection report and its localised details.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "state/app_state.h"
#include "copilot/ai_cli_configure.h"
#include "copilot/ai_cli_detect.h"
#include "core/cli_discovery.h"
#include "core/settings_file.h"
#include "support/temp_home.h"

namespace kh {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The launch prefix used whenever no trusted script is chosen, pinned to the package version the
// build carries.
const std::string kNpx = "npx --yes @kalvory/task-lamp@" + std::string(kTaskLampVersion);

std::string hook_line(const std::string& prefix, const std::string& event, const std::string& agent,
                      const std::string& url = "http://127.0.0.1:8080") {
  return prefix + " hook " + event + " --agent " + agent + " --clock " + url;
}

// Keeps only the nine permission bits, and fails the test if stat fails.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

class AiCliConfig : public ::testing::Test {
 protected:
  // Discovery must find nothing, so cli_bin_detected stays empty unless a test passes a script.
  // The odd clock_url shows whether a failed run left the stored settings untouched.
  void SetUp() override {
    // The tests choose the script themselves; nothing may lie where discovery looks.
    ASSERT_FALSE(discover_cli_bin_path());
    state = std::make_shared<AppState>();
    DesktopSettings settings = default_desktop_settings();
    settings.language = "en";
    settings.clock_url = "http://127.0.0.1:1";
    state->settings.set(settings);
  }

  // The default URL is written as a user might type it, so the tests can see the stored value
  // differ from the normalised one written to files.
  Result<AiCliConfigureResult> configure(std::vector<std::string> targets, const std::string& url = "127.0.0.1:8080/",
                                         const std::string& script = "", bool npx = false) {
    return configure_ai_clis(*state, targets, url, script, npx);
  }

  json read_json(const fs::path& relative) const { return json::parse(home.read(relative)); }

  // Two-space indent, members in ascending byte order, one final line feed.
  void expect_canonical(const fs::path& relative) const {
    // Parsing and dumping again sorts members and re-indents them, so equality shows the file was
    // already written in canonical form.
    const std::string text = home.read(relative);
    EXPECT_EQ(text, json::parse(text).dump(2) + "\n") << relative;
  }

  test::TempHome home;
  std::shared_ptr<AppState> state;
};

// A user file mixing several things: their own guard hook, old hub groups under two launch styles,
// a Stop event whose value is an object rather than an array, and a group with no matcher.
const char* kUserSettings = R"J({
  "permissions": {"deny": [], "allow": ["Bash(ls)"]},
  "hooks": {
    "PreToolUse": [
      {"matcher": "Bash", "hooks": [{"type": "command", "command": "my-guard.sh"}]},
      {"matcher": "*", "hooks": [{"type": "command", "command": "node /old/task-lamp.mjs hook PreToolUse --agent claude"}]}
    ],
    "Stop": {"matcher": "*"},
    "Notification": [{"matcher": "*", "hooks": [{"type": "command", "command": "npx @kalvory/tandemkit hook"}]}],
    "UserPromptSubmit": [{"hooks": [{"type": "command", "command": "echo hi"}]}]
  },
  "model": "opus"
})J";

// Unsorted keys and two older hub server names that the merge must remove, next to a user server
// it must keep.
const char* kClaudeJson = R"({"zeta": 1, "mcpServers": {"github": {"command": "gh", "args": []},
  "tandemkit": {"command": "x"}, "kalvory-tandemkit": {"command": "y"}}, "projects": {"b": 1, "a": 2}})";

TEST_F(AiCliConfig, MergesIntoRealLookingConfigurationsOfAllThreeTools) {
  home.write(".claude/settings.json", kUserSettings);
  home.write(".claude.json", kClaudeJson);
  home.write(".codex/hooks.json", R"({"hooks": "none", "version": 2})");
  // CRLF line ends, an old hub table under a quoted name with its env sub-table (both must go), a
  // longer hyphenated name that must stay, and trailing blank lines.
  home.write(".codex/config.toml",
             "model = \"o3\"\r\n\r\n[mcp_servers.other]\r\ncommand = \"x\"\r\n\r\n"
             "[\"mcp_servers.kalvory-task-lamp\"]\r\ncommand = \"old\"\r\n[mcp_servers.kalvory-task-lamp.env]\r\n"
             "A = \"1\"\r\n[mcp_servers.kalvory-task-lamp-extra]\r\nkeep = true\r\n\r\n\r\n");
  home.write(".gemini/config/config.json", R"({"theme": "dark", "plugins": {"kalvory-tandemkit": {"enabled": true},
    "kalvory-task-lamp": {"enabled": false, "note": "mine"}}})");

  // Targets come in any order and case, yet updated_files below follows the fixed claude, codex,
  // antigravity order.
  auto result = configure({"codex", "AGY", "claude"});
  ASSERT_TRUE(result) << result.error();
  const fs::path h = home.path();
  const std::string plugin = (h / ".gemini/config/plugins/kalvory-task-lamp").string();
  EXPECT_EQ(result->updated_files,
            (std::vector<std::string>{(h / ".claude/settings.json").string(), (h / ".claude.json").string(),
                                      (h / ".codex/hooks.json").string(), (h / ".codex/config.toml").string(),
                                      plugin + "/plugin.json", plugin + "/mcp_config.json", plugin + "/hooks.json",
                                      plugin + "/skills/task-lamp/SKILL.md",
                                      (h / ".gemini/config/config.json").string()}));
  // Only files that existed before the run get a backup; the new plugin files have none.
  EXPECT_EQ(result->backups,
            (std::vector<std::string>{(h / ".claude/settings.json.bak-kalvory").string(),
                                      (h / ".claude.json.bak-kalvory").string(),
                                      (h / ".codex/hooks.json.bak-kalvory").string(),
                                      (h / ".codex/config.toml.bak-kalvory").string(),
                                      (h / ".gemini/config/config.json.bak-kalvory").string()}));
  EXPECT_EQ(home.read(".claude.json.bak-kalvory"), kClaudeJson);

  // Claude Code hooks: the user's groups stay first, old hub groups go, one pinned group per event.
  const json settings = read_json(".claude/settings.json");
  // For every hook event the hub's group is last, and it is the only one is_task_lamp_hook_entry
  // recognises, so the old hub groups were removed rather than kept alongside.
  for (std::string_view event : kHookEvents) {
    SCOPED_TRACE(std::string(event));
    const json& list = settings["hooks"][std::string(event)];
    ASSERT_TRUE(list.is_array());
    const json expected = {{"matcher", "*"},
                           {"hooks", json::array({{{"type", "command"},
                                                   {"command", hook_line(kNpx, std::string(event), "claude")}}})}};
    EXPECT_EQ(list.back(), expected);
    int system_groups = 0;
    for (const json& entry : list) system_groups += is_task_lamp_hook_entry(entry) ? 1 : 0;
    EXPECT_EQ(system_groups, 1);
  }
  // The user's guard plus the new group; the old node-launched hub group is gone.
  EXPECT_EQ(settings["hooks"]["PreToolUse"].size(), 2u);
  EXPECT_EQ(settings["hooks"]["PreToolUse"][0]["hooks"][0]["command"], "my-guard.sh");
  // Stop was an object and Notification held only an old hub group, so each now holds the single
  // new group.
  EXPECT_EQ(settings["hooks"]["Stop"].size(), 1u);
  EXPECT_EQ(settings["hooks"]["Notification"].size(), 1u);
  EXPECT_EQ(settings["hooks"]["UserPromptSubmit"][0]["hooks"][0]["command"], "echo hi");
  EXPECT_EQ(settings["model"], "opus");
  expect_canonical(".claude/settings.json");

  const json claude = read_json(".claude.json");
  EXPECT_EQ(claude["mcpServers"]["github"], json::parse(R"({"command": "gh", "args": []})"));
  EXPECT_FALSE(claude["mcpServers"].contains("tandemkit"));
  EXPECT_FALSE(claude["mcpServers"].contains("kalvory-tandemkit"));
  EXPECT_EQ(claude["mcpServers"]["kalvory-task-lamp"],
            json::parse(R"({"type": "stdio", "command": "npx",
              "args": ["--yes", "@kalvory/task-lamp@)" + std::string(kTaskLampVersion) + R"(", "mcp", "--clock", "http://127.0.0.1:8080"],
              "env": {"KALVORY_CLOCK_URL": "http://127.0.0.1:8080", "KALVORY_TRANSPORT": "auto"}})"));
  // Unrelated members survive, with only their key order changed by the canonical dump.
  EXPECT_EQ(claude["projects"], json::parse(R"({"a": 2, "b": 1})"));
  expect_canonical(".claude.json");

  // Codex: a `hooks` that is a string becomes the six events alone.
  const json codex_hooks = read_json(".codex/hooks.json");
  EXPECT_EQ(codex_hooks["hooks"].size(), 6u);
  EXPECT_EQ(codex_hooks["version"], 2);
  EXPECT_EQ(codex_hooks["hooks"]["Stop"][0]["hooks"][0]["command"], hook_line(kNpx, "Stop", "codex"));
  // Line ends become LF. The quoted old table and its env sub-table are dropped, the -extra table
  // is kept, trailing blanks are collapsed, and the block is appended after one blank line.
  EXPECT_EQ(home.read(".codex/config.toml"),
            "model = \"o3\"\n\n[mcp_servers.other]\ncommand = \"x\"\n\n[mcp_servers.kalvory-task-lamp-extra]\n"
            "keep = true\n\n"
            "# BEGIN KALVORY-TASK-LAMP\n[mcp_servers.kalvory-task-lamp]\ncommand = \"npx\"\n"
            "args = [\"--yes\", \"@kalvory/task-lamp@" + std::string(kTaskLampVersion) +
                "\", \"mcp\", \"--clock\", \"http://127.0.0.1:8080\"]\n"
                "env = { KALVORY_CLOCK_URL = \"http://127.0.0.1:8080\", KALVORY_TRANSPORT = \"auto\" }\n"
                "# END KALVORY-TASK-LAMP\n");

  // Antigravity: the plugin folder and the enabled flag, replacing the user's member of ours.
  const json config = read_json(".gemini/config/config.json");
  // The plugins member becomes exactly the hub's enabled entry: the user's extra "note" and the
  // older plugin name are not kept.
  EXPECT_EQ(config["plugins"], json::parse(R"({"kalvory-task-lamp": {"enabled": true}})"));
  EXPECT_EQ(config["theme"], "dark");
  const json agy_hooks = read_json(".gemini/config/plugins/kalvory-task-lamp/hooks.json");
  // The gate group is written disabled, with a 20 s timeout and a run_command matcher; the session
  // group uses 5 s.
  EXPECT_EQ(agy_hooks["kalvory-critical-gate"]["enabled"], false);
  EXPECT_EQ(agy_hooks["kalvory-critical-gate"]["PreToolUse"][0]["matcher"], "run_command");
  EXPECT_EQ(agy_hooks["kalvory-critical-gate"]["PreToolUse"][0]["hooks"][0],
            json({{"command", hook_line(kNpx, "PreToolUse", "antigravity")}, {"timeout", 20}, {"type", "command"}}));
  EXPECT_EQ(agy_hooks["kalvory-task-lamp"]["SessionStart"][0],
            json({{"command", hook_line(kNpx, "SessionStart", "antigravity")}, {"timeout", 5}, {"type", "command"}}));
  EXPECT_EQ(agy_hooks["kalvory-task-lamp"]["PostToolUse"][0]["matcher"], "*");
  EXPECT_EQ(agy_hooks["kalvory-task-lamp"]["enabled"], true);
  // The plugin's MCP entry leaves out "type", unlike the one written to .claude.json.
  EXPECT_FALSE(read_json(".gemini/config/plugins/kalvory-task-lamp/mcp_config.json")["mcpServers"]["kalvory-task-lamp"]
                   .contains("type"));
  const std::string skill = home.read(".gemini/config/plugins/kalvory-task-lamp/skills/task-lamp/SKILL.md");
  EXPECT_EQ(skill.rfind("---\nname: task-lamp\ndescription: ", 0), 0u);
  EXPECT_NE(skill.find("Antigravity Skill\n"), std::string::npos);
  EXPECT_NE(skill.find("~/.kalvory/voice_inbox.json"), std::string::npos);
  expect_canonical(".gemini/config/plugins/kalvory-task-lamp/plugin.json");

  for (const AiCliStatus* s : {&result->report.claude, &result->report.codex, &result->report.antigravity}) {
    EXPECT_TRUE(s->installed && s->hooks_ok && s->mcp_ok) << s->id;
  }
  EXPECT_EQ(result->report.antigravity.details, "Plugin + Hooks + MCP enabled");
  // No script was given and discovery found none, so nothing is reported.
  EXPECT_EQ(result->report.cli_bin_detected, "");
  EXPECT_EQ(result->message, "Existing configs backed up and safely merged for Claude Code / Codex / Antigravity");

  // The settings keep what was typed.
  const DesktopSettings stored = settings_snapshot(*state);
  // The settings store the URL exactly as typed; only the written files use the normalised form.
  EXPECT_EQ(stored.clock_url, "127.0.0.1:8080/");
  EXPECT_EQ(stored.cli_bin_path, "");
  EXPECT_FALSE(stored.use_npx);
  EXPECT_TRUE(fs::exists(home.data_dir() / "desktop_config.json"));
}

// A rerun must give byte-identical files. Its backup therefore equals the first run's output, and
// the TOML still holds one marked block.
TEST_F(AiCliConfig, SecondRunLeavesOneSystemGroupPerEventAndOneBlock) {
  home.write(".claude/settings.json", kUserSettings);
  home.write(".codex/config.toml", "model = \"o3\"\n");
  ASSERT_TRUE(configure({"claude", "codex"}));
  const std::string first_settings = home.read(".claude/settings.json");
  const std::string first_toml = home.read(".codex/config.toml");
  ASSERT_TRUE(configure({"claude", "codex"}));
  EXPECT_EQ(home.read(".claude/settings.json"), first_settings);
  EXPECT_EQ(home.read(".claude/settings.json.bak-kalvory"), first_settings);
  EXPECT_EQ(home.read(".codex/config.toml"), first_toml);
  EXPECT_EQ(home.read(".codex/config.toml.bak-kalvory"), first_toml);
  std::size_t blocks = 0;
  for (std::size_t at = first_toml.find("# BEGIN"); at != std::string::npos; at = first_toml.find("# BEGIN", at + 1))
    ++blocks;
  EXPECT_EQ(blocks, 1u);
}

TEST_F(AiCliConfig, InvalidClaudeJsonStopsAfterSettingsJsonAndTouchesNothingElse) {
  home.write(".claude/settings.json", "{}");
  home.write(".claude.json", "{\"mcpServers\": ");
  home.write(".codex/config.toml", "x = 1\n");
  auto result = configure({"claude", "codex", "antigravity"}, "http://changed");
  ASSERT_FALSE(result);
  const std::string path = (home.path() / ".claude.json").string();
  EXPECT_EQ(result.error().rfind("Invalid JSON in " + path + ": ", 0), 0u) << result.error();
  EXPECT_TRUE(fs::exists(home.path() / ".claude/settings.json.bak-kalvory"));
  EXPECT_TRUE(read_json(".claude/settings.json").contains("hooks"));
  EXPECT_FALSE(fs::exists(home.path() / ".claude.json.bak-kalvory"));
  EXPECT_EQ(home.read(".codex/config.toml"), "x = 1\n");
  EXPECT_FALSE(fs::exists(home.path() / ".gemini"));
  EXPECT_EQ(settings_snapshot(*state).clock_url, "http://127.0.0.1:1");
}

// Whitespace-only and non-object files are backed up as they were and then treated as empty
// objects.
TEST_F(AiCliConfig, BlankAndNonObjectFilesAreBackedUpAndBecomeObjects) {
  home.write(".claude/settings.json", " \n\t");
  home.write(".claude.json", "[1, 2]");
  auto result = configure({"claude"});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->backups.size(), 2u);
  EXPECT_EQ(home.read(".claude/settings.json.bak-kalvory"), " \n\t");
  EXPECT_EQ(home.read(".claude.json.bak-kalvory"), "[1, 2]");
  EXPECT_TRUE(read_json(".claude.json")["mcpServers"].contains("kalvory-task-lamp"));
}

// The 0600 mode carries over to both the rewritten file and its backup. A symlinked settings file
// stays a link while its target receives the merge.
TEST_F(AiCliConfig, RewritesKeepPermissionBitsAndWriteThroughLinks) {
  home.write(".claude.json", R"({"token": "secret"})");
  fs::permissions(home.path() / ".claude.json", fs::perms(0600));
  home.write("dotfiles/claude-settings.json", "{}");
  fs::create_directories(home.path() / ".claude");
  fs::create_symlink(home.path() / "dotfiles/claude-settings.json", home.path() / ".claude/settings.json");

  ASSERT_TRUE(configure({"claude"}));
  EXPECT_EQ(mode_of(home.path() / ".claude.json"), 0600u);
  EXPECT_EQ(mode_of(home.path() / ".claude.json.bak-kalvory"), 0600u);
  EXPECT_EQ(home.read(".claude.json.bak-kalvory"), R"({"token": "secret"})");
  EXPECT_TRUE(fs::is_symlink(home.path() / ".claude/settings.json"));
  EXPECT_TRUE(read_json("dotfiles/claude-settings.json").contains("hooks"));
  EXPECT_EQ(home.read(".claude/settings.json.bak-kalvory"), "{}");
  // No temporary file is left behind.
  for (const auto& entry : fs::directory_iterator(home.path()))
    EXPECT_NE(entry.path().filename().string().rfind("..claude.json.", 0), 0u) << entry.path();
}

// Hard-linked files are rewritten in place, so both names keep sharing one file, while each backup
// is a separate file with a link count of one.
TEST_F(AiCliConfig, HardLinkedFilesKeepOneContentUnderEveryName) {
  // A dotfiles manager that keeps the real files elsewhere and hard-links them into place.
  home.write("dotfiles/claude.json", R"({"token": "secret"})");
  home.write("dotfiles/codex.toml", "model = \"o3\"\n");
  fs::create_directories(home.path() / ".codex");
  fs::create_hard_link(home.path() / "dotfiles/claude.json", home.path() / ".claude.json");
  fs::create_hard_link(home.path() / "dotfiles/codex.toml", home.path() / ".codex/config.toml");
  ASSERT_TRUE(configure({"claude", "codex"}));
  for (const auto& [name, other] : {std::pair{".claude.json", "dotfiles/claude.json"},
                                    std::pair{".codex/config.toml", "dotfiles/codex.toml"}}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(fs::equivalent(home.path() / name, home.path() / other));
    EXPECT_EQ(fs::hard_link_count(home.path() / name), 2u);
    EXPECT_EQ(home.read(other), home.read(name));
  }
  EXPECT_TRUE(read_json("dotfiles/claude.json")["mcpServers"].contains("kalvory-task-lamp"));
  EXPECT_EQ(read_json("dotfiles/claude.json")["token"], "secret");
  EXPECT_NE(home.read("dotfiles/codex.toml").find("# BEGIN KALVORY-TASK-LAMP"), std::string::npos);
  // The backups hold the content before the run and are files of their own.
  EXPECT_EQ(home.read(".claude.json.bak-kalvory"), R"({"token": "secret"})");
  EXPECT_EQ(fs::hard_link_count(home.path() / ".claude.json.bak-kalvory"), 1u);
  // A second, shorter content leaves nothing of the longer one behind.
  ASSERT_TRUE(configure({"codex"}, "h"));
  EXPECT_EQ(home.read("dotfiles/codex.toml"), home.read(".codex/config.toml"));
  EXPECT_EQ(home.read(".codex/config.toml").substr(home.read(".codex/config.toml").size() - 24),
            "# END KALVORY-TASK-LAMP\n");
}

// A trusted script is launched with node at its trimmed path. The npx flag overrides it, yet still
// reports the script as detected. A script in a folder others can write, or a missing one, falls
// back to npx with nothing detected. In every case the stored path is the input as given,
// untrimmed.
TEST_F(AiCliConfig, ScriptPathChoosesTheLaunch) {
  home.write("tools/task-lamp.mjs", "// script\n");
  home.write("shared/task-lamp.mjs", "// script\n");
  // Mode 0777 makes the folder writable by others, so its script is not trusted.
  fs::permissions(home.path() / "shared", fs::perms(0777));
  const std::string trusted = (home.path() / "tools/task-lamp.mjs").string();
  const std::string writable = (home.path() / "shared/task-lamp.mjs").string();
  struct Case {
    std::string given;
    bool npx;
    std::string prefix;
    std::string detected;
  } cases[] = {
      {"  " + trusted + " ", false, "node " + trusted, trusted},
      {trusted, true, kNpx, trusted},
      {writable, false, kNpx, ""},
      {(home.path() / "missing.mjs").string(), false, kNpx, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    auto result = configure({"codex"}, "127.0.0.1:8080", c.given, c.npx);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(read_json(".codex/hooks.json")["hooks"]["Stop"][0]["hooks"][0]["command"],
              hook_line(c.prefix, "Stop", "codex"));
    EXPECT_EQ(result->report.cli_bin_detected, c.detected);
    EXPECT_EQ(settings_snapshot(*state).cli_bin_path, c.given);
  }
}

// Eight runs vary the script, its spelling, a link to it, a path with a space, the URL and npx.
// After each run every event must hold one hub group in its current form, so groups written by
// earlier runs are still recognised and replaced.
TEST_F(AiCliConfig, RerunsWithAScriptOfAnyNameLeaveOneSystemGroupPerEvent) {
  // Script names that carry none of the package or script marks.
  home.write("tl/cli.js", "// script\n");
  home.write("other tools/main.js", "// script\n");
  fs::create_directories(home.path() / "links");
  fs::create_symlink(home.path() / "tl/cli.js", home.path() / "links/lamp.js");
  const std::string first = (home.path() / "tl/cli.js").string();
  const std::string second = (home.path() / "other tools/main.js").string();
  const std::string link = (home.path() / "links/lamp.js").string();
  home.write(".claude/settings.json",
             R"({"hooks": {"Stop": [{"matcher": "*", "hooks": [{"type": "command", "command": "node )" + first +
                 R"( lint --fix"}]}]}})");
  struct Run {
    std::string script, url;
    bool npx;
    std::string prefix;  // of the one system group each event must hold afterwards
  } runs[] = {
      {first, "127.0.0.1:8080", false, "node " + first},
      {first, "127.0.0.1:8080", false, "node " + first},
      {first, "http://127.0.0.1:9999", false, "node " + first},
      {"  " + first, "127.0.0.1:8080", false, "node " + first},
      {link, "127.0.0.1:8080", false, "node " + first},
      {second, "127.0.0.1:8080", false, "node " + shell_quote(second)},
      {second, "127.0.0.1:8080", true, kNpx},
      {first, "127.0.0.1:8080", false, "node " + first},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.script + " " + run.url + (run.npx ? " npx" : ""));
    auto result = configure({"claude", "codex"}, run.url, run.script, run.npx);
    ASSERT_TRUE(result) << result.error();
    // A bare host gains the http scheme; a URL that already has one is written unchanged.
    const std::string url = run.url == "127.0.0.1:8080" ? "http://127.0.0.1:8080" : run.url;
    for (const char* file : {".claude/settings.json", ".codex/hooks.json"}) {
      const json hooks = read_json(file)["hooks"];
      const std::string agent = std::string(file) == ".codex/hooks.json" ? "codex" : "claude";
      for (std::string_view event : kHookEvents) {
        SCOPED_TRACE(std::string(file) + " " + std::string(event));
        const json& list = hooks[std::string(event)];
        // The user's own group that only runs the same script stays, first.
        const std::size_t own = agent == "claude" && event == "Stop" ? 1 : 0;
        ASSERT_EQ(list.size(), own + 1) << list.dump();
        EXPECT_EQ(list.back()["hooks"][0]["command"], hook_line(run.prefix, std::string(event), agent, url));
        if (own) EXPECT_EQ(list[0]["hooks"][0]["command"], "node " + first + " lint --fix");
      }
    }
    EXPECT_TRUE(result->report.claude.hooks_ok) << result->report.claude.details;
    EXPECT_TRUE(result->report.codex.hooks_ok) << result->report.codex.details;
    // The front end's own scan, with the stored path, reads the same.
    const AiCliReport detected = detect_ai_clis(*state);
    EXPECT_TRUE(detected.claude.hooks_ok && detected.codex.hooks_ok) << detected.claude.details;
  }
}

// The hooks run the link's target while the settings keep the link: after the link is repointed,
// the entries for its old target are still known as the hub's, across restarts.
TEST_F(AiCliConfig, ARepointedScriptLinkLeavesOneGroupPerEvent) {
  home.write("tl-v1/cli.js", "// one\n");
  home.write("tl-v2/cli.js", "// two\n");
  fs::create_directories(home.path() / "bin");
  const fs::path link = home.path() / "bin/tl.js";
  const std::string v1 = (home.path() / "tl-v1/cli.js").string();
  const std::string v2 = (home.path() / "tl-v2/cli.js").string();
  struct Run {
    std::string target;  // where the link points for this run
  } runs[] = {{v1}, {v1}, {v2}, {v2}, {v1}, {v2}};
  // The runs stay on one target, switch over and switch back, and each starts from a new AppState,
  // so recognising old groups cannot rely on memory from an earlier run.
  for (const Run& run : runs) {
    SCOPED_TRACE(run.target);
    fs::remove(link);
    fs::create_symlink(run.target, link);
    // A hub started afresh: nothing of the last run is in memory.
    state = std::make_shared<AppState>();
    DesktopSettings settings = default_desktop_settings();
    settings.language = "en";
    state->settings.set(settings);
    auto result = configure({"claude", "codex"}, "127.0.0.1:8080", link.string());
    ASSERT_TRUE(result) << result.error();
    for (const char* file : {".claude/settings.json", ".codex/hooks.json"}) {
      const json hooks = read_json(file)["hooks"];
      const std::string agent = std::string(file) == ".codex/hooks.json" ? "codex" : "claude";
      for (std::string_view event : kHookEvents) {
        SCOPED_TRACE(std::string(file) + " " + std::string(event));
        const json& list = hooks[std::string(event)];
        ASSERT_EQ(list.size(), 1u) << list.dump();
        EXPECT_EQ(list[0]["hooks"][0]["command"], hook_line("node " + run.target, std::string(event), agent));
      }
    }
  }
}

TEST_F(AiCliConfig, ALinkedScriptIsTrustedOnlyWhenNoStepCanBeSwappedAndItsTargetIsWritten) {
  home.write("tools/cli.js", "// script\n");
  home.write("shared/real.js", "// script\n");
  fs::create_directories(home.path() / "open");
  fs::permissions(home.path() / "shared", fs::perms(0777));
  fs::permissions(home.path() / "open", fs::perms(0777));
  const fs::path h = home.path();
  const std::string real = (h / "tools/cli.js").string();
  // A link in a folder others can write: they could point it elsewhere at any time.
  fs::create_symlink(h / "tools/cli.js", h / "open/lamp.js");
  // A link in a safe folder to a script in a folder others can write.
  fs::create_symlink(h / "shared/real.js", h / "tools/to-shared.js");
  // A safe link to a safe script, and a path that passes through a folder link into an open folder.
  fs::create_symlink("../tools/./cli.js", h / "tools/alias.js");
  // A link inside the trusted folder that points into the open one.
  fs::create_symlink(h / "open", h / "tools/open-dir");
  // A link inside the open folder that points back into the trusted one.
  fs::create_symlink(h / "tools", h / "open/tools-dir");
  struct Case {
    std::string given, prefix;
  } cases[] = {
      {(h / "open/lamp.js").string(), kNpx},
      {(h / "tools/to-shared.js").string(), kNpx},
      {(h / "tools/open-dir/lamp.js").string(), kNpx},
      {(h / "open/tools-dir/cli.js").string(), kNpx},
      {(h / "tools/alias.js").string(), "node " + real},
      {(h / "open/../tools/cli.js").string(), kNpx},
      {(h / "tools/../tools/alias.js").string(), "node " + real},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    auto result = configure({"claude"}, "127.0.0.1:8080", c.given);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(read_json(".claude/settings.json")["hooks"]["Stop"][0]["hooks"][0]["command"],
              hook_line(c.prefix, "Stop", "claude"));
    const json server = read_json(".claude.json")["mcpServers"]["kalvory-task-lamp"];
    // The MCP entry follows the same choice, and with node its first argument is the resolved
    // script.
    EXPECT_EQ(server["command"], c.prefix == kNpx ? "npx" : "node");
    if (c.prefix != kNpx) EXPECT_EQ(server["args"][0], real);
  }
  // Returns the fully resolved target. A missing file, a path continuing past a regular file, and
  // a script others may write (0646) all give nothing.
  EXPECT_EQ(trusted_script_path(h / "tools/alias.js"), fs::path(real));
  EXPECT_FALSE(trusted_script_path(h / "tools/missing.js"));
  EXPECT_FALSE(trusted_script_path(h / "tools/cli.js/x"));
  fs::permissions(h / "tools/cli.js", fs::perms(0646));
  EXPECT_FALSE(trusted_script_path(h / "tools/cli.js")) << "a script others may write";
}

// Target words match in any case but are not trimmed: padded words and unknown tools are skipped.
// "AGY" writes five files, and a repeated tool counts once. With fresh declared per case no case
// finds a file to back up, and every run still stores the URL.
TEST_F(AiCliConfig, ToolWordsMatchIgnoringCaseButAreNotTrimmed) {
  struct Case {
    std::vector<std::string> targets;
    std::size_t files;
  } cases[] = {{{}, 0}, {{" claude", "claude "}, 0}, {{"gemini"}, 0}, {{"AGY"}, 5}, {{"Claude", "CLAUDE"}, 2}};
  for (const Case& c : cases) {
    test::TempHome fresh;
    auto result = configure(c.targets, "http://127.0.0.1:8080", "", false);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->updated_files.size(), c.files);
    EXPECT_TRUE(result->backups.empty());
    EXPECT_EQ(settings_snapshot(*state).clock_url, "http://127.0.0.1:8080");
  }
}

// Strings of plain path and URL characters stay bare. Anything else is double-quoted, with $,
// backquote, double quote and backslash escaped; an empty string becomes a pair of quotes.
TEST(AiCliText, ShellQuote) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"/a/b_c-d.mjs", "/a/b_c-d.mjs"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"C:\\tools\\x.mjs", "\"C:\\\\tools\\\\x.mjs\""},
      {"$HOME`id`\"", "\"\\$HOME\\`id\\`\\\"\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(shell_quote(in), out) << in;
}

// Without prefixes only the built-in name marks count; matching is case-sensitive, and a bare
// mention as an argument of another command does not qualify.
TEST(AiCliText, RecognitionMarks) {
  const std::pair<std::string, bool> cases[] = {
      {"npx --yes @kalvory/task-lamp@1.0.0 hook Stop", true},
      {"node /x/task-lamp.mjs hook Stop", true},
      {"task-lamp hook Stop", true},
      {"npx @kalvory/tandemkit hook", true},
      {"node tandemkit.mjs", true},
      {"run task-lamp", false},
      {"Task-Lamp hook", false},
      {"my-guard.sh", false},
  };
  for (const auto& [command, system] : cases) EXPECT_EQ(is_task_lamp_command(command), system) << command;

  // A script of any name is known by the whole shape of the hook command it was written into.
  const std::vector<std::string> prefixes = task_lamp_hook_prefixes({" /h/tl/cli.js ", "/h/my tl/x.js", ""});
  EXPECT_EQ(prefixes, (std::vector<std::string>{"node \" /h/tl/cli.js \"", "node /h/tl/cli.js", "node \"/h/my tl/x.js\""}));
  // A prefix matches only the full shape: prefix, "hook", a known event, a known agent and --clock
  // with a URL. A missing clock, an event outside kHookEvents, an unknown agent, a longer file
  // name or a leading sudo all fail.
  const std::pair<std::string, bool> shaped[] = {
      {"node /h/tl/cli.js hook Stop --agent claude --clock http://127.0.0.1:8080", true},
      {"node /h/tl/cli.js hook PermissionRequest --agent antigravity --clock \"http://a b\"", true},
      {"node \"/h/my tl/x.js\" hook SessionStart --agent codex --clock http://x", true},
      {"node /h/tl/cli.js lint --fix", false},
      {"node /h/tl/cli.js hook Stop --agent claude", false},
      {"node /h/tl/cli.js hook UserPromptSubmit --agent claude --clock http://x", false},
      {"node /h/tl/cli.js hook Stop --agent gemini --clock http://x", false},
      {"node /h/tl/cli.jsx hook Stop --agent claude --clock http://x", false},
      {"sudo node /h/tl/cli.js hook Stop --agent claude --clock http://x", false},
  };
  for (const auto& [command, system] : shaped) EXPECT_EQ(is_task_lamp_command(command, prefixes), system) << command;
  EXPECT_FALSE(is_task_lamp_command(shaped[0].first)) << "without the prefixes only the marks count";
  // An entry qualifies as a bare command object, or as a group whose hooks array holds a matching
  // command, with non-object elements skipped. An array, or a command that is not a string, does
  // not qualify.
  EXPECT_TRUE(is_task_lamp_hook_entry(json{{"command", "task-lamp hook Stop"}}));
  EXPECT_TRUE(is_task_lamp_hook_entry(json{{"hooks", json::array({1, {{"command", "task-lamp.mjs"}}})}}));
  EXPECT_FALSE(is_task_lamp_hook_entry(json::array({{{"command", "task-lamp hook"}}})));
  EXPECT_FALSE(is_task_lamp_hook_entry(json{{"command", json::array({"task-lamp hook"})}}));
}

// The merge drops old marked blocks and every hub table, including quoted names and sub-tables,
// but keeps longer hyphenated names. It normalises CRLF and trailing blanks, then appends the
// block after one blank line. A BEGIN with no END drops the rest, and a bracket line that never
// closes keeps skipping until a valid header.
TEST(AiCliText, CodexWalk) {
  const std::string block_start = "# BEGIN KALVORY-TASK-LAMP\n";
  struct Case {
    const char* name;
    std::string in;
    std::string kept;  // what stays before the block
  } cases[] = {
      {"empty", "", ""},
      {"begin without end drops the rest", "a = 1\n# BEGIN KALVORY-TASK-LAMP\nb = 2\n[x]\n", "a = 1"},
      {"old block in the middle", "a = 1\n  # BEGIN KALVORY-TASK-LAMP\nz\n# END KALVORY-TASK-LAMP \nb = 2\n", "a = 1\nb = 2"},
      {"quoted and sub tables go, hyphen names stay",
       "[mcp_servers.'kalvory-tandemkit']\nq = 1\n[mcp_servers.kalvory-task-lamp.tools]\nw = 2\n"
       "[mcp_servers.kalvory-task-lamp-2]\ne = 3\n",
       "[mcp_servers.kalvory-task-lamp-2]\ne = 3"},
      {"bracket without close keeps skipping", "[mcp_servers.kalvory-task-lamp]\n[broken\nx = 1\n[ok]\ny = 2\n",
       "[ok]\ny = 2"},
      {"crlf and trailing blanks", "a = 1\r\nb = 2\r\n\r\n  \r\n", "a = 1\nb = 2"},
  };
  for (const Case& c : cases) {
    const std::string out = merge_codex_toml(c.in, "node", {"/s.mjs", "mcp"}, "http://h");
    const std::string block = block_start +
                              "[mcp_servers.kalvory-task-lamp]\ncommand = \"node\"\nargs = [\"/s.mjs\", \"mcp\"]\n"
                              "env = { KALVORY_CLOCK_URL = \"http://h\", KALVORY_TRANSPORT = \"auto\" }\n"
                              "# END KALVORY-TASK-LAMP\n";
    // With nothing kept the output is the block alone, with no leading blank line.
    EXPECT_EQ(out, c.kept.empty() ? block : c.kept + "\n\n" + block) << c.name;
  }
}

class AiCliDetect : public ::testing::Test {
 protected:
  test::TempHome home;
  // The fallback script path is reported as detected even though no such file exists.
  AiCliReport scan(const std::string& language = "en") { return scan_ai_clis(home.path(), "/gone.mjs", language); }
  // Puts one hub group under each of the first `events` entries of kHookEvents; fewer than all six
  // leaves the hooks incomplete.
  static std::string hooks_file(int events) {
    json hooks = json::object();
    for (int i = 0; i < events; ++i)
      hooks[std::string(kHookEvents[static_cast<std::size_t>(i)])] =
          json::array({{{"hooks", json::array({{{"command", "task-lamp hook"}}})}}});
    return json{{"hooks", hooks}}.dump();
  }
};

TEST_F(AiCliDetect, ReadsEachHalfOfEachTool) {
  AiCliReport empty = scan();
  EXPECT_FALSE(empty.claude.installed || empty.codex.installed || empty.antigravity.installed);
  EXPECT_EQ(empty.claude.details, "TaskLamp not yet connected");
  EXPECT_EQ(empty.cli_bin_detected, "/gone.mjs");
  EXPECT_EQ(empty.claude.hooks_path, (home.path() / ".claude/settings.json").string());

  // A null MCP entry still counts as configured, and five of six events count as missing hooks.
  home.write(".claude.json", R"({"mcpServers": {"kalvory-task-lamp": null}})");
  home.write(".claude/settings.json", hooks_file(5));
  home.write(".codex/config.toml", "# [mcp_servers.kalvory-task-lamp]\n");
  home.write(".codex/hooks.json", hooks_file(6));
  // The string "true" does not enable the plugin, yet the plugin folder alone marks the tool
  // installed.
  home.write(".gemini/config/config.json", R"({"plugins": {"kalvory-task-lamp": {"enabled": "true"}}})");
  home.write(".gemini/config/plugins/kalvory-task-lamp/mcp_config.json", "{}");
  AiCliReport report = scan();
  EXPECT_TRUE(report.claude.installed);
  EXPECT_FALSE(report.claude.hooks_ok);
  EXPECT_TRUE(report.claude.mcp_ok);
  EXPECT_EQ(report.claude.details, "MCP configured; missing Hooks");
  EXPECT_TRUE(report.codex.hooks_ok && report.codex.mcp_ok);
  EXPECT_TRUE(report.antigravity.installed);
  EXPECT_FALSE(report.antigravity.mcp_ok);
  EXPECT_FALSE(report.antigravity.hooks_ok);

  home.write(".gemini/config/config.json", R"({"plugins": {"kalvory-task-lamp": {"enabled": true}}})");
  home.write(".gemini/config/plugins/kalvory-task-lamp/hooks.json", "not even json");
  home.write(".gemini/config/plugins/kalvory-task-lamp/plugin.json", "");
  // A locale tag with a region and an encoding still selects the matching translation.
  report = scan("zh_HK.UTF-8");
  EXPECT_TRUE(report.antigravity.hooks_ok && report.antigravity.mcp_ok);
  EXPECT_EQ(report.antigravity.details, "Plugin + Hooks + MCP 已啟用");
  fs::remove(home.path() / ".gemini/config/plugins/kalvory-task-lamp/mcp_config.json");
  EXPECT_FALSE(scan().antigravity.mcp_ok);
}

TEST(AiCliDetails, LanguageTable) {
  struct Case {
    std::string language, tool;
    bool hooks, mcp;
    std::string text;
  } cases[] = {
      {"zh-HK", "codex", true, false, "Hooks 已設定，缺少 config.toml MCP"},
      {"zh-SG", "codex", false, true, "config.toml MCP 已配置，缺少 hooks.json"},
      {"ja", "antigravity", true, false, "Plugin installed; enable it in config.json"},
      {"zh-CN", "antigravity", false, false, "尚未安装 kalvory-task-lamp 插件"},
      {"en", "claude", true, false, "Hooks configured; missing MCP"},
  };
  // A language with no table of its own, such as "ja", gets the English text.
  for (const Case& c : cases) EXPECT_EQ(ai_cli_details(c.language, c.tool, c.hooks, c.mcp), c.text) << c.language;
}

}  // namespace
}  // namespace kh
