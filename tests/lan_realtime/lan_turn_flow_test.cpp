// Whole LAN voice turns against fakes of the recogniser, the local model server and the voice on
// 127.0.0.1: message order, 4096-byte audio pieces, abort and supersede.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>

#include "audio/toolkit.h"
#include "copilot/local_brain.h"
#include "core/settings.h"
#include "lan_server_fixture.h"
#include "lan_turn_fakes.h"

namespace kh {
namespace {

using lan_test::client_frame;
using lan_test::FakeChat;
using lan_test::GatedVoice;
using lan_test::is_tts;
using lan_test::open_session;
using lan_test::read_until;
using lan_test::settings_for;
using lan_test::RawConnection;
using lan_test::read_server_frame;
using nlohmann::json;

// The turns need a local brain that answers: a run without one fails rather than skips.
bool local_brains_answer(const FakeChat& chat) {
  DesktopSettings s;
  s.ollama_base_url = chat.server.base_url();
  s.ollama_model = "probe";
  s.language = "en";
  return ask_local_brain(std::string("ollama"), "probe", s, false).ok;
}

#define REQUIRE_LOCAL_BRAINS(chat) ASSERT_TRUE(local_brains_answer(chat)) << "the local brain does not answer"

const char* kAnswer = "Hello there. The value is 3.5 today. Great!";

TEST(LanTurn, SpokenTurnFromAudioToTheLastSentence) {
  FakeChat chat(kAnswer);
  REQUIRE_LOCAL_BRAINS(chat);
  const std::string wav = lan_test::tone_wav(16000, (100000 - 44) / 2);  // 100000 bytes
  GatedVoice voice(0, wav);
  lan_test::LanServerFixture server(settings_for(chat, voice));
  server.speech().reply("/v1/audio/transcriptions", {200, "application/json", R"({"text":"  what is new  "})"});

  auto c = open_session(server.port());
  c->send(client_frame(1, R"({"type":"listen","state":"start","sample_rate":48000})"));
  c->send(client_frame(2, std::string(9600, '\x01')));  // 0.1 s at 48 kHz
  c->send(client_frame(1, R"({"type":"listen","state":"stop"})"));
  auto messages = read_until(*c, [](const json& m) { return is_tts(m, "stop"); });

  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages[0], (json{{"credits_charged", 0}, {"text", "what is new"}, {"type", "stt"}}));
  EXPECT_EQ(messages[1], (json{{"brain_used", "ollama:qwen-test"}, {"credits_charged", 0}, {"emotion", "coding"},
                               {"mood", "coding"}, {"text", kAnswer}, {"type", "llm"}}));
  EXPECT_EQ(messages[2], (json{{"sample_rate", 16000}, {"state", "start"}, {"type", "tts"}}));
  // Three sentences, each: start, 24 pieces of 4096 bytes and one of 1696, end.
  std::size_t i = 3;
  for (const char* sentence : {"Hello there.", "The value is 3.5 today.", "Great!"}) {
    ASSERT_LT(i, messages.size());
    EXPECT_EQ(messages[i++], (json{{"credits_charged", 0}, {"sample_rate", 16000}, {"state", "sentence_start"},
                                   {"text", sentence}, {"type", "tts"}, {"voice_used", "openai:nova"}}));
    for (int piece = 0; piece < 25; ++piece) EXPECT_EQ(messages[i++], (json{{"binary", piece < 24 ? 4096 : 1696}}));
    EXPECT_TRUE(is_tts(messages[i++], "sentence_end"));
  }
  EXPECT_EQ(i + 1, messages.size());

