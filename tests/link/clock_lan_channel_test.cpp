/*
 * Exercises the encrypted clock LAN channel, from the sealed envelope format up to its two
 * transports. The envelope tests pin known AES-GCM answers, the additional data that binds a
 * request to its challenge and a reply to its request nonce, and the size and encoding limits. The
 * HTTP tests run against SimClockLanChannel, whose counters show how many posts, state reads and
 * refusals each exchange caused, including the single challenge renewal after a refusal. The
 * WebSocket tests share one ClockLanWsSlot across sessions to show when a kept connection is
 * reused, replaced or dropped.
 */
#include <gtest/gtest.h>

#include <thread>

#include "link/clock_lan_channel.h"
#include "state/link_state.h"
#include "support/http_server.h"
#include "support/other_account.h"
#include "support/sim_clock_lan_channel.h"
#include "support/ws_client.h"

namespace kh {
namespace {

using Json = nlohmann::json;
using test::LanReplyFault;
using test::SimClockLanChannel;

// The key is 64 lowercase hex characters, the form open_clock_lan_session accepts; the session
// test shows that one capital letter makes it fail.
const std::string kKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string kChallenge = "00112233445566778899aabbccddeeff";
// A second challenge lets a test make a session's challenge stale by switching the simulated clock
// over to it.
const std::string kNewChallenge = "ffeeddccbbaa99887766554433221100";

// The channel only talks to private addresses; these tests talk to their peer on loopback.
bool loopback_only(std::string_view ip) { return ip == "127.0.0.1"; }

// Raw 32-byte key for the functions that take bytes rather than hex; byte i holds the value i.
std::array<std::uint8_t, 32> key_bytes() {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

ClockLanSession session_for(const std::string& base_url, const std::string& challenge = kChallenge) {
  auto session = open_clock_lan_session(base_url, kKey, challenge, loopback_only);
  EXPECT_TRUE(session) << session.error();
  return session ? *session : ClockLanSession{};
}

HttpClientConfig lan_client() { return direct_clock_http_client(); }

// Folds success and failure into one string, so a single EXPECT_EQ checks either outcome and a
// wrong one prints what actually came back.
std::string error_of(const Result<Json>& result) { return result ? "ok: " + result->dump() : result.error(); }

// Vectors computed with Python's `cryptography` AESGCM from the same key, nonces, labels and
// plaintexts, independently of OpenSSL's EVP interface used here.
TEST(ClockLanEnvelope, KnownAnswers) {
  const std::uint8_t request_nonce[12] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab};
  // The request's additional data is the request label followed by the 32-character challenge hex;
  // the total is 62, so the label is 30 characters.
  std::string request_aad = std::string(kClockLanRequestLabel) + kChallenge;
  ASSERT_EQ(request_aad.size(), 62u);
  auto request = seal_local_intercom_envelope(key_bytes(), request_nonce, request_aad,
                                              "{\"action\":\"local_talk_turn\",\"seq\":7,\"text\":\"\xe4\xbd\xa0\xe5\xa5\xbd\"}");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->nonce, "a0a1a2a3a4a5a6a7a8a9aaab");
  EXPECT_EQ(request->data,
            "nTodTjGibdFAX6W/aBmhsi/YOHz56DYZ7mAEql3YEHDwTHDTjVY2RSu+PurtxyMc4qZkNb0k/zIQhwg9R6ERTzR7j3s=");

