/*
 * Tests the realtime channel client: deriving a WebSocket address from a base URL, an optional raw
 * address and a ticket; reading a session reply into a ticket record; and starting and stopping
 * the RTC agent against a fake cloud. The fixture records every request and lets a test queue one
 * faulted response per route, so each test checks both what was sent and the exact error text that
 * came back. Agent tests start on the primary provider when the fake cloud has it configured, and
 * otherwise fall back to a WebSocket channel whose derived address is opened and exercised end to
 * end. The last tests cover the clock notice after a start and the session command's request body
 * and balance write.
 */
#include <gtest/gtest.h>

#include "cloud_services/realtime.h"
#include "cloud_fixture.h"
#include "core/builtin_characters.h"
#include "core/character_store.h"
#include "support/live_clock.h"
#include "support/ws_client.h"

namespace kh {
namespace {

using Json = nlohmann::json;

// Each row traces one rule: an absent or blank raw address gives the default path under the base;
// http becomes ws and https wss; a bare host gets wss; a relative raw path replaces the default
// path; an existing query gets "&ticket=" appended; a raw address that already starts with ws or
// wss is trimmed and used as is; an empty ticket adds no query.
TEST(RealtimeAddress, DerivationTable) {
  struct Case {
    std::string base;
    // Absent and whitespace-only raw addresses lead to the same default path.
    std::optional<std::string> raw;
    std::string ticket;
    std::string address;
  };
  const Case cases[] = {
      {"https://cloud.test", std::nullopt, "", "wss://cloud.test/api/v1/realtime/ws"},
      {"http://127.0.0.1:9/", std::nullopt, "T1", "ws://127.0.0.1:9/api/v1/realtime/ws?ticket=T1"},
      {"cloud.test", std::string("  "), "T", "wss://cloud.test/api/v1/realtime/ws?ticket=T"},
      {"https://c.test", std::string("/rt/ws"), "T", "wss://c.test/rt/ws?ticket=T"},
      {"https://c.test", std::string("rt/ws?region=eu"), "T", "wss://c.test/rt/ws?region=eu&ticket=T"},
      {"https://c.test", std::string("https://other.test/ws"), "T", "wss://c.test/https://other.test/ws?ticket=T"},
      {"https://c.test", std::string(" wss://edge.test/ws?ticket=old "), "T", "wss://edge.test/ws?ticket=old"},
      {"https://c.test", std::string("ws://edge.test/ws"), "a b+c", "ws://edge.test/ws?ticket=a b+c"},
      {"HTTPS://c.test", std::nullopt, "", "wss://HTTPS://c.test/api/v1/realtime/ws"},
  };
  // Streaming the base names the failing row, since several rows share a base.
  for (const auto& c : cases) EXPECT_EQ(derive_realtime_ws_url(c.base, c.raw, c.ticket), c.address) << c.base;
}

TEST(RealtimeTicket, ReaderTable) {
  // The last argument is the balance the reader falls back to when the reply carries none; here it
  // is 50.
  auto read = [](const char* text) { return read_realtime_ticket("http://c.test", Json::parse(text), 50); };
  // An empty reply gives an empty ticket, the default address with no query, the fallback balance,
  // no webrtc value and the "websocket" provider.
  auto empty = read("{}");
  EXPECT_EQ(empty.ticket, "");
  EXPECT_EQ(empty.ws_url, "ws://c.test/api/v1/realtime/ws");
  EXPECT_EQ(empty.credits_balance, 50);
  EXPECT_FALSE(empty.webrtc.has_value());
  EXPECT_EQ(empty.active_rtc_provider, "websocket");

  // "session_ticket" is read as the ticket when "ticket" is missing.
  EXPECT_EQ(read(R"({"session_ticket":"S"})").ws_url, "ws://c.test/api/v1/realtime/ws?ticket=S");
  // The first key present wins even when it is empty. The empty "ticket" shadows "token", and the
  // empty "ws_url" shadows "url", so the default address is used with no query.
  auto first_wins = read(R"({"ticket":"","token":"T","ws_url":"","url":"/x"})");
  EXPECT_EQ(first_wins.ticket, "");
  EXPECT_EQ(first_wins.ws_url, "ws://c.test/api/v1/realtime/ws");
  // A numeric ticket is written as its decimal text, and "url" supplies the relative path when
  // "ws_url" is missing.
  EXPECT_EQ(read(R"({"url":"/x","ticket":5})").ws_url, "ws://c.test/x?ticket=5");
  // A fractional balance is rounded to the nearest integer: 12.6 becomes 13.
  EXPECT_EQ(read(R"({"credits_balance":12.6})").credits_balance, 13);
  // A balance given as text is not read, so the later "balance" key supplies 4.
  EXPECT_EQ(read(R"({"credits_balance":"9","balance":4})").credits_balance, 4);
  EXPECT_EQ(read(R"({"webrtc":{"provider":"agora"}})").active_rtc_provider, "agora");
  // A webrtc value given as a string is kept as that text, and the provider stays at its default.
  auto text_webrtc = read(R"({"webrtc":"sdp"})");
  EXPECT_EQ(text_webrtc.active_rtc_provider, "websocket");
  EXPECT_EQ(*text_webrtc.webrtc, "sdp");
  // A top-level "rtc_provider" takes precedence over the provider nested in the webrtc object.
  EXPECT_EQ(read(R"({"rtc_provider":"r","webrtc":{"provider":"w"}})").active_rtc_provider, "r");
}

TEST(RealtimeTicket, RequestFailures) {
  test::CloudFixture f;
  f.cloud.add_account("u@k.test", "password123", "U", 10);
  std::string token = f.cloud.sign_in_token("u@k.test");
  Json body{{"locale", "en-US"}};
  // A whitespace-only token is refused before any request is made, which the next line confirms.
  EXPECT_EQ(request_realtime_session(f.cloud.base_url(), " \t", body, 0).error(), "Kalvory Cloud account is not signed in");
  EXPECT_TRUE(f.cloud.requests().empty());

  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  // A non-2xx status is an error even when the body carries a ticket. A 200 with "ok" false is
  // also an error, with its code in brackets. An empty body fails to parse, and only the prefix is
  // compared because the parser's own message follows it.
  const Case cases[] = {
      {401, R"({"ticket":"x","message":"expired"})", "HTTP 401: expired"},
      {200, R"({"ok":false,"code":"NO","message":"nope"})", "HTTP 200 [NO]: nope"},
      {200, "", "Failed parsing realtime session JSON: "},
  };
  for (const auto& c : cases) {
    test::ServedResponse r;
    r.status = c.status;
    r.body = c.body;
    // Each fault answers one request only, so the next case's request gets its own scripted reply.
    f.cloud.fault("POST", "/api/v1/realtime/session", r, 1);
    auto got = request_realtime_session(f.cloud.base_url(), token, body, 0);
    ASSERT_FALSE(got.ok());
    // rfind(prefix, 0) == 0 is a starts-with check.
    EXPECT_EQ(got.error().rfind(c.error, 0), 0u) << got.error();
  }
  // The closed address refuses connections, so the failure is a transport error with its own
  // prefix.
  EXPECT_EQ(request_realtime_session(test::CloudFixture::closed_url(), token, body, 0).error().rfind(
                "Realtime session request failed: ", 0),
            0u);
}

// The signed-in account holds 120 credits while the local balance is set to a stale 5, so each
// test can tell whether a cloud reply rewrote the balance.
class RtcAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    f.cloud.add_account("u@k.test", "password123", "U", 120);
    f.sign_in_as("u@k.test");
    f.state->settings.write([](DesktopSettings& s) {
      s.asr_locale = "zh-TW";
      s.cloud_tts_voice = "zh-TW-HsiaoChenNeural";
      s.cloud_credits_balance = 5;
    });
  }
  // Queues a single response for the next POST to the path; later requests get the fake cloud's
  // normal answer.
  void script(const std::string& path, int status, const std::string& body) {
    test::ServedResponse r;
    r.status = status;
    r.body = body;
    f.cloud.fault("POST", path, r, 1);
  }
  test::CloudFixture f;
};

