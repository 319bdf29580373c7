/*
 * Exercises the brain commands through the real command table, against fakes for an OpenAI-style
 * gateway, an Ollama server and an openclaw program under a temporary home. Each call dispatches
 * by name, blocks on a promise until the reply callback fires, and reparses the reply as ordered
 * JSON so tests can check key order. The tests cover the LAN realtime status before and after
 * runtime values are written, openclaw detection with the gateway down, the probe with and without
 * a config file, and the test chat falling back from the gateway to Ollama.
 */
#include <gtest/gtest.h>

#include <future>

#include "state/app_state.h"
#include "state/commands.h"
#include "core/settings.h"
#include "lan_realtime/lan_bridge.h"
#include "support/fake_ollama.h"
#include "support/fake_openai.h"
#include "support/fake_openclaw_cli.h"
#include "support/temp_home.h"
#include "support/ws_client.h"
#include "app/registry.h"

namespace kh {
namespace {

// The brain commands as the front end calls them, against a gateway, an Ollama server and an
// "openclaw" program on 127.0.0.1.
class BrainCommands : public ::testing::Test {
 protected:
  // Members are built in declaration order, so home exists before cli is placed in its bin folder,
  // and both fakes are up before this body runs.
  BrainCommands() : cli(home.path() / "bin") {
    state->settings.write([&](DesktopSettings& s) {
      s.language = "en";
      s.local_brain_target = "openclaw";
      s.openclaw_base_url = "";
      s.openclaw_agent_id = "";
      // Ollama starts at a refusing address, so only tests that set its URL see it as up.
      s.ollama_base_url = test::refusing_url();
      s.ollama_model = "llama3:8b";
      s.terminal_target = "Kitty";
      s.lan_realtime_port = 0;
    });
    // The probes' 220 ms can pass on a loaded machine before a loopback connect is made.
    state->local_brain_probe_wait = std::chrono::milliseconds(1500);
    gateway.set_chat_reply("Connected.");
    ollama.set_chat_reply("Ollama here.");
  }
  nlohmann::ordered_json call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    // Built once, on the first call, and shared by every later call in the process.
    static auto table = build_command_table();
    std::promise<CommandReply> answered;
    // The callback holds the local promise by reference, so the get() below must wait for it
    // before this frame returns.
    dispatch_command(*table, state, name, {std::move(args)}, [&](CommandReply r) { answered.set_value(std::move(r)); });
    auto reply = answered.get_future().get();
    EXPECT_TRUE(reply) << reply.error();
    // Reparsing the dump as ordered_json keeps the reply's key order, which keys() compares
    // against.
    return reply ? nlohmann::ordered_json::parse(reply->dump()) : nlohmann::ordered_json();
  }
  void gateway_in_config(const std::string& token = "") {
    // The config names the fake gateway's port and token, and discovery reads both from it.
    home.write(".openclaw/openclaw.json", nlohmann::json{{"gateway", {{"port", gateway.server.port()},
                                                                      {"auth", {{"token", token}}}}}}.dump());
  }
  static std::vector<std::string> keys(const nlohmann::ordered_json& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.items()) out.push_back(key);
    return out;
  }

  test::TempHome home;
  // PATH is narrowed to system folders, so no openclaw program is found unless a test adds the
  // fake's folder through `path`.
  test::ScopedEnv no_cli_path{"PATH", "/usr/bin:/bin"};
  // Declared after no_cli_path, so once set it overrides PATH and is destroyed first.
  std::optional<test::ScopedEnv> path;
  test::FakeOpenClawCli cli;
  test::FakeOpenAi gateway;
  test::FakeOllama ollama;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
};