  // A session built directly, with no WebSocket slot, is enough for opening a reply, since no
  // network is used.
  ClockLanSession session{key_bytes(), "http://10.0.0.2/", kChallenge, nullptr};
  // The reply's additional data is the reply label followed by the 24-character request nonce hex;
  // the total is 55, so this label is 31 characters.
  std::string reply_aad = std::string(kClockLanReplyLabel) + request->nonce;
  ASSERT_EQ(reply_aad.size(), 55u);
  LocalIntercomEnvelope reply{"101112131415161718191a1b", "Btz3fWvzTsG/ECQ/fRwZP65ydCxzq3XMnVkmSuO8kg8/9Y6+t4IrXA=="};
  auto opened = open_clock_lan_reply(session, reply_aad, reply);
  EXPECT_EQ(error_of(opened), R"(ok: {"ok":true,"reply":"hi"})");
  EXPECT_EQ(envelope_json(reply), R"({"nonce":"101112131415161718191a1b","data":"Btz3fWvzTsG/ECQ/fRwZP65ydCxzq3XMnVkmSuO8kg8/9Y6+t4IrXA=="})");
}

TEST(ClockLanEnvelope, OpeningRefusesWhatDoesNotAuthenticate) {
  ClockLanSession session{key_bytes(), "http://10.0.0.2/", kChallenge, nullptr};
  const std::string aad = std::string(kClockLanReplyLabel) + "a0a1a2a3a4a5a6a7a8a9aaab";
  const std::string good_data = "Btz3fWvzTsG/ECQ/fRwZP65ydCxzq3XMnVkmSuO8kg8/9Y6+t4IrXA==";
  const std::string nonce = "101112131415161718191a1b";
  const std::uint8_t raw_nonce[12] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b};
  auto not_json = seal_local_intercom_envelope(key_bytes(), raw_nonce, aad, "not json");
  ASSERT_TRUE(not_json);
  // The cases separate the checks in order. First the nonce form (24 lowercase hex characters),
  // then the base64 form (padding present, no spaces), then authentication, which catches a
  // too-short ciphertext, a changed first character and a changed nonce. A payload that
  // authenticates but is not JSON fails last, with its own message.
  const std::pair<LocalIntercomEnvelope, std::string> cases[] = {
      {{"101112131415161718191A1B", good_data}, "Invalid clock LAN response nonce"},
      {{"101112131415161718191a", good_data}, "Invalid clock LAN response nonce"},
      {{nonce, "Btz3fWvzTsG/ECQ/fRwZP65ydCxzq3XMnVkmSuO8kg8/9Y6+t4IrXA"}, "Invalid clock LAN response encoding"},
      {{nonce, "Btz3fWvz TsG/ECQ"}, "Invalid clock LAN response encoding"},
      {{nonce, "AAAA"}, "Clock LAN response authentication failed"},
      {{nonce, "Ctz3fWvzTsG/ECQ/fRwZP65ydCxzq3XMnVkmSuO8kg8/9Y6+t4IrXA=="}, "Clock LAN response authentication failed"},
      {{"101112131415161718191a1c", good_data}, "Clock LAN response authentication failed"},
      {*not_json, "Invalid authenticated clock LAN reply"},
  };
  for (const auto& [envelope, expected] : cases) EXPECT_EQ(error_of(open_clock_lan_reply(session, aad, envelope)), expected);
  // Only the final request nonce in the additional data differs from the one the reply was sealed
  // under.
  auto other_request = std::string(kClockLanReplyLabel) + "b0a1a2a3a4a5a6a7a8a9aaab";
  EXPECT_EQ(error_of(open_clock_lan_reply(session, other_request, {nonce, good_data})),
            "Clock LAN response authentication failed")
      << "a reply authenticates only for the request it answers";
}