TEST_F(RtcAgent, StartsOnAgoraWhenTheCloudHasIt) {
  f.cloud.edit_services([](test::FakeCloudServices& s) { s.agora_configured = true; });
  // A blank mode and no device id lead to the defaults "cloud_sandbox_agent" and
  // "desktop-companion" in the sent body.
  auto session = start_agora_rtc_agent(*f.state, " ", std::nullopt);
  ASSERT_TRUE(session.ok()) << session.error();
  auto sent = Json::parse(f.cloud.requests_to("POST", "/api/v1/realtime/agora/start")[0].body);
  EXPECT_EQ(sent, (Json{{"device_id", "desktop-companion"}, {"locale", "zh-TW"}, {"mode", "cloud_sandbox_agent"},
                        {"tts_voice", "zh-TW-HsiaoChenNeural"}, {"ui_locale", "en"}}));
  EXPECT_EQ(session->provider, "agora-parley");
  EXPECT_FALSE(session->degraded_to_edge_do);
  EXPECT_EQ(session->uid, "1001");
  // The start reply's balance replaces the stale local 5 with the account's 120.
  EXPECT_EQ(f.settings().cloud_credits_balance, 120);

  // The session id is trimmed before the stop request, so the padding does not cause a lookup
  // miss.
  auto stopped = stop_agora_rtc_agent(*f.state, " " + session->session_id + " ");
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  EXPECT_TRUE(stopped->ok);
  EXPECT_EQ(stopped->status, "stopped");
  // The stop JSON keeps this key order and writes null for credits_remaining when the reply gave
  // none.
  EXPECT_EQ(rtc_agent_stop_json(*stopped).dump(), R"({"ok":true,"session_id":")" + session->session_id +
                                                       R"(","status":"stopped","message":"","credits_remaining":null})");
  // The cloud no longer knows the agent; a plain id gets the cloud's error.
  EXPECT_EQ(stop_agora_rtc_agent(*f.state, session->session_id).error(), "HTTP 404 [SESSION_NOT_FOUND]: No such agent session");
}