TEST_F(BrainCommands, StatusBeforeAndAfterTheListenerStarts) {
  gateway_in_config(" secret ");
  auto before = call("get_lan_realtime_status_cmd");
  EXPECT_EQ(keys(before), (std::vector<std::string>{
                              "ok", "service", "running", "port", "lan_ip", "ws_url", "local_ws_url", "http_status_url",
                              "asr_endpoint_url", "local_brain_target", "openclaw_detected", "openclaw_endpoint",
                              "openclaw_gateway_online", "openclaw_cli_available", "openclaw_token_configured",
                              "ollama_detected", "ollama_endpoint", "bind_error"}));
  std::string gateway_url = "http://127.0.0.1:" + std::to_string(gateway.server.port());
  std::string lan_ip = before["lan_ip"];
  EXPECT_FALSE(lan_ip.empty());
  EXPECT_EQ(before["ok"], true);
  EXPECT_EQ(before["service"], "kalvory-lan-realtime");
  // Nothing in this fixture starts a listener, so running is false.
  EXPECT_EQ(before["running"], false);
  EXPECT_EQ(before["port"], 18790) << "a port setting of 0 is the listener's default";
  EXPECT_EQ(before["ws_url"], "ws://" + lan_ip + ":18790/api/v1/realtime/ws");
  EXPECT_EQ(before["local_ws_url"], "ws://127.0.0.1:18790/api/v1/realtime/ws");
  EXPECT_EQ(before["http_status_url"], "http://127.0.0.1:18790/api/v1/lan/status");
  EXPECT_EQ(before["asr_endpoint_url"], "http://" + lan_ip + ":18790/v1/audio/transcriptions");
  EXPECT_EQ(before["local_brain_target"], "openclaw");
  EXPECT_EQ(before["openclaw_endpoint"], gateway_url);
  // The gateway is online because the config file points at the running fake while the base URL
  // setting is empty.
  EXPECT_EQ(before["openclaw_gateway_online"], true);
  EXPECT_EQ(before["openclaw_detected"], true);
  EXPECT_EQ(before["openclaw_cli_available"], false);
  EXPECT_EQ(before["openclaw_token_configured"], true);
  EXPECT_EQ(before["ollama_detected"], false);
  EXPECT_EQ(before["bind_error"], nullptr);

  // The trailing slash is dropped from the reported ollama_endpoint below.
  state->settings.write([&](DesktopSettings& s) { s.ollama_base_url = ollama.base_url() + "/"; });
  // Runtime values written here replace the port and lan_ip derived from settings, and bind_error
  // passes through as text.
  state->lan_realtime_status->write([](LanRealtimeRuntime& r) {
    r.lan_ip = " 192.168.7.20 ";
    r.port = 18795;
    r.running = false;
    r.bind_error = "0.0.0.0:18799: Address already in use";
  });
  auto after = call("get_lan_realtime_status_cmd");
  EXPECT_EQ(after["port"], 18795);
  EXPECT_EQ(after["lan_ip"], " 192.168.7.20 ") << "the listener's address is used as it was found";
  EXPECT_EQ(after["ollama_detected"], true);
  EXPECT_EQ(after["ollama_endpoint"], ollama.base_url());
  EXPECT_EQ(after["bind_error"], "0.0.0.0:18799: Address already in use");
}

TEST_F(BrainCommands, StatusFindsTheCommandLineWithTheGatewayDown) {
  // Puts the fake openclaw folder ahead of the system folders so the program is found.
  path.emplace("PATH", (cli.folder().string() + ":/usr/bin:/bin").c_str());
  state->settings.write([&](DesktopSettings& s) { s.openclaw_base_url = test::refusing_url() + "/"; });
  auto status = call("get_lan_realtime_status_cmd");
  // A found program counts as detected even with the gateway offline; there is no config file, so
  // no token is configured.
  EXPECT_EQ(status["openclaw_gateway_online"], false);
  EXPECT_EQ(status["openclaw_cli_available"], true);
  EXPECT_EQ(status["openclaw_detected"], true);
  EXPECT_EQ(status["openclaw_token_configured"], false);

  auto probe = call("probe_local_brains_cmd");
  // The probe reports the found program's absolute path and nests the same status report.
  EXPECT_EQ(probe["openclaw_cli_path"], cli.program().string());
  EXPECT_EQ(probe["lan_status"]["openclaw_cli_available"], true);
}

