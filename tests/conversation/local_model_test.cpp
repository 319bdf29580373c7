/*
 * Tests cover the local model support: the loopback-only endpoint check, choosing a model from
 * those installed, probing the tags list, the get_local_model_status command, and the chat request
 * and reply. Each probe, status and chat test runs against a FakeOllama, which serves canned tags,
 * show and chat answers and records every request so tests can check what was sent. with_endpoint
 * builds a settings value for the direct probe calls. run_status goes through the real command
 * table and turns its callback reply into a plain return value.
 */
#include <gtest/gtest.h>

#include <future>

#include "state/app_state.h"
#include "state/commands.h"
#include "state/shared_stores.h"
#include "chat/local_model.h"
#include "core/settings.h"
#include "support/fake_ollama.h"
#include "support/ws_client.h"
#include "app/registry.h"

namespace kh {
namespace {

using test::FakeOllama;
using test::ServedResponse;

// Only the endpoint and model are set; every other setting keeps its default.
DesktopSettings with_endpoint(const std::string& url, const std::string& model = "qwen2.5:7b") {
  DesktopSettings s;
  s.ollama_base_url = url;
  s.ollama_model = model;
  return s;
}

// The table is built on the first call and shared by all later calls. The call blocks on the
// promise until the reply callback runs, and a promise takes one value, so a second callback call
// would throw std::future_error.
CommandReply run_status(const std::shared_ptr<AppState>& state, nlohmann::json args) {
  static auto table = build_command_table();
  std::promise<CommandReply> answered;
  dispatch_command(*table, state, "get_local_model_status", {std::move(args)},
                   [&](CommandReply r) { answered.set_value(std::move(r)); });
  return answered.get_future().get();
}

TEST(LocalModelEndpoint, OnlyPlainLoopbackUrlsAreUsed) {
  struct Case {
    const char* setting;
    std::optional<std::string> base;
  } cases[] = {
      {"http://127.0.0.1:11434", "http://127.0.0.1:11434/api/"},
      {"  http://127.0.0.1:11434/  ", "http://127.0.0.1:11434/api/"},
      {"http://localhost:11434/v1/", "http://127.0.0.1:11434/api/"},
      {"http://LOCALHOST:11434/v1", "http://127.0.0.1:11434/api/"},
      {"http://127.0.0.1:8080/ollama/", "http://127.0.0.1:8080/ollama/api/"},
      {"https://127.1.2.3:11434", "https://127.1.2.3:11434/api/"},
      {"http://[::1]:11434", "http://[::1]:11434/api/"},
      {"http://192.168.1.5:11434", std::nullopt},
      {"http://ollama.example:11434", std::nullopt},
      {"http://[::2]:11434", std::nullopt},
      {"ftp://127.0.0.1:11434", std::nullopt},
      {"http://user@127.0.0.1:11434", std::nullopt},
      {"http://user:pw@127.0.0.1:11434", std::nullopt},
      {"http://127.0.0.1:11434/?a=1", std::nullopt},
      {"http://127.0.0.1:11434/#top", std::nullopt},
      {"127.0.0.1:11434", std::nullopt},
      {"not a url", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // Streaming the setting names the failing case in the message.
    EXPECT_EQ(normalize_local_model_endpoint(c.setting), c.base) << c.setting;
  }
}

// A configured name is trimmed and used when it is installed. Otherwise a single installed model
// can stand in. Here "qwen2.5:7b", the default in with_endpoint, behaves like an empty setting,
// while another unknown name such as "mistral" picks nothing. Two candidates with no match, or no
// models at all, give nullopt.
TEST(LocalModelPick, ConfiguredNameOrTheOnlyModel) {
  std::vector<std::string> one{"llama3:8b"};
  std::vector<std::string> two{"a", "llama3:8b"};
  EXPECT_EQ(pick_local_model(" llama3:8b ", two), "llama3:8b");
  EXPECT_EQ(pick_local_model("", one), "llama3:8b");
  EXPECT_EQ(pick_local_model("qwen2.5:7b", one), "llama3:8b");
  EXPECT_EQ(pick_local_model("mistral", one), std::nullopt);
  EXPECT_EQ(pick_local_model("", two), std::nullopt);
  EXPECT_EQ(pick_local_model("qwen2.5:7b", {}), std::nullopt);
}

TEST(LocalModelProbe, ListsOnlyModelsThatRunHere) {
  FakeOllama ollama;
  // The entries are kept when the size is a positive integer, the name is a string and neither
  // remote field is set. Entries named as cloud models, zero, negative, fractional, text or
  // missing sizes, a set remote_host or remote_model, a numeric name and a non-object entry are
  // all dropped. An empty remote_host still counts as local, so "blank-remote" stays. Duplicates
  // collapse, and the result is sorted.
  nlohmann::json models = nlohmann::json::array({
      {{"name", "llama3:8b"}, {"size", 10}},
      {{"name", "qwen3:cloud"}, {"size", 10}},
      {{"name", "gpt-oss-cloud"}, {"size", 10}},
      {{"name", "empty"}, {"size", 0}},
      {{"name", "negative"}, {"size", -4}},
      {{"name", "fraction"}, {"size", 1.5}},
      {{"name", "text-size"}, {"size", "12"}},
      {{"name", "unsized"}},
      {{"name", "remote"}, {"size", 10}, {"remote_host", "https://far.example"}},
      {{"name", "remote-model"}, {"size", 10}, {"remote_model", "x"}},
      {{"name", "blank-remote"}, {"size", 10}, {"remote_host", ""}},
      {{"name", 7}, {"size", 10}},
      "just text",
      {{"name", "b"}, {"size", 3}},
      {{"name", "a"}, {"size", 3}},
      {{"name", "a"}, {"size", 3}},
  });
  ollama.set_tags(ServedResponse{200, "application/json", nlohmann::json{{"models", models}}.dump()});
  // The /v1 form of the endpoint and the host name localhost reach the same tags list.
  std::string port = std::to_string(ollama.server.port());
  auto probe = probe_local_model_server(with_endpoint("http://localhost:" + port + "/v1/"));
  ASSERT_TRUE(std::holds_alternative<LocalModelListing>(probe)) << std::get<std::string>(probe);
  const auto& listing = std::get<LocalModelListing>(probe);
  EXPECT_EQ(listing.base_url, "http://127.0.0.1:" + port + "/api/");
  EXPECT_EQ(listing.models, (std::vector<std::string>{"a", "b", "blank-remote", "llama3:8b"}));
  // The probe makes exactly one request, a GET of the tags list.
  ASSERT_EQ(ollama.requests("/api/tags").size(), 1u);
  EXPECT_EQ(ollama.requests("/api/tags")[0].method, "GET");
}

TEST(LocalModelProbe, BadAnswersAndMissingServersAreOffline) {
  FakeOllama ollama;
  // A non-200 status, an unparsable body, a "models" field that is not an array, and a top-level
  // array all count as "offline".
  for (ServedResponse answer : {ServedResponse{500, "application/json", R"({"models":[]})"},
                                ServedResponse{200, "application/json", "not json"},
                                ServedResponse{200, "application/json", R"({"models":{}})"},
                                ServedResponse{200, "application/json", R"([])"}}) {
    ollama.set_tags(answer);
    auto probe = probe_local_model_server(with_endpoint(ollama.base_url()));
    ASSERT_TRUE(std::holds_alternative<std::string>(probe)) << answer.body;
    EXPECT_EQ(std::get<std::string>(probe), "offline") << answer.body;
  }
  // An empty models array is a valid listing, not a failure.
  ollama.set_tags(ServedResponse{200, "application/json", R"({"models":[]})"});
  auto empty = probe_local_model_server(with_endpoint(ollama.base_url()));
  ASSERT_TRUE(std::holds_alternative<LocalModelListing>(empty));
  EXPECT_TRUE(std::get<LocalModelListing>(empty).models.empty());

  // Nothing listens on this port, so the connection fails and the probe reports "offline".
  auto closed = probe_local_model_server(with_endpoint("http://127.0.0.1:" + std::to_string(test::closed_loopback_port())));
  EXPECT_EQ(std::get<std::string>(closed), "offline");
}

TEST(LocalModelStatus, TheCommandReportsEachState) {
  FakeOllama ollama;
  auto state = std::make_shared<AppState>();
  state->settings.write([&](DesktopSettings& s) {
    s.ollama_base_url = ollama.base_url();
    s.ollama_model = "qwen2.5:7b";
  });
  auto status = [&](nlohmann::json args) {
    auto reply = run_status(state, std::move(args));
    EXPECT_TRUE(reply) << reply.error();
    return reply ? reply->dump() : std::string();
  };

  // A non-loopback endpoint gives "invalid_endpoint" before any request is made, and the following
  // check proves no request was sent.
  EXPECT_EQ(status({{"endpoint", "http://192.168.1.5:11434"}}), R"({"models":[],"status":"invalid_endpoint"})");
  EXPECT_TRUE(ollama.server.requests().empty()) << "a refused endpoint is never contacted";
  EXPECT_EQ(status({{"endpoint", "http://127.0.0.1:" + std::to_string(test::closed_loopback_port())}}),
            R"({"models":[],"status":"offline"})");

  ollama.install({"llama3:8b", "mistral"});
  // The configured "qwen2.5:7b" is not installed and there are two models to choose from, so there
  // is no pick. The reply then has no "model" key.
  EXPECT_EQ(status({}), R"({"models":["llama3:8b","mistral"],"status":"not_configured"})");
  // The argument overrides the setting for this call only.
  EXPECT_EQ(status({{"model", "mistral"}}), R"({"model":"mistral","models":["llama3:8b","mistral"],"status":"ready"})");
  EXPECT_EQ(settings_snapshot(*state).ollama_model, "qwen2.5:7b");
  // Choosing a model posts its name to /api/show to check its capabilities.
  auto shown = ollama.requests("/api/show");
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back().body, R"({"model":"mistral"})");

  ollama.install({"nomic-embed"});
  ollama.set_show(ServedResponse{200, "application/json", R"({"capabilities":["embedding"]})"});
  // The only model is picked, but a capability list that is empty or holds only "embedding" keeps
  // the status at not_configured. The "model" key is still present.
  EXPECT_EQ(status({}), R"({"model":"nomic-embed","models":["nomic-embed"],"status":"not_configured"})");
  ollama.set_show(ServedResponse{200, "application/json", R"({"capabilities":[]})"});
  EXPECT_EQ(status({}), R"({"model":"nomic-embed","models":["nomic-embed"],"status":"not_configured"})");
  // Any doubt about the capabilities counts as capable.
  for (const char* show : {R"({"license":"x"})", R"({"capabilities":"completion"})", "not json"}) {
    ollama.set_show(ServedResponse{404, "application/json", show});
    EXPECT_EQ(status({}), R"({"model":"nomic-embed","models":["nomic-embed"],"status":"ready"})") << show;
  }

  // With "test": true, one chat is sent with a fixed one-word prompt. A failing chat turns ready
  // into test_failed, and the listing stays the same.
  ollama.set_chat_reply("Ready.");
  EXPECT_EQ(status({{"test", true}}), R"({"model":"nomic-embed","models":["nomic-embed"],"status":"ready"})");
  auto chats = ollama.requests("/api/chat");
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(chats[0].body)["messages"],
            nlohmann::json::parse(R"([{"content":"Reply with one word: ready.","role":"user"}])"));
  ollama.set_chat(ServedResponse{500, "application/json", R"({"error":"boom"})"});
  EXPECT_EQ(status({{"test", true}}), R"({"model":"nomic-embed","models":["nomic-embed"],"status":"test_failed"})");
}

// The request is checked as exact text. The given messages are passed through with num_ctx 1024,
// num_predict 120 and stream false, and the keys come out in nlohmann::json's sorted object order.
// The reply is trimmed, and its links and ** markers are removed.
TEST(LocalModelChat, RequestAndReplyShapes) {
  FakeOllama ollama;
  LocalModelTarget target{ollama.base_url() + "/api/", "llama3:8b"};
  nlohmann::json messages = nlohmann::json::array({{{"content", "Be brief."}, {"role", "system"}}});

  ollama.set_chat_reply("  **Sure**, see https://example.com for `more`.  ");
  auto reply = local_model_chat(target, messages);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(ollama.requests("/api/chat").at(0).body,
            R"({"messages":[{"content":"Be brief.","role":"system"}],"model":"llama3:8b",)"
            R"("options":{"num_ctx":1024,"num_predict":120},"stream":false})");
  EXPECT_EQ(reply->find("https"), std::string::npos) << *reply;
  EXPECT_EQ(reply->find("**"), std::string::npos) << *reply;

  // A 400-character reply is cut to at most 100 characters.
  ollama.set_chat_reply(std::string(400, 'a') + " end");
  auto long_reply = local_model_chat(target, messages);
  ASSERT_TRUE(long_reply);
  EXPECT_LE(long_reply->size(), 100u);

  // Each failure maps to one fixed message. Blank, non-string or missing content gives "no
  // speakable reply", a body that is not JSON gives "Invalid", any non-200 status gives
  // "rejected", and the case with the extra flags gives "did not respond".
  struct Case {
    ServedResponse answer;
    const char* error;
  } cases[] = {
      {{200, "application/json", R"({"message":{"content":"  \n  "}})"}, "The local model returned no speakable reply"},
      {{200, "application/json", R"({"message":{"content":7}})"}, "The local model returned no speakable reply"},
      {{200, "application/json", R"({"done":true})"}, "The local model returned no speakable reply"},
      {{200, "application/json", "<html>"}, "Invalid local chat response"},
      {{404, "application/json", R"({"error":"model not found"})"}, "The local chat model rejected this request"},
      {{503, "application/json", "{}"}, "The local chat model rejected this request"},
      {{200, "application/json", "", {}, 0, true}, "The local chat model did not respond"},
  };
  for (const auto& c : cases) {
    ollama.set_chat(c.answer);
    auto failed = local_model_chat(target, messages);
    ASSERT_FALSE(failed) << c.answer.body;
    EXPECT_EQ(failed.error(), c.error) << c.answer.body;
  }
}

}  // namespace
}  // namespace kh