// With the primary provider not configured, the fake cloud answers the start with 503
// AGORA_NOT_CONFIGURED, which is a status that falls back to a ticket request on the session
// route.
TEST_F(RtcAgent, FallsBackToTheWebSocketChannelAndTheAddressOpens) {
  // The device id is trimmed before it is sent, as the ticket body below shows.
  auto session = start_agora_rtc_agent(*f.state, "persona_copilot", std::string(" dev-7 "));
  ASSERT_TRUE(session.ok()) << session.error();
  EXPECT_TRUE(session->degraded_to_edge_do);
  EXPECT_EQ(session->channel, "kalvory-edge-do");
  EXPECT_EQ(session->status, "degraded");
  EXPECT_EQ(session->provider, "edge-do-websocket");
  // The fallback id is "edge-do-" followed by the first ten bytes of the ticket.
  EXPECT_EQ(session->session_id, "edge-do-" + session->token.substr(0, 10));
  EXPECT_EQ(session->message, "Agora Parley unavailable (HTTP 503 [AGORA_NOT_CONFIGURED]: Agora conversational AI is not "
                              "configured); using Edge DO smooth fallback.");
  EXPECT_EQ(session->credits_remaining, 120);
  EXPECT_EQ(f.settings().cloud_credits_balance, 120);
  // The fallback request names the mode as "remote_mode", where the primary start uses "mode".
  auto ticket_body = Json::parse(f.cloud.requests_to("POST", "/api/v1/realtime/session")[0].body);
  EXPECT_EQ(ticket_body, (Json{{"device_id", "dev-7"}, {"locale", "zh-TW"}, {"remote_mode", "persona_copilot"},
                               {"tts_voice", "zh-TW-HsiaoChenNeural"}, {"ui_locale", "en"}}));

  // The derived address reaches the cloud's WebSocket, which accepts the ticket it carries.
  std::string prefix = "ws://127.0.0.1:" + std::to_string(f.cloud.port());
  // The address must start with the fake cloud's loopback origin; stripping that origin leaves the
  // path and query the client connects to.
  ASSERT_EQ(session->fallback_ws_url.rfind(prefix, 0), 0u) << session->fallback_ws_url;
  std::string error;
  auto ws = test::WsClient::connect(f.cloud.port(), session->fallback_ws_url.substr(prefix.size()), {}, &error);
  ASSERT_TRUE(ws) << error;
  ASSERT_TRUE(ws->send_text(R"({"type":"session.start"})"));
  auto ready = ws->read(std::chrono::seconds(10));
  ASSERT_TRUE(ready);
  EXPECT_EQ(Json::parse(*ready)["type"], "session.ready");
  // The cloud saw exactly one ticket on its socket: the one issued to this session.
  EXPECT_EQ(f.cloud.realtime_socket_tickets(), std::vector<std::string>{session->token});
  // A binary frame whose bytes are not UTF-8 is taken without an answer, and the channel goes on
  // echoing text.
  ASSERT_TRUE(ws->send_binary(std::string("\xA1\x13\x7F\x00", 4)));
  ASSERT_TRUE(ws->send_text(R"({"type":"ping"})"));
  auto echo = ws->read(std::chrono::seconds(10));
  ASSERT_TRUE(echo) << "the channel ended after the binary frame";
  EXPECT_EQ(Json::parse(*echo), (Json{{"type", "echo"}, {"data", R"({"type":"ping"})"}}));

  // A forged ticket is turned away.
  auto forged = test::WsClient::connect(f.cloud.port(), "/api/v1/realtime/ws?ticket=forged", {}, &error);
  ASSERT_TRUE(forged) << error;
  ASSERT_TRUE(forged->send_text(R"({"type":"session.start"})"));
  auto refused = forged->read(std::chrono::seconds(10));
  ASSERT_TRUE(refused);
  EXPECT_EQ(Json::parse(*refused)["type"], "error");

  // The fallback id stops even though the cloud has no such agent.
  auto stopped = stop_agora_rtc_agent(*f.state, session->session_id);
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  EXPECT_EQ(stopped->message, "Edge DO fallback channel stopped.");
  // Even with the stop route scripted to fail, an id with the fallback prefix still stops
  // successfully.
  script("/api/v1/realtime/agora/stop", 501, "");
  EXPECT_TRUE(stop_agora_rtc_agent(*f.state, "edge-do-abc").ok());
}