TEST_F(BrainCommands, ProbeWithAndWithoutAConfigurationFile) {
  auto bare = call("probe_local_brains_cmd");
  EXPECT_EQ(keys(bare), (std::vector<std::string>{"lan_status", "openclaw_config_found", "openclaw_config_path",
                                                  "openclaw_detected_port", "openclaw_cli_path", "openclaw_agent_id",
                                                  "ollama_model", "terminal_target"}));
  EXPECT_EQ(bare["lan_status"]["service"], "kalvory-lan-realtime");
  EXPECT_EQ(bare["openclaw_config_found"], false);
  EXPECT_EQ(bare["openclaw_config_path"], (home.path() / ".openclaw/openclaw.json").string());
  // With no config file there is no port, so null is reported rather than a number.
  EXPECT_EQ(bare["openclaw_detected_port"], nullptr);
  EXPECT_EQ(bare["openclaw_cli_path"], "");
  EXPECT_EQ(bare["openclaw_agent_id"], "main");
  EXPECT_EQ(bare["ollama_model"], "llama3:8b");
  EXPECT_EQ(bare["terminal_target"], "Kitty");

  gateway_in_config();
  // The agent id is trimmed in the probe result.
  state->settings.write([](DesktopSettings& s) { s.openclaw_agent_id = " coder "; });
  auto found = call("probe_local_brains_cmd");
  EXPECT_EQ(found["openclaw_config_found"], true);
  EXPECT_EQ(found["openclaw_detected_port"], gateway.server.port());
  EXPECT_EQ(found["openclaw_agent_id"], "coder");
  EXPECT_EQ(found["lan_status"]["openclaw_gateway_online"], true);
}

TEST_F(BrainCommands, TestPromptThroughTheChosenBrain) {
  gateway_in_config();
  // The brain name is trimmed and lower-cased, and a blank prompt is replaced by the default ping
  // text checked below.
  auto through_gateway = call("test_local_brain_chat_cmd", {{"brain", "  OpenClaw "}, {"prompt", "  "}});
  EXPECT_EQ(keys(through_gateway),
            (std::vector<std::string>{"ok", "brain_requested", "brain_used", "reply", "latency_ms", "error"}));
  EXPECT_EQ(through_gateway["ok"], true);
  EXPECT_EQ(through_gateway["brain_requested"], "openclaw");
  EXPECT_EQ(through_gateway["brain_used"], "openclaw:http:main");
  EXPECT_EQ(through_gateway["reply"], "Connected.");
  EXPECT_TRUE(through_gateway["latency_ms"].is_number_unsigned());
  EXPECT_EQ(through_gateway["error"], nullptr);
  auto sent = gateway.chat_requests();
  ASSERT_EQ(sent.size(), 1u);
  // Index 1 because a system message comes first in the request.
  EXPECT_EQ(nlohmann::json::parse(sent[0].body)["messages"][1]["content"],
            "Ping! Confirm in one short sentence that you are connected.");

  // The gateway gone, Ollama answers in its place.
  home.write(".openclaw/openclaw.json", "{}");
  // An empty config object removes the discovered port, so the refusing base URL setting is the
  // address tried.
  state->settings.write([&](DesktopSettings& s) {
    s.openclaw_base_url = test::refusing_url();
    s.ollama_base_url = ollama.base_url();
  });
  // With no brain argument the stored openclaw target is requested; the gateway fails and Ollama
  // answers, tagged as a fallback.
  auto fallback = call("test_local_brain_chat_cmd", {{"prompt", " Hello "}});
  EXPECT_EQ(fallback["ok"], true);
  EXPECT_EQ(fallback["brain_requested"], "openclaw");
  EXPECT_EQ(fallback["brain_used"], "ollama:llama3:8b (openclaw-fallback)");
  EXPECT_EQ(fallback["reply"], "Ollama here.");

  // No brain named: the setting as stored.
  state->settings.write([&](DesktopSettings& s) { s.local_brain_target = "ollama"; });
  // Ollama's compatible chat endpoint now answers 503, and the error carries that status and body.
  ollama.set_compat_chat({503, "text/plain", "loading"});
  // A null brain argument acts as absent, so the stored target is used.
  auto failed = call("test_local_brain_chat_cmd", {{"brain", nullptr}});
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["brain_requested"], "ollama");
  EXPECT_EQ(failed["brain_used"], "ollama-offline");
  EXPECT_EQ(failed["error"], "Ollama HTTP 503: loading");
}

}  // namespace
}  // namespace kh
