/*
 * Tests chat_with_ai_service_at, which sends a user prompt to the backend named by ai_service: the
 * cloud chat endpoint, a local Ollama model or OpenAI with a key from the system credential store.
 * Cloud tests check the exact request sent and how each reply body maps to text, credits or an
 * error. The local path reports every failure as one message. The OpenAI test also covers
 * test_openai_intercom_key, whose Realtime handshake uses a given key or the stored one. ask fixes
 * the character, locale and prompts, so only settings and endpoints vary.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "chat/chat_router.h"
#include "chat/intercom_key.h"
#include "conversation/realtime_intercom.h"
#include "core/character_store.h"
#include "core/settings.h"
#include "support/fake_ollama.h"
#include "support/fake_openai.h"
#include "support/http_server.h"
#include "support/keyring.h"
#include "support/temp_home.h"
#include "support/ws_client.h"

namespace kh {
namespace {

using test::HttpServer;
using test::ServedRequest;
using test::ServedResponse;

CharacterProfile secretary() {
  CharacterProfile c;
  c.id = "bmo";
  c.tts_voice = "en-US-Aria";
  return c;
}

Result<ChatReply> ask(const DesktopSettings& s, const ChatEndpoints& endpoints = default_chat_endpoints()) {
  return chat_with_ai_service_at(endpoints, s, secretary(), "en-US", "Be kind.", "What time is it?");
}

TEST(ChatRouter, OnlyTheThreeServiceNamesAreKnown) {
  // Names match exactly: capitalised, empty, upper-case and padded spellings all give "Unknown AI
  // service".
  for (const char* service : {"Kalvory", "", "OPENAI", "ollama", " local"}) {
    DesktopSettings s;
    s.ai_service = service;
    s.cloud_api_token = "token";
    auto reply = ask(s);
    ASSERT_FALSE(reply) << service;
    EXPECT_EQ(reply.error(), "Unknown AI service") << service;
  }
}

class CloudChat : public ::testing::Test {
 protected:
  // The server replies with whatever answer holds when the request arrives, so tests change answer
  // between calls; the base URL, token and device id are padded to check trimming.
  CloudChat() : cloud([this](const ServedRequest&) { return answer; }) {
    settings.ai_service = "kalvory";
    settings.cloud_base_url = cloud.base_url() + "/";
    settings.cloud_api_token = "  tok-123 ";
    settings.active_cloud_device_id = "  dev-9 ";
  }
  ServedResponse answer{200, "application/json", R"({"reply":"Hi"})"};
  HttpServer cloud;
  DesktopSettings settings;
};

TEST_F(CloudChat, SendsOneRequestAndReadsTheReply) {
  answer.body = R"({"reply":"  Half past nine.  ","credits_remaining":12})";
  auto reply = ask(settings);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->text, "Half past nine.");
  EXPECT_EQ(reply->credits_remaining, 12);

  auto requests = cloud.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/v1/cloud/chat");
  EXPECT_EQ(requests[0].headers["authorization"], "Bearer tok-123");
  // The token and device id are sent trimmed, tts_language follows the locale, include_tts is
  // false, and the keys go out in alphabetical order.
  EXPECT_EQ(requests[0].body,
            R"({"device_id":"dev-9","include_tts":false,"locale":"en-US","message":"What time is it?",)"
            R"("role_preset":"secretary","system_prompt":"Be kind.","tts_language":"en-US","tts_voice":"en-US-Aria"})");

  settings.active_cloud_device_id = "   ";
  ASSERT_TRUE(ask(settings));
  // A blank device id is sent as null rather than as an empty string.
  EXPECT_EQ(nlohmann::json::parse(cloud.requests().back().body)["device_id"], nullptr);
}

TEST_F(CloudChat, ReplyBodiesAndTheirOutcome) {
  struct Case {
    const char* body;
    std::optional<std::string> text;
    std::optional<std::int64_t> credits;
    std::string error;
  } cases[] = {
      {R"({"ok":false})", {}, {}, "Cloud chat returned ok=false"},
      {R"({"ok":false,"error":"Out of credits"})", {}, {}, "Out of credits"},
      {R"({"ok":false,"error":""})", {}, {}, ""},
      {R"({"ok":false,"error":" padded "})", {}, {}, " padded "},
      {R"({"ok":false,"message":"Slow down"})", {}, {}, "Slow down"},
      {R"({"ok":false,"error":3,"message":"Slow down"})", {}, {}, "Cloud chat returned ok=false"},
      {R"({"ok":"false","reply":"yes"})", "yes", {}, ""},
      {R"({"ok":true,"text":" from text "})", "from text", {}, ""},
      {R"({"reply":"a","credits_remaining":1.5})", "a", {}, ""},
      {R"({"reply":"a","credits_remaining":-3})", "a", -3, ""},
      {R"({"reply":"a","credits_remaining":"12"})", "a", {}, ""},
      {R"({"reply":"a","credits_remaining":18446744073709551615})", "a", {}, ""},
      {R"({"reply":7,"text":"usable"})", {}, {}, "Cloud chat returned empty reply"},
      {R"({"reply":"   ","text":"usable"})", {}, {}, "Cloud chat returned empty reply"},
      {R"({})", {}, {}, "Cloud chat returned empty reply"},
      {R"(["reply"])", {}, {}, "Cloud chat returned empty reply"},
      {R"("text")", {}, {}, "Cloud chat returned empty reply"},
  };
  for (const auto& c : cases) {
    answer.body = c.body;
    auto reply = ask(settings);
    if (c.text) {
      ASSERT_TRUE(reply) << c.body << ": " << reply.error();
      EXPECT_EQ(reply->text, *c.text) << c.body;
      EXPECT_EQ(reply->credits_remaining, c.credits) << c.body;
    } else {
      ASSERT_FALSE(reply) << c.body;
      EXPECT_EQ(reply.error(), c.error) << c.body;
    }
  }
}

TEST_F(CloudChat, TransportStatusAndJsonFailures) {
  answer = ServedResponse{402, "application/json", R"({"reply":"ignored"})"};
  // HTTP errors carry the status and its reason phrase, or "<unknown status code>" for 599, and
  // the body is not read.
  EXPECT_EQ(ask(settings).error(), "Cloud chat HTTP 402 Payment Required");
  answer.status = 599;
  EXPECT_EQ(ask(settings).error(), "Cloud chat HTTP 599 <unknown status code>");
  answer = ServedResponse{200, "application/json", "{not json"};
  EXPECT_EQ(ask(settings).error().rfind("Cloud chat JSON error: ", 0), 0u) << ask(settings).error();

  // A closed loopback port makes the transport fail.
  settings.cloud_base_url = "http://127.0.0.1:" + std::to_string(test::closed_loopback_port());
  auto refused = ask(settings);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("Cloud chat request error: ", 0), 0u) << refused.error();

  cloud.clear_requests();
  settings.cloud_api_token = " \t ";
  // A blank token is refused before anything is sent.
  EXPECT_EQ(ask(settings).error(), "Missing cloud_api_token");
  EXPECT_TRUE(cloud.requests().empty());
}

TEST(LocalChat, GoesThroughTheLocalModelAndHidesItsFailures) {
  test::FakeOllama ollama;
  ollama.install({"llama3:8b"});
  ollama.set_chat_reply("It is **nine**.");
  DesktopSettings s;
  s.ai_service = "local";
  s.ollama_base_url = ollama.base_url();
  // With no model set the single installed model is used, and bold markup is stripped from the
  // reply.
  s.ollama_model = "";
  auto reply = ask(s);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->text, "It is nine.");
  EXPECT_FALSE(reply->credits_remaining);
  auto sent = nlohmann::json::parse(ollama.requests("/api/chat").at(0).body);
  EXPECT_EQ(sent["messages"].dump(),
            R"([{"content":"Be kind.","role":"system"},{"content":"What time is it?","role":"user"}])");
  EXPECT_EQ(sent["model"], "llama3:8b");

  ollama.set_chat(ServedResponse{500, "application/json", "{}"});
  // A failed chat call, two installed models with no model chosen and an unreachable server all
  // give the same message.
  EXPECT_EQ(ask(s).error(), "Local model unavailable");
  ollama.install({"a", "b"});
  EXPECT_EQ(ask(s).error(), "Local model unavailable");
  s.ollama_base_url = "http://127.0.0.1:" + std::to_string(test::closed_loopback_port());
  EXPECT_EQ(ask(s).error(), "Local model unavailable");
}

// One test holds every use of the credential store: a process can reach only the first private
// keyring it starts.
TEST(OpenAiKey, ChatAndRealtimeKeyTestUseTheStoredKey) {
  // The runtime directory is owner-only before the keyring starts, and the test is skipped when no
  // Secret Service can run.
  test::TempHome home;
  std::string runtime = (home.path() / "run").string();
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  test::PrivateKeyring keyring(runtime);
  if (!keyring.running()) GTEST_SKIP() << "no Secret Service for this test: " << keyring.failure();

  test::FakeOpenAi openai;
  ChatEndpoints endpoints{openai.base_url()};
  DesktopSettings s;
  s.ai_service = "openai";
  // With no stored key the chat fails before any request reaches OpenAI.
  EXPECT_EQ(ask(s, endpoints).error(), "OpenAI key unavailable in system credential store");
  EXPECT_TRUE(openai.chat_requests().empty());
  auto none = test_openai_intercom_key(std::nullopt, openai.realtime_url());
  EXPECT_EQ(none ? "" : none.error(), "OpenAI key unavailable in system credential store");

  ASSERT_TRUE(save_intercom_openai_key("sk-test-1"));
  openai.set_chat_reply("  Nine o'clock.  ");
  auto reply = ask(s, endpoints);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->text, "Nine o'clock.");
  EXPECT_FALSE(reply->credits_remaining);
  auto sent = openai.chat_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].headers["authorization"], "Bearer sk-test-1");
  // The default model is gpt-4o-mini, and the request holds only the system and user messages.
  EXPECT_EQ(sent[0].body,
            R"({"messages":[{"content":"Be kind.","role":"system"},{"content":"What time is it?","role":"user"}],)"
            R"("model":"gpt-4o-mini"})");

  openai.set_chat_reply("   ");
  // A blank reply and an empty choices list both count as an empty reply.
  EXPECT_EQ(ask(s, endpoints).error(), "Empty OpenAI reply");
  openai.set_chat(ServedResponse{200, "application/json", R"({"choices":[]})"});
  EXPECT_EQ(ask(s, endpoints).error(), "Empty OpenAI reply");
  openai.set_chat(ServedResponse{401, "application/json", R"({"error":{"message":"bad key"}})"});
  auto refused = ask(s, endpoints);
  ASSERT_FALSE(refused);
  // Only the status code is relied on in the 401 error text.
  EXPECT_NE(refused.error().find("401"), std::string::npos) << refused.error();
  openai.set_chat(ServedResponse{200, "application/json", "<html>"});
  EXPECT_FALSE(ask(s, endpoints));

  // The Realtime key test: the given key when not blank, else the stored one; no session is started.
  auto given = test_openai_intercom_key(std::string("  sk-given  "), openai.realtime_url());
  EXPECT_TRUE(given) << given.error();
  auto stored = test_openai_intercom_key(std::string("   "), openai.realtime_url());
  EXPECT_TRUE(stored) << stored.error();
  auto upgrades = openai.realtime_upgrades_at_least(2);
  ASSERT_EQ(upgrades.size(), 2u);
  EXPECT_EQ(upgrades[0].headers["authorization"], "Bearer sk-given");
  EXPECT_EQ(upgrades[1].headers["authorization"], "Bearer sk-test-1");
  // Both key tests finished the WebSocket upgrade and sent no session messages.
  EXPECT_TRUE(openai.realtime_messages().empty());
}

}  // namespace
}  // namespace kh