TEST_F(RtcAgent, WhichFailuresFallBack) {
  // A 402 ends the start with the cloud's error, and the next check shows no fallback ticket was
  // requested.
  script("/api/v1/realtime/agora/start", 402, R"({"code":"INSUFFICIENT_CREDITS","message":"Not enough credits"})");
  EXPECT_EQ(start_agora_rtc_agent(*f.state, "m", std::nullopt).error(),
            "HTTP 402 [INSUFFICIENT_CREDITS]: Not enough credits");
  EXPECT_TRUE(f.cloud.requests_to("POST", "/api/v1/realtime/session").empty());

  // A 500 falls back; when the fallback also fails, both messages are joined into one error.
  script("/api/v1/realtime/agora/start", 500, R"({"message":"agora down"})");
  script("/api/v1/realtime/session", 500, R"({"message":"edge down"})");
  EXPECT_EQ(start_agora_rtc_agent(*f.state, "m", std::nullopt).error(),
            "HTTP 500: agora down; Edge DO fallback failed: HTTP 500: edge down");

  script("/api/v1/realtime/agora/start", 200, "not json");
  EXPECT_EQ(start_agora_rtc_agent(*f.state, "m", std::nullopt).error().rfind("Failed parsing agora/start JSON: ", 0), 0u);

  // A bare success reply still yields a session, with a generated id, status "ready" and no
  // remaining credits.
  script("/api/v1/realtime/agora/start", 200, R"({"ok":true})");
  auto minimal = start_agora_rtc_agent(*f.state, "m", std::nullopt);
  ASSERT_TRUE(minimal.ok());
  // The generated id is a six-character prefix followed by 32 lowercase hex digits; the next check
  // starts at index 6 so it tests only the hex part.
  EXPECT_EQ(minimal->session_id.size(), 6u + 32u);
  EXPECT_EQ(minimal->session_id.find_first_not_of("0123456789abcdef", 6), std::string::npos);
  EXPECT_EQ(minimal->status, "ready");
  EXPECT_EQ(minimal->credits_remaining, std::nullopt);

  // No reply arrives at all, so the balance keeps the stale 5, as it did through every earlier
  // start in this test that gave no credits.
  f.set_base_url(test::CloudFixture::closed_url());
  EXPECT_EQ(start_agora_rtc_agent(*f.state, "m", std::nullopt).error().rfind("Agora RTC start request failed: ", 0), 0u);
  EXPECT_EQ(f.settings().cloud_credits_balance, 5);
}

