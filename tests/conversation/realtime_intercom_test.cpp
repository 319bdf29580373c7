/*
 * Tests the OpenAI Realtime voice exchange against a local fake service. It covers sample-rate
 * conversion, the exact messages one session sends, how server events become a reply or an error,
 * and failures while the connection is being opened. The event helpers turn JSON into the text
 * frames the fake replays. exchange opens a connection and hands it to the session runner, and
 * both steps share one deadline. The fake records every upgrade request and client message so each
 * test can inspect them afterwards.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "conversation/realtime_intercom.h"
#include "link/base64.h"
#include "support/fake_openai.h"
#include "support/other_account.h"

namespace kh {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Serialises one server event to the JSON text the fake sends as a frame.
std::string event(Json e) { return e.dump(); }
// The delta carries `bytes` raw bytes, base64-encoded; at 24 kHz with two bytes per sample, 4800
// bytes make 2400 samples.
std::string audio_delta(std::size_t bytes) {
  return event({{"type", "response.output_audio.delta"}, {"delta", base64_encode(std::string(bytes, '\x10'))}});
}
// Only the "completed" status yields a reply; the failure table shows "cancelled" rejected.
std::string done(const char* status) { return event({{"type", "response.done"}, {"response", {{"status", status}}}}); }

// Opens, then runs one session with fixed instructions. A connect error is returned unchanged, and
// the same deadline bounds both steps, so time spent connecting is taken from the session.
Result<RealtimeIntercomReply> exchange(test::FakeOpenAi& openai, const std::vector<std::int16_t>& samples,
                                       const std::vector<std::pair<std::string, std::string>>& history = {}) {
  auto deadline = Clock::now() + 20s;
  // The surrounding spaces are trimmed before use: the upgrade later carries "Bearer sk-live".
  auto connection = connect_realtime_intercom("  sk-live  ", openai.realtime_url(), deadline);
  if (!connection) return fail(connection.error());
  return run_realtime_intercom_session(std::move(*connection), samples, "Be brief.", history, deadline);
}

// Output length is n*3/2 rounded down (3 gives 4, 1 gives 1, 16000 gives 24000). Output sample j
// sits at input position 2j/3; for {-1, -2}, j=1 falls at -1.67, which truncates to -1.
TEST(RealtimeIntercom, UpsamplesByIntegerInterpolation) {
  EXPECT_EQ(upsample_16k_to_24k({0, 300, 600}), (std::vector<std::int16_t>{0, 200, 400, 600}));
  EXPECT_EQ(upsample_16k_to_24k({7}), (std::vector<std::int16_t>{7}));
  EXPECT_EQ(upsample_16k_to_24k({}), (std::vector<std::int16_t>{}));
  EXPECT_EQ(upsample_16k_to_24k({-1, -2}), (std::vector<std::int16_t>{-1, -1, -2}));  // truncation toward zero
  EXPECT_EQ(upsample_16k_to_24k(std::vector<std::int16_t>(16000, 1)).size(), 24000u);
}

TEST(RealtimeIntercom, OneExchangeSendsEverythingThenReadsTheAnswer) {
  test::FakeOpenAi openai;
  openai.set_realtime_events({
      event({{"type", "session.updated"}}),
      event({{"type", "conversation.item.input_audio_transcription.completed"}, {"transcript", "what time is it"}}),
      audio_delta(4800),
      event({{"type", "response.output_audio_transcript.done"}, {"transcript", "Nine."}}),
      audio_delta(4801),  // a trailing odd byte is ignored
      done("completed"),
  });
  // The empty assistant answer in the second pair is not sent, so three history items go out
  // rather than four.
  std::vector<std::pair<std::string, std::string>> history{{"hi", "hello"}, {"again", ""}};
  // One second at 16 kHz becomes 24000 samples, or 48000 bytes, sent as two appends of 24000 bytes
  // each.
  auto reply = exchange(openai, std::vector<std::int16_t>(16000, 5), history);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->user_transcript, "what time is it");
  EXPECT_EQ(reply->assistant_transcript, "Nine.");
  // 9601 bytes at 24 kHz: 4800 samples, 3200 at 16 kHz, half a byte each plus the block header.
  EXPECT_EQ(reply->clip.size(), 4u + 1600u);

  auto upgrades = openai.realtime_upgrades();
  ASSERT_EQ(upgrades.size(), 1u);
  // The model is chosen by the query of the upgrade target.
  EXPECT_EQ(upgrades[0].target, "/v1/realtime?model=gpt-realtime");
  EXPECT_EQ(upgrades[0].headers["authorization"], "Bearer sk-live");

  auto sent = openai.realtime_messages();
  // Counts session.update, three history items, two audio appends, then commit and
  // response.create.
  ASSERT_EQ(sent.size(), 1u + 3u + 2u + 2u);
  // Object members dump in sorted key order. turn_detection is null, and the client itself commits
  // the buffer and asks for the response (sent[6], sent[7]).
  EXPECT_EQ(sent[0].dump(),
            R"({"session":{"audio":{"input":{"format":{"rate":24000,"type":"audio/pcm"},"transcription":)"
            R"({"model":"whisper-1"},"turn_detection":null},"output":{"format":{"rate":24000,"type":"audio/pcm"},)"
            R"("voice":"alloy"}},"instructions":"Be brief.","output_modalities":["audio"],"type":"realtime"},)"
            R"("type":"session.update"})");
  EXPECT_EQ(sent[1].dump(),
            R"({"item":{"content":[{"text":"hi","type":"input_text"}],"role":"user","type":"message"},)"
            R"("type":"conversation.item.create"})");
  // History answers go as assistant items with output_text content, while user turns use
  // input_text.
  EXPECT_EQ(sent[2]["item"]["role"], "assistant");
  EXPECT_EQ(sent[2]["item"]["content"][0]["type"], "output_text");
  EXPECT_EQ(sent[3]["item"]["content"][0]["text"], "again");
  EXPECT_EQ(sent[4]["type"], "input_audio_buffer.append");
  EXPECT_EQ(base64_decode(sent[4]["audio"].get<std::string>())->size(), 24000u);
  EXPECT_EQ(base64_decode(sent[5]["audio"].get<std::string>())->size(), 24000u);
  EXPECT_EQ(sent[6], (Json{{"type", "input_audio_buffer.commit"}}));
  EXPECT_EQ(sent[7], (Json{{"type", "response.create"}}));
}

// Empty input sends no append, yet the commit and response.create still go out. A reply with no
// transcript events yields empty strings rather than an error.
TEST(RealtimeIntercom, NoAudioStillCommitsAndMissingTranscriptsAreEmpty) {
  test::FakeOpenAi openai;
  openai.set_realtime_events({audio_delta(100), done("completed")});
  auto reply = exchange(openai, {});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->user_transcript, "");
  EXPECT_EQ(reply->assistant_transcript, "");
  auto sent = openai.realtime_messages();
  // session.update, commit and response.create, with no audio append in between.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1]["type"], "input_audio_buffer.commit");
}

// Each case queues events on a fresh fake; close_after makes the fake drop the socket once the
// events are sent. An error code that is not a string, or a missing one, falls back to the generic
// text. The audio limit counts raw delta bytes: 1536000 bytes pass, but one byte more fails, even
// though an odd trailing byte is otherwise dropped.
TEST(RealtimeIntercom, FailuresOfTheExchange) {
  struct Case {
    std::vector<std::string> events;
    bool close_after;
    std::string error;
  } cases[] = {
      {{event({{"type", "error"}, {"error", {{"code", "rate_limited"}}}})}, false, "OpenAI Realtime: rate_limited"},
      {{event({{"type", "error"}, {"error", {{"code", 42}}}})}, false, "OpenAI Realtime: request failed"},
      {{event({{"type", "error"}})}, false, "OpenAI Realtime: request failed"},
      {{audio_delta(10), done("cancelled")}, false, "OpenAI did not complete the audio reply"},
      {{done("completed")}, false, "OpenAI did not complete the audio reply"},
      {{event({{"type", "response.output_audio.delta"}, {"delta", "@@not base64"}})}, false, "Invalid OpenAI audio"},
      {{audio_delta(10)}, true, "OpenAI closed the voice session"},
      {{audio_delta(768000), audio_delta(768000), audio_delta(1), done("completed")}, false,
       "Reply exceeded clock audio capacity"},
  };
  for (const auto& c : cases) {
    test::FakeOpenAi openai;
    openai.set_realtime_events(c.events, c.close_after);
    auto reply = exchange(openai, {1, 2, 3});
    ASSERT_FALSE(reply) << c.error;
    EXPECT_EQ(reply.error(), c.error);
  }
  test::FakeOpenAi openai;
  // An unparsable frame must fail, but its message is not pinned.
  openai.set_realtime_events({"{broken"});
  EXPECT_FALSE(exchange(openai, {1}));
}

// 1536000 bytes make 768000 samples at 24 kHz and 512000 at 16 kHz; at half a byte each that is
// 256000 bytes, plus the 4-byte header.
TEST(RealtimeIntercom, TheCeilingItselfIsAccepted) {
  test::FakeOpenAi openai;
  openai.set_realtime_events({audio_delta(768000), audio_delta(768000), done("completed")});
  auto reply = exchange(openai, {1});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->clip.size(), 4u + 256000u);
}

TEST(RealtimeIntercom, OpeningFailures) {
  test::FakeOpenAi openai;
  // A key with a line break is refused before any socket is opened, so the fake records no
  // upgrade.
  auto bad_key = connect_realtime_intercom("sk-\nsplit", openai.realtime_url(), Clock::now() + 5s);
  EXPECT_EQ(bad_key ? "" : bad_key.error(), "Invalid OpenAI key");
  EXPECT_TRUE(openai.realtime_upgrades().empty()) << "refused before connecting";

  openai.refuse_realtime();
  auto refused = connect_realtime_intercom("sk-wrong", openai.realtime_url(), Clock::now() + 5s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("OpenAI Realtime connection failed: ", 0), 0u) << refused.error();

  // A loopback listener that nothing serves by itself, and its port.
  auto listen_on_loopback = [](int& listener) {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 4) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return std::string();
    return std::to_string(ntohs(address.sin_port));
  };

  // A peer that takes the connection but never answers the upgrade.
  int listener = -1;
  const std::string silent_port = listen_on_loopback(listener);
  ASSERT_FALSE(silent_port.empty());
  std::string silent = "ws://127.0.0.1:" + silent_port + "/v1/realtime?model=gpt-realtime";
  // The kernel completes the TCP handshake into the backlog, but nobody reads the upgrade, so only
  // the 300 ms deadline ends the attempt.
  auto slow = connect_realtime_intercom("sk-live", silent, Clock::now() + 300ms);
  ::close(listener);
  EXPECT_EQ(slow ? "" : slow.error(), "OpenAI Realtime timed out");

  // A wss: address whose peer answers the TLS greeting with plain text: the TLS handshake itself
  // fails, with OpenSSL's reason, and is not mistaken for a timeout.
  const std::string plain_port = listen_on_loopback(listener);
  ASSERT_FALSE(plain_port.empty());
  // Accepts one client, reads its TLS greeting, answers with a plain HTTP 400, then drains until
  // the client hangs up, so the handshake fails on bad data rather than on silence.
  std::thread peer([listener] {
    int client = ::accept(listener, nullptr, nullptr);
    if (client < 0) return;
    char greeting[512];
    (void)::read(client, greeting, sizeof greeting);
    const char answer[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    (void)::write(client, answer, sizeof answer - 1);
    while (::read(client, greeting, sizeof greeting) > 0) {
    }
    ::close(client);
  });
  std::string plain_text = "wss://127.0.0.1:" + plain_port + "/v1/realtime";
  auto not_tls = connect_realtime_intercom("sk-live", plain_text, Clock::now() + 20s);
  ::shutdown(listener, SHUT_RDWR);  // ends the peer's wait should the client never have connected
  peer.join();
  ::close(listener);
  ASSERT_FALSE(not_tls);
  EXPECT_EQ(not_tls.error().rfind("OpenAI Realtime connection failed: ", 0), 0u) << not_tls.error();
}

// The key goes out with the upgrade: a listener of another account on loopback never sees it.
TEST(RealtimeIntercom, AnotherAccountsListenerOnLoopbackHearsNothing) {
  // Listening as a different user needs root, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  test::OtherAccountListener nobody;
  ASSERT_NE(nobody.port(), 0);
  const std::string port = std::to_string(nobody.port());
  // The port belongs to another user's socket, so the client refuses before sending anything, and
  // the listener must receive no bytes at all.
  auto refused = connect_realtime_intercom("sk-live", "ws://127.0.0.1:" + port + "/v1/realtime", Clock::now() + 5s);
  EXPECT_EQ(refused ? "" : refused.error(), "OpenAI Realtime connection failed: the service at 127.0.0.1:" + port +
                                                " belongs to another account; nothing was sent to it");
  EXPECT_EQ(nobody.received(), "");
}

}  // namespace
}  // namespace kh