TEST(ClockLanEnvelope, SealingLimitsAndForm) {
  ClockLanSession session{key_bytes(), "http://10.0.0.2/", kChallenge, nullptr};
  // The dump adds 8 bytes around the value (`{"t":"` and `"}`), so 8184 characters of x give
  // exactly 8192 bytes, the largest command accepted.
  Json exact = {{"t", std::string(8192 - 8, 'x')}};
  ASSERT_EQ(exact.dump().size(), 8192u);
  auto sealed = seal_clock_lan_command(session, exact);
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ(sealed->nonce.size(), 24u);
  EXPECT_EQ(sealed->nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
  // GCM appends a 16-byte tag, so 8192 plaintext bytes become 8208, and padded base64 turns those
  // into (8208 + 2) / 3 * 4 = 10944 characters.
  EXPECT_EQ(sealed->data.size(), (8192 + 16 + 2) / 3 * 4);
  // Opening with the request label and the challenge shows that the command is sealed under
  // exactly that additional data.
  auto plaintext = open_local_intercom_envelope(session.key, std::string(kClockLanRequestLabel) + kChallenge, *sealed);
  ASSERT_TRUE(plaintext);
  EXPECT_EQ(*plaintext, exact.dump());

  // One byte more, 8193 when dumped, is refused before sealing.
  Json over = {{"t", std::string(8192 - 7, 'x')}};
  auto too_big = seal_clock_lan_command(session, over);
  EXPECT_EQ(too_big.ok() ? "" : too_big.error(), "Clock LAN command exceeds the size limit");
  // The bytes 0xff 0xfe are not valid UTF-8, and such a command is refused with its own message
  // rather than sent.
  auto invalid = seal_clock_lan_command(session, Json{{"t", std::string("\xff\xfe")}});
  EXPECT_EQ(invalid.ok() ? "" : invalid.error(), "Invalid clock LAN command");
  EXPECT_NE(seal_clock_lan_command(session, exact)->nonce, sealed->nonce) << "every request has its own nonce";
}

TEST(ClockLanEnvelope, ReadingForms) {
  // Members may come in any order and unknown ones are ignored; a two-element array of nonce then
  // data is read as well.
  auto object = parse_local_intercom_envelope(R"({"data":"d","x":[1],"nonce":"n"})");
  ASSERT_TRUE(object);
  EXPECT_EQ(object->nonce, "n");
  EXPECT_EQ(object->data, "d");
  auto array = parse_local_intercom_envelope(R"(["n","d"])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->data, "d");
  // Refused: missing data, a repeated member, non-string data, arrays of any other length, a bare
  // string, non-JSON text and truncated JSON.
  for (const char* text : {R"({"nonce":"n"})", R"({"nonce":"n","data":"d","nonce":"m"})", R"({"nonce":"n","data":1})",
                           R"(["n","d","e"])", R"(["n"])", R"("n")", "not json", R"({"nonce":"n","data":"d")"})
    EXPECT_FALSE(parse_local_intercom_envelope(text)) << text;
  EXPECT_TRUE(parse_local_intercom_envelope(R"({"nonce":"n","data":"d","inner":{"nonce":"x"}})"))
      << "only members of the envelope itself count";
}

TEST(ClockLanAddress, OnlyPlainHttpToPrivateAddresses) {
  const std::pair<const char*, const char*> accepted[] = {
      {"http://192.168.1.7:8080/", "http://192.168.1.7:8080/"},
      {"http://[fe80::1]/", "http://[fe80::1]/"},
      {"http://10.0.0.5", "http://10.0.0.5/"},
      {"HTTP://172.20.1.1:80/", "http://172.20.1.1/"},
      {"http://[FD00:0:0::7]:81/", "http://[fd00::7]:81/"},
      {"http://169.254.3.4/", "http://169.254.3.4/"},
  };
  // Accepted addresses come back normalized: the scheme is lowercased, the default port 80 is
  // dropped, a trailing slash is added, and IPv6 addresses are lowercased and compressed.
  for (auto [url, normal] : accepted) {
    auto valid = validate_clock_lan_address(url);
    EXPECT_EQ(valid ? *valid : valid.error(), normal) << url;
  }
  const std::string refused = "Clock LAN intercom requires a private or link-local IP address";
  for (const char* url : {"https://192.168.1.7/", "http://192.168.1.7/x", "http://user@192.168.1.7/",
                          "http://user:pw@192.168.1.7/", "http://100.64.0.1/", "http://desk.local/", "http://127.0.0.1/",
                          "http://[::1]/", "http://192.168.1.7/?a=1", "http://192.168.1.7/#f", "http://172.32.0.1/",
                          "ws://192.168.1.7/", "http://[2001:db8::1]/"}) {
    auto result = validate_clock_lan_address(url);
    EXPECT_EQ(result ? *result : result.error(), refused) << url;
  }
  // Text that does not parse as an address at all, including an out-of-range port or an embedded
  // space, gets a separate message.
  for (const char* url : {"", "not a url", "http://192.168.1.7:99999/", "http://192.168.1.7 /"}) {
    auto result = validate_clock_lan_address(url);
    EXPECT_EQ(result ? *result : result.error(), "Invalid clock LAN address") << url;
  }
}

TEST(ClockLanSession, OpeningChecksKeyThenChallengeThenAddress) {
  auto error = [](std::string_view base, std::string_view key, std::string_view challenge) {
    auto s = open_clock_lan_session(base, key, challenge);
    return s ? std::string("ok") : s.error();
  };
  EXPECT_EQ(error("http://10.0.0.2/", kKey, kChallenge), "ok");
  // Key, challenge and address are all bad here and the key error is reported; the following lines
  // repair the earlier inputs one at a time to expose the later checks.
  EXPECT_EQ(error("http://8.8.8.8/", kKey.substr(1), "bad"), "Invalid clock LAN pairing key");
  std::string capital_key = kKey;
  capital_key[10] = 'A';
  EXPECT_EQ(error("http://10.0.0.2/", capital_key, kChallenge), "Invalid clock LAN pairing key");
  // With a valid key, the bad challenge is reported before the public address is.
  EXPECT_EQ(error("http://8.8.8.8/", kKey, "ABCDEF"), "Clock LAN pairing challenge unavailable");
  EXPECT_EQ(error("http://8.8.8.8/", kKey, kChallenge), "Clock LAN intercom requires a private or link-local IP address");
}

// Members initialize in declaration order, so each test's simulated clock exists before
// session_for reads its URL.
class ClockLanHttp : public ::testing::Test {
 protected:
  SimClockLanChannel clock{kKey, kChallenge};
  ClockLanSession session = session_for(clock.base_url());
};

TEST_F(ClockLanHttp, SealedRoundTrip) {
  auto reply = clock_lan_exchange(session, lan_client(), Json{{"action", "ping"}, {"n", 1}});
  EXPECT_EQ(error_of(reply), R"(ok: {"echo":{"action":"ping","n":1},"ok":true})");
  ASSERT_EQ(clock.commands().size(), 1u);
  EXPECT_EQ(clock.commands()[0], (Json{{"action", "ping"}, {"n", 1}}));
  // A plain exchange needs no state read; the challenge is fetched only after the clock refuses a
  // post.
  EXPECT_EQ(clock.state_reads(), 0);
}

// The first post is refused under the old challenge, one state read fetches the new one, the
// session stores it, and the repeated post succeeds: two posts, one read, one refusal.
TEST_F(ClockLanHttp, StaleChallengeIsRenewedOnce) {
  clock.set_challenge(kNewChallenge);
  auto reply = clock_lan_exchange(session, lan_client(), Json{{"action", "ping"}});
  EXPECT_EQ(error_of(reply), R"(ok: {"echo":{"action":"ping"},"ok":true})");
  EXPECT_EQ(session.challenge_hex, kNewChallenge);
  EXPECT_EQ(clock.intercom_posts(), 2);
  EXPECT_EQ(clock.state_reads(), 1);
  EXPECT_EQ(clock.refused(), 1);
}

TEST_F(ClockLanHttp, RenewalRefusals) {
  // The clock refuses although it reports the challenge the session already holds.
  clock.set_key(std::string(64, 'f'));
  // A wrong key on the clock makes the post fail, and the challenge it reports is the one already
  // held, so the exchange stops as rejected.
  EXPECT_EQ(error_of(clock_lan_exchange(session, lan_client(), Json{{"action", "ping"}})), "Clock LAN pairing was rejected");
  EXPECT_EQ(clock.intercom_posts(), 1) << "no second post without a new challenge";

  // A new challenge that still does not open: the second 401 is final.
  clock.set_challenge(kNewChallenge);
  // This time the state read yields a different challenge, so a second post follows; its refusal
  // is reported with the HTTP status, bringing the post count to three.
  EXPECT_EQ(error_of(clock_lan_exchange(session, lan_client(), Json{{"action", "ping"}})),
            "Clock LAN request rejected (HTTP 401)");
  EXPECT_EQ(clock.intercom_posts(), 3);

  // An uppercase, short or empty challenge from the clock is not taken up: the exchange ends as
  // rejected and the fresh session keeps its original challenge.
  for (const char* bad : {"FFEEDDCCBBAA99887766554433221100", "ffee", ""}) {
    ClockLanSession fresh = session_for(clock.base_url());
    clock.set_challenge(bad);
    EXPECT_EQ(error_of(clock_lan_exchange(fresh, lan_client(), Json{{"action", "ping"}})),
              "Clock LAN pairing was rejected")
        << bad;
    EXPECT_EQ(fresh.challenge_hex, kChallenge);
  }
}

TEST_F(ClockLanHttp, RepliesThatDoNotOpen) {
  // The array form and an extra member still open, matching what the envelope reader accepts;
  // missing data gets the HTTP leg's generic invalid-response message.
  const std::pair<LanReplyFault, std::string> cases[] = {
      {LanReplyFault::tampered_tag, "Clock LAN response authentication failed"},
      {LanReplyFault::bound_to_other_nonce, "Clock LAN response authentication failed"},
      {LanReplyFault::capital_nonce, "Invalid clock LAN response nonce"},
      {LanReplyFault::missing_data, "Invalid clock LAN response"},
      {LanReplyFault::array_form, R"(ok: {"echo":{"action":"ping"},"ok":true})"},
      {LanReplyFault::extra_member, R"(ok: {"echo":{"action":"ping"},"ok":true})"},
  };
  for (const auto& [fault, expected] : cases) {
    clock.set_fault(fault);
    EXPECT_EQ(error_of(clock_lan_exchange(session, lan_client(), Json{{"action", "ping"}})), expected)
        << static_cast<int>(fault);
  }
}

TEST_F(ClockLanHttp, ReplySizeLimit) {
  // The HTTP leg accepts a reply set to 8192 and refuses one set to 8193.
  clock.set_reply_size(8192);
  EXPECT_EQ(error_of(clock_lan_exchange(session, lan_client(), Json{{"action", "ping"}})),
            R"(ok: {"echo":{"action":"ping"},"ok":true})");
  clock.set_reply_size(8193);
  EXPECT_EQ(error_of(clock_lan_exchange(session, lan_client(), Json{{"action", "ping"}})),
            "Clock LAN reply exceeds the size limit");
}

TEST(ClockLanHttpReplies, StatusAndBodyTexts) {
  // The handler answers by call count: first a 200 that is not JSON, then a 500 with a 20000-byte
  // body, then an envelope without data; a request body lacking "nonce" gets a 400. The static
  // counter persists across calls, so the three exchanges below must run in this order.
  test::HttpServer server([](const test::ServedRequest& r) {
    if (r.body.find("\"nonce\"") == std::string::npos) return test::ServedResponse{400, "text/plain", "no"};
    static int calls = 0;
    switch (calls++) {
      case 0: return test::ServedResponse{200, "text/plain", "not json"};
      case 1: return test::ServedResponse{500, "text/plain", std::string(20000, 'x')};
      default: return test::ServedResponse{200, "application/json", R"({"nonce":"n"})"};
    }
  });
  auto session = session_for(server.base_url() + "/");
  EXPECT_EQ(error_of(clock_lan_exchange(session, lan_client(), Json::object())), "Invalid clock LAN reply");
  // A 500 is reported by its status alone, whatever its body holds.
  EXPECT_EQ(error_of(clock_lan_exchange(session, lan_client(), Json::object())), "Clock LAN request rejected (HTTP 500)");
  EXPECT_EQ(error_of(clock_lan_exchange(session, lan_client(), Json::object())), "Invalid clock LAN response");
  // The first request shows the content type and the fixed path the HTTP leg posts to.
  EXPECT_EQ(server.requests().at(0).headers.at("content-type"), "application/json");
  EXPECT_EQ(server.requests().at(0).target, "/api/v1/parley/local-intercom");

  // A refused connection gets its own message, distinct from any reply error.
  auto gone = session_for(test::refusing_url() + "/");
  EXPECT_EQ(error_of(clock_lan_exchange(gone, lan_client(), Json::object())), "Clock LAN request failed");
}

class ClockLanWebSocket : public ::testing::Test {
 protected:
  SimClockLanChannel clock{kKey, kChallenge};
  // The shared slot outlives each session that exchange builds and holds the kept connection and
  // its URL between calls.
  std::shared_ptr<ClockLanWsSlot> slot = std::make_shared<ClockLanWsSlot>();

  // Each call opens a fresh session that points at the same slot, so what is tested is reuse
  // across sessions.
  Result<Json> exchange(SimClockLanChannel& peer, const Json& command) {
    ClockLanSession session = session_for(peer.base_url());
    session.ws_slot = slot;
    return clock_lan_exchange(session, lan_client(), command);
  }
};

TEST_F(ClockLanWebSocket, KeptConnectionCarriesSealedExchanges) {
  EXPECT_EQ(error_of(exchange(clock, Json{{"n", 1}})), R"(ok: {"echo":{"n":1},"ok":true})");
  EXPECT_EQ(error_of(exchange(clock, Json{{"n", 2}})), R"(ok: {"echo":{"n":2},"ok":true})");
  EXPECT_EQ(clock.ws_handshakes(), 1) << "the second exchange reuses the connection";
  EXPECT_EQ(clock.intercom_posts(), 0);
  // The kept connection's URL uses the clock's host and port with the local-talk WebSocket path,
  // and the HTTP leg is never used.
  EXPECT_EQ(slot->url, "ws://127.0.0.1:" + std::to_string(clock.port()) + "/api/local-talk/ws");

  clock.set_fault(LanReplyFault::ping_first);
  // With the ping_first fault the exchange still gets its reply over the same connection.
  EXPECT_EQ(error_of(exchange(clock, Json{{"n", 3}})), R"(ok: {"echo":{"n":3},"ok":true})");
  clock.set_fault(LanReplyFault::tampered_tag);
  // A tampered tag fails this exchange, but the handshake count stays at one.
  EXPECT_EQ(error_of(exchange(clock, Json{{"n", 4}})), "Clock LAN response authentication failed");
  EXPECT_EQ(clock.ws_handshakes(), 1) << "a well-formed envelope keeps the connection";
}

TEST_F(ClockLanWebSocket, NewAddressReplacesTheKeptConnection) {
  SimClockLanChannel moved{kKey, kChallenge};
  ASSERT_TRUE(exchange(clock, Json{{"n", 1}}));
  ASSERT_TRUE(exchange(moved, Json{{"n", 2}}));
  EXPECT_EQ(moved.ws_handshakes(), 1);
  // The close is observed asynchronously, so the test polls up to 200 times at 10 ms each, about
  // two seconds.
  for (int i = 0; i < 200 && clock.ws_closed() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(clock.ws_closed(), 1) << "the connection to the old address is closed";
}

TEST_F(ClockLanWebSocket, FailuresDropTheConnection) {
  // Each fault drops the kept connection: the handshake count rises by one per case and the slot
  // is left empty.
  const std::pair<LanReplyFault, std::string> cases[] = {
      {LanReplyFault::binary_first, "Clock WebSocket disconnected"},
      {LanReplyFault::close_instead, "Clock WebSocket disconnected"},
      {LanReplyFault::missing_data, "Invalid clock response"},
  };
  int handshakes = 0;
  for (const auto& [fault, expected] : cases) {
    clock.set_fault(fault);
    EXPECT_EQ(error_of(exchange(clock, Json{{"n", 1}})), expected);
    EXPECT_EQ(clock.ws_handshakes(), ++handshakes);
    EXPECT_FALSE(slot->connection) << expected;
  }
  clock.set_fault(LanReplyFault::none);
  // The WebSocket leg's limit is 16384: a reply set to 16385 fails the read and drops the
  // connection, so both this and the next exchange handshake again.
  clock.set_reply_size(16385);
  EXPECT_EQ(error_of(exchange(clock, Json{{"n", 1}})), "Clock WebSocket read failed");
  clock.set_reply_size(16384);
  EXPECT_EQ(error_of(exchange(clock, Json{{"n", 1}})), R"(ok: {"echo":{"n":1},"ok":true})");
  EXPECT_EQ(clock.ws_handshakes(), handshakes + 2) << "the next exchange connects afresh";

  // Over the WebSocket there is no renewal: the clock drops a request it cannot open.
  clock.set_challenge(kNewChallenge);
  EXPECT_EQ(error_of(exchange(clock, Json{{"n", 1}})), "Clock WebSocket disconnected");
}

TEST_F(ClockLanWebSocket, SilentClockAndNoClock) {
  // A clock that never answers times out, and its connection is dropped.
  clock.set_fault(LanReplyFault::silent);
  EXPECT_EQ(error_of(exchange(clock, Json{{"n", 1}})), "Clock response timed out");
  EXPECT_FALSE(slot->connection);

  // The clock is destroyed after the session is opened, so nothing is listening on its port when
  // the exchange connects.
  auto down = std::make_unique<SimClockLanChannel>(kKey, kChallenge);
  ClockLanSession session = session_for(down->base_url());
  down.reset();
  session.ws_slot = slot;
  EXPECT_EQ(error_of(clock_lan_exchange(session, lan_client(), Json{{"n", 1}})), "Could not connect to clock WebSocket");
}

// A clock address on loopback is a simulated clock; another account listening there hears nothing,
// over either leg: a system account's too (a service may run as one, the clock not).
TEST_F(ClockLanWebSocket, AnotherAccountsListenerOnTheClocksAddressHearsNothing) {
  // Creating accounts and listening under another uid needs root; otherwise the test is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  test::OtherAccounts accounts;
  ASSERT_TRUE(accounts.made()) << "useradd failed";
  for (const auto& account : accounts.all()) {
    SCOPED_TRACE(account.who);
    // The listener takes an ephemeral port under the other account; both legs fail with their
    // connection messages, and the listener must have received no bytes.
    test::OtherAccountListener listener(0, account.uid);
    ASSERT_NE(listener.port(), 0);
    ClockLanSession session = session_for("http://127.0.0.1:" + std::to_string(listener.port()));
    EXPECT_EQ(error_of(clock_lan_exchange(session, lan_client(), Json{{"n", 1}})), "Clock LAN request failed");
    session.ws_slot = slot;
    EXPECT_EQ(error_of(clock_lan_exchange(session, lan_client(), Json{{"n", 1}})),
              "Could not connect to clock WebSocket");
    EXPECT_EQ(listener.received(), "");
  }
}

}  // namespace
}  // namespace kh