// A refusal of the account ends the start; a missing or malformed route of the cloud falls back.
TEST_F(RtcAgent, RefusalsEndTheStartOtherStatusesFallBack) {
  struct Case {
    int status;
    bool falls_back;
  };
  // 401 and 403 end the start; 400 and 404 fall back. Requests are cleared first so each case
  // counts only its own fallback request.
  for (const auto& c : {Case{401, false}, Case{403, false}, Case{400, true}, Case{404, true}}) {
    SCOPED_TRACE(c.status);
    f.cloud.clear_requests();
    script("/api/v1/realtime/agora/start", c.status, R"({"code":"C","message":"refused"})");
    auto started = start_agora_rtc_agent(*f.state, "m", std::nullopt);
    EXPECT_EQ(f.cloud.requests_to("POST", "/api/v1/realtime/session").size(), c.falls_back ? 1u : 0u);
    if (!c.falls_back) {
      EXPECT_EQ(started.error(), "HTTP " + std::to_string(c.status) + " [C]: refused");
      continue;
    }
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_TRUE(started->degraded_to_edge_do);
    EXPECT_EQ(started->message, "Agora Parley unavailable (HTTP " + std::to_string(c.status) +
                                    " [C]: refused); using Edge DO smooth fallback.");
  }
}

// The fallback id carries the ticket's first ten bytes, never half a character.
TEST_F(RtcAgent, FallbackSessionIdFromTheTicket) {
  // Four three-byte characters make 12 bytes. A ten-byte cut would split the fourth character, so
  // the id keeps three characters, nine bytes. Shorter tickets, including an empty one, are kept
  // whole.
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "edge-do-abc"},
      {"", "edge-do-"},
      {"0123456789abcdef", "edge-do-0123456789"},
      {"\xE7\xA5\xA8\xE7\xA5\xA8\xE7\xA5\xA8\xE7\xA5\xA8", "edge-do-\xE7\xA5\xA8\xE7\xA5\xA8\xE7\xA5\xA8"},
  };
  for (const auto& [ticket, id] : cases) {
    // Both routes are scripted in every pass: the 503 forces the fallback and the session reply
    // sets the ticket.
    script("/api/v1/realtime/agora/start", 503, "{}");
    script("/api/v1/realtime/session", 200, Json{{"ticket", ticket}}.dump());
    auto started = start_agora_rtc_agent(*f.state, "m", std::nullopt);
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_EQ(started->session_id, id);
    EXPECT_EQ(started->token, ticket);
  }
}

