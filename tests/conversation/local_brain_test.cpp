/*
 * Tests the local brain layer at two levels. Free-function cases pin the pure rules: building a
 * chat completions URL, pulling reply text from the shapes a response may take, reading openclaw
 * CLI output, reading port and token from the openclaw config file, and choosing the gateway URL,
 * token and agent. The BrainChain fixture then runs ask_local_brain_waiting against a fake
 * gateway, Ollama server and openclaw program, each reachable or refused. It checks which brain
 * answers, what is sent, how errors are joined, the slow-CLI timeout, which programs qualify, and
 * the terminal target's inbox fallback.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "copilot/local_brain.h"
#include "conversation/local_brain_clients.h"
#include "copilot/voice_inbox.h"
#include "core/settings.h"
#include "support/fake_ollama.h"
#include "support/fake_openai.h"
#include "support/fake_openclaw_cli.h"
#include "support/temp_home.h"
#include "support/ws_client.h"

namespace kh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ServedResponse;

TEST(LocalBrainRules, ChatCompletionsUrl) {
  struct Case {
    const char* base;
    const char* url;
  } cases[] = {
      {"http://127.0.0.1:11434", "http://127.0.0.1:11434/v1/chat/completions"},
      {" http://127.0.0.1:11434/v1/ ", "http://127.0.0.1:11434/v1/chat/completions"},
      {"http://h:1/x/chat/completions//", "http://h:1/x/chat/completions"},
      {"/v1", "/v1/chat/completions"},
      {"", "/v1/chat/completions"},
      {"ab", "ab/v1/chat/completions"},
  };
  for (const auto& c : cases) EXPECT_EQ(openai_chat_completions_url(c.base), c.url) << c.base;
}

TEST(LocalBrainRules, ReplyTextFromTheUsualPlaces) {
  struct Case {
    const char* json;
    std::optional<std::string> reply;
  } cases[] = {
      {R"({"choices":[{"message":{"content":"  Hi  "}}]})", "Hi"},
      {R"({"choices":[{"message":{"content":" "}}],"reply":"ok"})", "ok"},
      {R"({"choices":[{"message":{"content":null}}],"text":"t"})", "t"},
      {R"({"choices":[{"text":"legacy"}]})", "legacy"},
      {R"({"choices":[{"message":{"role":"x"},"text":"by text"}]})", "by text"},
      {R"({"output_text":"","reply":"second"})", "second"},
      {R"({"response":"r","content":"c"})", "r"},
      {R"({"message":{"content":"nested"}})", "nested"},
      {R"({"choices":[],"message":{"content":"  "}})", std::nullopt},
      {R"(["Hi"])", std::nullopt},
      {R"({"reply":7})", std::nullopt},
  };
  // Blank, null or non-string values are passed over for the next place, so whitespace content
  // falls through to top-level reply and response wins over content; a non-object, or a search
  // that finds only blanks, gives nullopt.
  for (const auto& c : cases) EXPECT_EQ(extract_brain_reply_text(nlohmann::json::parse(c.json)), c.reply) << c.json;
}

TEST(LocalBrainRules, CommandLineOutput) {
  struct Case {
    const char* out;
    std::optional<std::string> reply;
  } cases[] = {
      {"  plain words \n", "plain words"},
      {R"({"result":{"payloads":[{"text":"Hi"},{"text":"  "},{"text":" there "},{"text":3}]}})", "Hi\nthere"},
      {R"({"payloads":[{"text":"top"}]})", "top"},
      {R"({"result":{"payloads":[]},"reply":"fallback"})", "fallback"},
      {R"({"result":{"payloads":[{"text":""}]}})", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    // Payload texts in JSON output are trimmed and joined with newlines, skipping blank and
    // non-string ones; output that is not JSON is used as trimmed text; an empty result is an
    // error.
    auto reply = openclaw_cli_reply(c.out);
    if (c.reply) {
      ASSERT_TRUE(reply) << c.out;
      EXPECT_EQ(*reply, *c.reply);
    } else {
      ASSERT_FALSE(reply) << c.out;
      EXPECT_EQ(reply.error(), "openclaw CLI returned empty output");
    }
  }
}

TEST(LocalBrainRules, DiscoveryReadsPortAndToken) {
  test::TempHome home;
  struct Case {
    const char* file;
    bool found;
    std::optional<std::uint16_t> port;
    std::optional<std::string> token;
  } cases[] = {
      {R"({"gateway":{"port":18800,"auth":{"token":"  tk  "}}})", true, 18800, "tk"},
      {R"({"gateway":{"port":" +18801 ","auth":{"token":"  "}}})", true, 18801, std::nullopt},
      {R"({"gateway":{"port":"18 801"}})", true, std::nullopt, std::nullopt},
      {R"({"gateway":{"port":65536}})", true, std::nullopt, std::nullopt},
      {R"({"gateway":{"port":-1}})", true, std::nullopt, std::nullopt},
      {R"({"gateway":{"port":"-5"}})", true, std::nullopt, std::nullopt},
      {R"({"gateway":"x"})", true, std::nullopt, std::nullopt},
      {R"([1,2])", true, std::nullopt, std::nullopt},
      {R"(not json)", false, std::nullopt, std::nullopt},
  };
  // Port strings may carry outer spaces and a plus sign, but not inner spaces or a minus; 65536
  // and -1 are dropped; a blank token is no token; any JSON, even an array, counts as found, while
  // unparsable text does not.
  for (const auto& c : cases) {
    home.write(".openclaw/openclaw.json", c.file);
    // The false argument keeps discovery from looking for the program, so cli_path stays empty.
    auto found = discover_openclaw(openclaw_config_path(), false);
    EXPECT_EQ(found.config_path, (home.path() / ".openclaw/openclaw.json").string());
    EXPECT_EQ(found.config_found, c.found) << c.file;
    EXPECT_EQ(found.port, c.port) << c.file;
    EXPECT_EQ(found.token, c.token) << c.file;
    EXPECT_EQ(found.cli_path, std::nullopt);
  }
  fs::remove(home.path() / ".openclaw/openclaw.json");
  EXPECT_FALSE(discover_openclaw(openclaw_config_path(), false).config_found);
}

TEST(LocalBrainRules, GatewayAddressTokenAndAgent) {
  OpenClawDiscovery with_port;
  with_port.port = 18800;
  with_port.token = "file-token";
  struct Case {
    const char* url;
    const char* token;
    const char* agent;
    bool discovered;
    OpenClawGateway expected;
  } cases[] = {
      {"", "", "", true, {"http://127.0.0.1:18800", "file-token", "main"}},
      {"http://127.0.0.1:18789//", " own ", " coder ", true, {"http://127.0.0.1:18800", "own", "coder"}},
      {"", "", "", false, {"http://127.0.0.1:18789", "", "main"}},
      {" http://10.0.0.2:9000/ ", "", "", true, {"http://10.0.0.2:9000", "file-token", "main"}},
      {"http://localhost:18789", "", "", true, {"http://localhost:18789", "file-token", "main"}},
  };
  for (const auto& c : cases) {
    DesktopSettings s;
    s.openclaw_base_url = c.url;
    s.openclaw_api_token = c.token;
    s.openclaw_agent_id = c.agent;
    auto g = resolve_openclaw_gateway(s, c.discovered ? with_port : OpenClawDiscovery{});
    EXPECT_EQ(g.base_url, c.expected.base_url) << c.url;
    EXPECT_EQ(g.token, c.expected.token) << c.url;
    EXPECT_EQ(g.agent_id, c.expected.agent_id) << c.url;
  }
}

// The brains as the hub reaches them: a gateway, an Ollama server and an "openclaw" program, each
// up or down.
class BrainChain : public ::testing::Test {
 protected:
  // Both services start at refusing addresses, so each test opts in to what is up; cli is declared
  // after home, so it lives in the temp home's bin folder.
  BrainChain() : cli(home.path() / "bin") {
    settings.language = "en";
    settings.local_brain_target = "openclaw";
    settings.openclaw_base_url = gateway_down;
    settings.ollama_base_url = ollama_down;
    // A blank model makes Ollama use its default, seen as qwen2.5:7b in the fallback test.
    settings.ollama_model = "";
    gateway.set_chat_reply("From the gateway.");
    ollama.set_chat_reply("From Ollama.");
  }
  void cli_on_path() { path.emplace("PATH", (cli.folder().string() + ":/usr/bin:/bin").c_str()); }
  LocalBrainReply ask(const std::optional<std::string>& target, const std::string& prompt = " Are you there? ",
                      bool allow_cli = true, std::chrono::milliseconds wait = 28s) {
    // Each ask reads the fixture's settings at call time, so tests change them between asks.
    return ask_local_brain_waiting(target, prompt, settings, allow_cli, wait);
  }

  test::TempHome home;
  test::ScopedEnv no_cli_path{"PATH", "/usr/bin:/bin"};
  std::optional<test::ScopedEnv> path;
  test::FakeOpenClawCli cli;
  test::FakeOpenAi gateway;
  test::FakeOllama ollama;
  std::string gateway_down = test::refusing_url();
  std::string ollama_down = test::refusing_url();
  DesktopSettings settings;
};

TEST_F(BrainChain, GatewayFoundThroughTheConfigurationFile) {
  home.write(".openclaw/openclaw.json",
             R"({"gateway":{"port":)" + std::to_string(gateway.server.port()) + R"(,"auth":{"token":" tk "}}})");
  settings.openclaw_base_url = "";
  settings.openclaw_agent_id = " coder ";
  // An empty base URL makes the gateway come from the config file's port and token, both trimmed.
  auto r = ask(std::nullopt);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.brain_used, "openclaw:http:coder");
  EXPECT_EQ(r.reply, "From the gateway.");
  EXPECT_EQ(r.error, std::nullopt);

  auto sent = gateway.chat_requests();
  ASSERT_EQ(sent.size(), 1u);
  // The agent id goes both in a header and in the model name, as openclaw:<agent>.
  EXPECT_EQ(sent[0].headers["x-openclaw-agent-id"], "coder");
  EXPECT_EQ(sent[0].headers["authorization"], "Bearer tk");
  auto body = nlohmann::json::parse(sent[0].body);
  EXPECT_EQ(body["model"], "openclaw:coder");
  EXPECT_EQ(body["stream"], false);
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  // The user message is the trimmed prompt.
  EXPECT_EQ(body["messages"][1], (nlohmann::json{{"content", "Are you there?"}, {"role", "user"}}));
}

TEST_F(BrainChain, CommandLineAnswersWhenTheGatewayIsDown) {
  cli_on_path();
  cli.answer(R"({"result":{"payloads":[{"text":"From the CLI."}]}})");
  auto r = ask(std::nullopt);
  EXPECT_TRUE(r.ok) << r.error.value_or("");
  EXPECT_EQ(r.brain_used, "openclaw:cli");
  EXPECT_EQ(r.reply, "From the CLI.");
  // The prompt is glued into --message= as one argument, so it cannot be read as separate options.
  EXPECT_EQ(cli.last_arguments(), (std::vector<std::string>{"agent", "--message=Are you there?", "--json"}));

  // A prompt that looks like an option stays the message.
  ask(std::nullopt, "--help --version");
  EXPECT_EQ(cli.last_arguments(), (std::vector<std::string>{"agent", "--message=--help --version", "--json"}));
}

TEST_F(BrainChain, FallsBackToOllamaAndJoinsTheErrorsWhenAllAreDown) {
  cli_on_path();
  // The CLI prints only to stderr and exits 3, so it fails and Ollama is tried; its trimmed stderr
  // shows up later in the joined error.
  cli.answer("", "  no agent configured \n", 3);
  settings.ollama_base_url = ollama.base_url() + "/";
  auto fallback = ask(std::nullopt);
  EXPECT_TRUE(fallback.ok);
  EXPECT_EQ(fallback.brain_used, "ollama:qwen2.5:7b (openclaw-fallback)");
  EXPECT_EQ(fallback.reply, "From Ollama.");
  auto sent = ollama.requests("/v1/chat/completions");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(sent[0].body)["model"], "qwen2.5:7b");
  EXPECT_EQ(sent[0].headers.count("authorization"), 0u);

  settings.ollama_base_url = ollama_down;
  // With every brain down, the reply is a message chosen by the language setting, while error
  // stays the joined English text.
  settings.language = "zh-CN";
  auto offline = ask(std::nullopt);
  EXPECT_FALSE(offline.ok);
  EXPECT_EQ(offline.brain_used, "openclaw-offline");
  ASSERT_TRUE(offline.error);
  EXPECT_EQ(offline.error->find("OpenClaw HTTP request failed: "), 0u) << *offline.error;
  // Errors are joined in the order tried, with "; ": the gateway first, then the CLI with its exit
  // code and trimmed stderr.
  EXPECT_NE(offline.error->find("; openclaw CLI exited 3: no agent configured"), std::string::npos) << *offline.error;
  EXPECT_EQ(offline.reply,
            "本地龙虾 OpenClaw 暂未启动，且 Ollama 未就绪。请先启动 OpenClaw 网关，或在上方切换至 Ollama 或编码终端模式。");

  // Without the command line only the gateway's error is given.
  auto no_cli = ask(std::nullopt, "hi", false);
  ASSERT_TRUE(no_cli.error);
  EXPECT_EQ(no_cli.error->find(';'), std::string::npos) << *no_cli.error;
}

TEST_F(BrainChain, SlowCommandLineIsLeftRunningAndItsAnswerDropped) {
  cli_on_path();
  cli.hold();
  cli.answer("Too late.");
  // The fake CLI is held so it outlasts the 200 ms wait, and the ask ends with a timed-out error.
  auto r = ask(std::nullopt, "hi", true, 200ms);
  EXPECT_FALSE(r.ok);
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error->find("; openclaw CLI timed out"), std::string::npos) << *r.error;
  EXPECT_EQ(r.brain_used, "openclaw-offline");
}

TEST_F(BrainChain, OnlyTrustedAbsoluteProgramsAreCandidates) {
  // A relative entry would let the current folder choose the program.
  fs::path cwd = fs::current_path();
  // Inside home the relative "bin" entry resolves to the fake's folder, yet it must still be
  // ignored.
  fs::current_path(home.path());
  path.emplace("PATH", "bin:/usr/bin:/bin");
  EXPECT_EQ(discover_openclaw(openclaw_config_path(), true).cli_path, std::nullopt);
  // An empty PATH entry is skipped just like a relative one.
  path.emplace("PATH", ":/usr/bin");
  EXPECT_EQ(discover_openclaw(openclaw_config_path(), true).cli_path, std::nullopt);
  // Restored so later checks and tests do not run inside the temp home.
  fs::current_path(cwd);

  cli_on_path();
  EXPECT_EQ(discover_openclaw(openclaw_config_path(), true).cli_path, cli.program().string());
  EXPECT_EQ(discover_openclaw(openclaw_config_path(), false).cli_path, std::nullopt);
  // A group-writable folder disqualifies the program inside it.
  fs::permissions(cli.folder(), fs::perms::group_write, fs::perm_options::add);
  EXPECT_EQ(discover_openclaw(openclaw_config_path(), true).cli_path, std::nullopt);
  fs::permissions(cli.folder(), fs::perms::group_write, fs::perm_options::remove);

  // The usual install folder in the home is looked at after PATH.
  path.emplace("PATH", "/usr/bin:/bin");
  // With PATH holding only system folders, the program in the home's .local/bin is found.
  test::FakeOpenClawCli local(home.path() / ".local/bin");
  EXPECT_EQ(discover_openclaw(openclaw_config_path(), true).cli_path, local.program().string());
}

TEST_F(BrainChain, OllamaTargetAnswersOrExplains) {
  settings.ollama_base_url = ollama.base_url();
  settings.ollama_model = " llama3:8b ";
  // The target name is trimmed and matched without regard to case, and the model name is trimmed
  // too.
  auto r = ask(" OLLAMA ");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.brain_used, "ollama:llama3:8b");
  EXPECT_EQ(r.reply, "From Ollama.");
  EXPECT_TRUE(gateway.chat_requests().empty());

  struct Case {
    ServedResponse answer;
    std::string error;
  } cases[] = {
      {{500, "text/plain", " boom \n"}, "Ollama HTTP 500: boom"},
      {{200, "text/plain", "not json"}, "Invalid Ollama JSON response: not json"},
      {{200, "application/json", R"({"choices":[{"message":{"content":" "}}]})"}, "Ollama returned empty reply"},
  };
  // The failure reply follows the language, while error keeps the English status and trimmed body.
  settings.language = "zh-TW";
  for (const auto& c : cases) {
    ollama.set_compat_chat(c.answer);
    auto failed = ask("ollama");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.brain_used, "ollama-offline");
    EXPECT_EQ(failed.error, c.error);
    EXPECT_EQ(failed.reply, "本機 Ollama 或 LM Studio 無法連線，請確認服務已啟動並載入模型。");
  }
}

TEST_F(BrainChain, GatewayErrorsAreReported) {
  settings.openclaw_base_url = gateway.server.base_url();
  struct Case {
    ServedResponse answer;
    std::string error;
  } cases[] = {
      {{401, "application/json", R"( {"error":"bad token"} )"}, R"(OpenClaw HTTP 401: {"error":"bad token"})"},
      {{200, "text/plain", "<html>"}, "Invalid OpenClaw JSON response: <html>"},
      {{200, "application/json", R"({"choices":[]})"}, "OpenClaw HTTP returned empty reply"},
  };
  for (const auto& c : cases) {
    gateway.set_chat(c.answer);
    // The CLI is disallowed so that each gateway error is reported on its own.
    auto r = ask("openclaw", "hi", false);
    EXPECT_EQ(r.brain_used, "openclaw-offline");
    EXPECT_EQ(r.error, c.error);
  }
}

TEST_F(BrainChain, EmptyPromptAsksNobody) {
  settings.openclaw_base_url = gateway.server.base_url();
  // A prompt of only white space returns before any brain is asked.
  auto r = ask(std::nullopt, " \n ");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.brain_used, "none");
  EXPECT_EQ(r.reply, "");
  EXPECT_EQ(r.error, "Prompt is empty");
  EXPECT_TRUE(gateway.chat_requests().empty());
}

TEST_F(BrainChain, TerminalPromptIsKeptInTheInboxWhenPastingFails) {
  // Both display variables are unset so that pasting into the terminal fails, the case this test
  // needs.
  test::ScopedEnv no_display("DISPLAY", nullptr);
  test::ScopedEnv no_wayland("WAYLAND_DISPLAY", nullptr);
  settings.local_brain_target = "Terminal";
  settings.terminal_target = "cursor";
  auto first = ask(std::nullopt, "  run the tests  ");
  auto second = ask(std::nullopt, "and commit");
  EXPECT_FALSE(first.ok);
  EXPECT_EQ(first.brain_used, "terminal-error");
  ASSERT_TRUE(first.error);
  EXPECT_EQ(first.reply, "Saved to voice inbox, but terminal injection failed: " + *first.error);

  // Both prompts are saved trimmed, newest first, with no audio path.
  auto inbox = parse_voice_inbox(home.read(".kalvory/voice_inbox.json"));
  ASSERT_TRUE(inbox) << inbox.error();
  ASSERT_EQ(inbox->messages.size(), 2u);
  EXPECT_EQ(inbox->messages[1].text, "run the tests");
  EXPECT_EQ(inbox->messages[1].audio_path, "");
  EXPECT_EQ(inbox->messages[0].text, "and commit");
  // Numbers come from the one process-wide counter, so they only grow.
  EXPECT_GT(inbox->messages[0].seq, inbox->messages[1].seq);
}

}  // namespace
}  // namespace kh