  // The recogniser got 16 kHz audio; the brain got the recognised text.
  auto asr = server.speech().requests().back();
  auto parts = test::parse_multipart(asr.headers.at("content-type"), asr.body);
  for (const auto& [name, part] : parts)
    if (name == "file") EXPECT_EQ(parse_wav(part.content)->sample_rate, 16000u);
  auto asked = json::parse(chat.server.requests().back().body);
  EXPECT_EQ(asked["messages"].back()["content"], "what is new");
}

TEST(LanTurn, TypedTextAndRecogniserOutcomes) {
  FakeChat chat("Sure");
  REQUIRE_LOCAL_BRAINS(chat);
  GatedVoice voice(0, lan_test::tone_wav(16000, 100));
  lan_test::LanServerFixture server(settings_for(chat, voice));
  auto c = open_session(server.port());

  // detect: no stt, the reply first.
  c->send(client_frame(1, R"({"type":"listen","state":"detect","text":"  hi  "})"));
  auto typed = read_until(*c, [](const json& m) { return is_tts(m, "stop"); });
  EXPECT_EQ(typed.front()["type"], "llm");

  // A recogniser that finds nothing, or fails: an empty stt, then its error, and no reply.
  const std::string audio(2000, '\x01');
  for (const auto& reply : {test::ServedResponse{200, "application/json", R"({"text":" \n "})"},
                            test::ServedResponse{500, "application/json", R"({"error":"down"})"}}) {
    server.speech().reply("/v1/audio/transcriptions", reply);
    c->send(client_frame(1, R"({"type":"listen","state":"start"})"));
    c->send(client_frame(2, audio));
    c->send(client_frame(1, R"({"type":"listen","state":"stop"})"));
    auto failed = read_until(*c, [](const json& m) { return m["type"] == "error"; });
    ASSERT_EQ(failed.size(), 2u) << json(failed).dump();
    EXPECT_EQ(failed[0], (json{{"credits_charged", 0}, {"text", ""}, {"type", "stt"}}));
    EXPECT_EQ(failed[1]["type"], "error");
    EXPECT_FALSE(failed[1]["message"].get<std::string>().empty());
  }

  // A WAV that cannot be read: its error, no stt.
  c->send(client_frame(1, R"({"type":"listen","state":"start"})"));
  c->send(client_frame(2, std::string("RIFF\x10\x00\x00\x00WAVE", 12) + std::string(700, '\0')));
  c->send(client_frame(1, R"({"type":"listen","state":"stop"})"));
  auto unreadable = read_until(*c, [](const json& m) { return m["type"] == "error"; });
  EXPECT_EQ(unreadable.size(), 1u) << json(unreadable).dump();
}

// Abort stops a reply between sentences and still ends it with "tts stop"; a listen start
// supersedes it, and it ends silently.
TEST(LanTurn, AbortStopsAndListenStartSupersedes) {
  for (const std::string interrupt : {R"({"type":"abort"})", R"({"type":"listen","state":"start"})"}) {
    SCOPED_TRACE(interrupt);
    FakeChat chat("First one. Second one.");
    REQUIRE_LOCAL_BRAINS(chat);
    GatedVoice voice(2, lan_test::tone_wav(16000, 100));
    lan_test::LanServerFixture server(settings_for(chat, voice));
    auto c = open_session(server.port());
    c->send(client_frame(1, R"({"type":"listen","state":"detect","text":"go"})"));
    auto first = read_until(*c, [](const json& m) { return is_tts(m, "sentence_end"); });
    voice.wait_until_reached();  // the second sentence's voice is being made
    c->send(client_frame(1, interrupt));
    c->send(client_frame(1, R"({"type":"ping","ts":"seen"})"));  // answered once the interrupt is taken
    read_until(*c, [](const json& m) { return m["type"] == "pong"; });
    voice.release();

    const bool superseding = interrupt.find("listen") != std::string::npos;
    if (!superseding) {
      auto rest = read_until(*c, [](const json& m) { return m["type"] == "tts"; });
      EXPECT_EQ(rest, std::vector<json>{(json{{"sample_rate", 16000}, {"state", "stop"}, {"type", "tts"}})});
    } else {
      // A new typed turn follows; nothing of the superseded one comes before its reply.
      c->send(client_frame(1, R"({"type":"listen","state":"detect","text":"again"})"));
      auto rest = read_until(*c, [](const json& m) { return m["type"] == "llm"; });
      EXPECT_EQ(rest.size(), 1u);
    }
  }
}

}  // namespace
}  // namespace kh