// A stop the cloud answers with "ok" false is reported, not an error.
TEST_F(RtcAgent, StopAnsweredNotOkIsReported) {
  script("/api/v1/realtime/agora/stop", 200, R"({"ok":false})");
  // The id is trimmed before it is reported back, as the id check below shows.
  auto stopped = stop_agora_rtc_agent(*f.state, " agora-1 ");
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  EXPECT_FALSE(stopped->ok);
  EXPECT_EQ(stopped->session_id, "agora-1");
  EXPECT_EQ(stopped->status, "stopped");
}

TEST(RtcAgentReply, DegradedRuleAndSignInTexts) {
  // An engine that mentions edge in any letter case, or a status of "DEGRADED", marks the reply
  // degraded.
  EXPECT_TRUE(read_rtc_agent_reply(Json::parse(R"({"engine":"Cloud-EDGE-relay"})")).degraded_to_edge_do);
  EXPECT_TRUE(read_rtc_agent_reply(Json::parse(R"({"status":"DEGRADED"})")).degraded_to_edge_do);
  // An explicit boolean "degraded" of false overrides an edge provider. The text "true" counts
  // only together with a true "fallback".
  EXPECT_FALSE(read_rtc_agent_reply(Json::parse(R"({"degraded":false,"provider":"edge"})")).degraded_to_edge_do);
  EXPECT_TRUE(read_rtc_agent_reply(Json::parse(R"({"degraded":"true","fallback":true})")).degraded_to_edge_do);
  EXPECT_FALSE(read_rtc_agent_reply(Json::parse(R"({"degraded":"true"})")).degraded_to_edge_do);
  // A provider that is present but empty is kept empty, and the engine "edge" then does not mark
  // the reply degraded.
  auto blank = read_rtc_agent_reply(Json::parse(R"({"provider":"","engine":"edge"})"));
  EXPECT_EQ(blank.provider, "");
  EXPECT_FALSE(blank.degraded_to_edge_do);

  // The fixture is not signed in, so each start below ends at the sign-in check with text in the
  // current language.
  test::CloudFixture f;
  // zh-HK shares the zh-TW text, and ja gets the English text.
  for (auto [language, text] : std::vector<std::pair<std::string, std::string>>{
           {"zh-TW", "請先登入 Kalvory 雲端帳號再啟用 Agora / TEN 即時語音通道"},
           {"zh-HK", "請先登入 Kalvory 雲端帳號再啟用 Agora / TEN 即時語音通道"},
           {"zh-CN", "请先登录 Kalvory 云端账号再启用 Agora / TEN 实时语音通道"},
           {"ja", "Please sign in to Kalvory Cloud before starting the Agora / TEN RTC channel."}}) {
    f.state->settings.write([&](DesktopSettings& s) { s.language = language; });
    EXPECT_EQ(start_agora_rtc_agent(*f.state, "m", std::nullopt).error(), text) << language;
  }
  // The stop's sign-in message stays in English while the language is ja.
  EXPECT_EQ(stop_agora_rtc_agent(*f.state, "x").error(), "Kalvory Cloud account is not signed in");
  f.set_token("t");
  // With a token present, a blank id is refused before any request; the next line shows the whole
  // test sent nothing.
  EXPECT_EQ(stop_agora_rtc_agent(*f.state, "  ").error(), "Missing Agora session_id");
  EXPECT_TRUE(f.cloud.requests().empty());
}

// The notice a connected clock shows after a start, over the simulated clock's USB line.
TEST(RtcAgentClock, ConnectedClockGetsTheNotice) {
  test::LiveClock live;
  live.use("usb");
  test::FakeCloud cloud;
  std::string token = cloud.sign_in_token("u@k.test");
  live.state->settings.write([&](DesktopSettings& s) {
    s.cloud_base_url = cloud.base_url();
    s.cloud_api_token = token;
  });
  test::ServedResponse long_provider;
  // A 200-character provider name exceeds the notice length, so the cut can be observed.
  long_provider.body = Json{{"provider", std::string(200, 'p')}}.dump();
  cloud.fault("POST", "/api/v1/realtime/agora/start", long_provider, 1);
  ASSERT_TRUE(start_agora_rtc_agent(*live.state, "m", std::nullopt).ok());
  EXPECT_EQ(live.mcp_count("notify"), 0u);  // the snapshot says no clock

  live.state->glint_state.write([](GlintState& g) { g.connected = true; });
  cloud.fault("POST", "/api/v1/realtime/agora/start", long_provider, 1);
  ASSERT_TRUE(start_agora_rtc_agent(*live.state, "m", std::nullopt).ok());
  ASSERT_EQ(live.mcp_count("notify"), 1u);
  std::vector<Json> notices;
  for (const auto& record : live.sim.mcp_commands())
    if (record.command.value("action", "") == "notify") notices.push_back(record.command);
  ASSERT_EQ(notices.size(), 1u);
  // The notice is "Agora RTC Active (" plus the provider, cut to 96 characters, followed by "...".
  EXPECT_EQ(notices[0]["message"], ("Agora RTC Active (" + std::string(200, 'p')).substr(0, 96) + "...");
}

TEST(RealtimeSessionCommand, CharacterRoleProvidersAndBalance) {
  test::CloudFixture f;
  f.cloud.add_account("u@k.test", "password123", "U", 40);
  // The default active character is a local one: refused before the sign-in is even looked at.
  EXPECT_EQ(create_realtime_session(*f.state).error(), "The local companion uses USB or your local network");

  // With a blank active avatar id, the body takes the avatar id from the clock state.
  f.state->characters.write([](CharacterStore& c) { c.active_avatar_id = " "; });
  f.state->glint_state.write([](GlintState& g) { g.avatar_id = "bmo"; });
  f.state->settings.write([](DesktopSettings& s) {
    // An "AUTO" TTS provider is left out of the body, and the ASR provider is trimmed before it is
    // sent.
    s.cloud_tts_provider = "AUTO";
    s.cloud_asr_provider = "  deepgram ";
    s.cloud_credits_balance = 40;
  });
  EXPECT_EQ(create_realtime_session(*f.state).error(), "Kalvory Cloud account is not signed in");
  f.sign_in_as("u@k.test");
  auto same = create_realtime_session(*f.state);
  ASSERT_TRUE(same.ok()) << same.error();
  auto body = Json::parse(f.cloud.requests_to("POST", "/api/v1/realtime/session")[0].body);
  EXPECT_EQ(body["avatar_id"], "bmo");
  EXPECT_EQ(body["role_preset"], "secretary");
  EXPECT_FALSE(body.contains("tts_provider"));
  EXPECT_EQ(body["asr_provider"], "deepgram");
  // The reply's balance equals the local 40, so no settings event is emitted.
  EXPECT_EQ(f.count("glint://settings"), 0u);  // the balance did not change

  // A stale local balance of 1 makes the reply write 40 and emit exactly one settings event.
  f.state->settings.write([](DesktopSettings& s) { s.cloud_credits_balance = 1; });
  auto changed = create_realtime_session(*f.state);
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(f.count("glint://settings"), 1u);
  EXPECT_EQ(f.settings().cloud_credits_balance, 40);
  auto keys = std::vector<std::string>();
  auto written = realtime_ticket_json(*changed);
  for (auto& [k, v] : written.items()) keys.push_back(k);
  // The written ticket JSON keeps this key order.
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "ticket", "ws_url", "credits_balance", "webrtc", "active_rtc_provider"}));
}

}  // namespace
}  // namespace kh
