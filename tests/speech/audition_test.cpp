// Voice auditions: the cloud preview (audio or JSON replies) from the fake vendor cloud, the
// built-in clips and the system voice, played without a sound server.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "state/app_state.h"
#include "state/commands.h"
#include "state/runtime.h"
#include "audio/toolkit.h"
#include "core/settings.h"
#include "link/base64.h"
#include "speech/audition.h"
#include "speech/completion_clips.h"
#include "speech/system_voice.h"
#include "support/fake_speech_service.h"
#include "support/temp_home.h"
#include "app/registry.h"

namespace kh {
namespace {

using nlohmann::json;
using test::ServedResponse;

// Both PulseAudio variables point at paths that do not exist, so any attempt to play fails with
// the no-sound-server error instead of reaching a real server.
class Audition : public ::testing::Test {
 protected:
  test::TempHome home;
  test::ScopedEnv server{"PULSE_SERVER", "unix:/nonexistent/kalvory-pulse"};
  test::ScopedEnv config{"PULSE_CLIENTCONFIG", "/nonexistent"};
  test::FakeSpeechService cloud;
  // 1600 samples at 16000 Hz: a tenth of a second of a constant level 500.
  const std::string wav = build_wav(16000, std::vector<std::int16_t>(1600, 500));

  DesktopSettings settings() const {
    DesktopSettings s;
    s.cloud_base_url = cloud.base_url();
    // "auto" means no voice is sent to the cloud, as the last check shows.
    s.cloud_tts_voice = "auto";
    return s;
  }
};

TEST_F(Audition, CloudRepliesAudioOrJson) {
  struct Case {
    const char* name;
    ServedResponse reply;
    std::string voice, provider, text, error;
  };
  const std::string sample = audition_sample_text("en");
  // Each row gives the served reply, then the expected voice, provider and text, or else the full
  // error message.
  const std::vector<Case> cases = {
      {"audio reply", {200, "application/octet-stream", wav}, "zh-HK-Voice", "kalvory-cloud", sample, ""},
      {"json data url", {200, "application/json", json{{"audio", "data:audio/wav;base64," + base64_encode(wav)}, {"format", "mp3"}, {"voice_used", "V1"}}.dump()},
       "V1", "kalvory-cloud", sample, ""},
      {"json nested", {200, "application/json", json{{"data", {{"audio_b64", base64_encode(wav)}}}, {"provider", "p"}, {"text", "t"}}.dump()},
       "cloud-neural", "p", "t", ""},
      {"ok false", {200, "application/json", R"({"ok":false,"error":"no_voice"})"}, "", "", "", "Cloud TTS preview failed: no_voice"},
      {"no audio", {200, "application/json", R"({"ok":true})"}, "", "", "", "Cloud TTS preview response missing audio_b64"},
      {"array", {200, "application/json", "[]"}, "", "", "", "Cloud TTS preview response missing audio_b64"},
      {"empty audio", {200, "application/json", R"({"audio_b64":""})"}, "", "", "", "Cloud TTS preview audio was empty"},
      {"bad base64", {200, "application/json", R"({"audio_b64":"UklG*A=="})"}, "", "", "",
       "Failed decoding preview audio base64: invalid byte 42 at offset 4"},
      {"status", {500, "application/json", R"({"message":"down"})"}, "", "", "", "Cloud TTS preview failed (HTTP 500: down)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case replaces the reply on the same path, so every case makes one request.
    cloud.reply("/api/v1/cloud/tts/preview", c.reply);
    // The padded mode still yields a "cloud" preview, and the padded voice is trimmed. Volume 0
    // means nothing is played, so the missing sound server does not matter here.
    auto preview = synthesize_voice_preview(" Cloned ", "en", std::nullopt, std::string(" zh-HK-Voice "), std::nullopt,
                                            settings(), 0, true);
    if (!c.error.empty()) {
      ASSERT_FALSE(preview.ok());
      EXPECT_EQ(preview.error(), c.error);
      continue;
    }
    ASSERT_TRUE(preview.ok()) << preview.error();
    EXPECT_EQ(preview->mode, "cloud");
    // An audio reply keeps the requested voice; a JSON reply uses voice_used when present, else
    // "cloud-neural". The provider and text fall back to the default provider and the sample.
    EXPECT_EQ(preview->voice_used, c.voice);
    EXPECT_EQ(preview->provider_used, c.provider);
    EXPECT_EQ(preview->text_preview, c.text);
  }
  // The last request is the HTTP 500 case; the body is the same for every case.
  const json body = json::parse(cloud.requests().back().body);
  EXPECT_EQ(body, (json{{"locale", "en"}, {"language", "en-US"}, {"text", sample}, {"voice", "zh-HK-Voice"}}));
  // The settings carry no token.
  EXPECT_EQ(cloud.requests().back().headers.count("authorization"), 0u) << "no bearer without a token";
  // Playback errors reach the caller.
  cloud.reply("/api/v1/cloud/tts/preview", {200, "audio/wav", wav});
  // Volume 50 on an audio reply makes the preview try to play, so the fixture's missing server
  // surfaces as an error.
  auto loud = synthesize_voice_preview("cloud", "zh-TW", std::nullopt, std::nullopt, std::nullopt, settings(), 50, true);
  ASSERT_FALSE(loud.ok());
  EXPECT_TRUE(loud.error().starts_with("No sound server for desktop playback: ")) << loud.error();
  EXPECT_EQ(json::parse(cloud.requests().back().body).count("voice"), 0u) << "voice auto is not sent";
}

TEST_F(Audition, LocalVoices) {
  auto builtin = synthesize_voice_preview("local", "fr", std::string("builtin:bright_female"), std::nullopt, std::nullopt,
                                          settings(), 0, true);
  ASSERT_TRUE(builtin.ok()) << builtin.error();
  EXPECT_EQ(builtin->voice_used, "builtin:bright_female");
  EXPECT_EQ(builtin->provider_used, "kalvory-builtin-neural");
  // A built-in voice speaks the stored completion phrase for the locale, not the audition sample.
  EXPECT_EQ(builtin->text_preview, builtin_completion_phrase("fr").phrase);

  auto installed = synthesize_voice_preview("local", "ja", std::string("English_(Great_Britain)"), std::nullopt, std::nullopt,
                                            settings(), 0, true);
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_EQ(installed->voice_used, "English_(Great_Britain)");
  EXPECT_EQ(installed->provider_used, "macos-say");
  // The text follows the installed voice's language, English here, even under the "ja" locale.
  EXPECT_EQ(installed->text_preview, audition_sample_text("en"));

  // A Chinese sample under the default voice names is spoken by the Mandarin voice, never by the
  // English one.
  for (const auto& [locale, voice] : std::vector<std::pair<std::string, std::string>>{
           {"zh-CN", "Tingting"}, {"zh-TW", "Meijia"}, {"zh-CN", "Chinese_(Mandarin,_latin_as_Pinyin)"}}) {
    SCOPED_TRACE(locale + " " + voice);
    auto chinese = synthesize_voice_preview("local", locale, voice, std::nullopt, std::nullopt, settings(), 0, true);
    ASSERT_TRUE(chinese.ok()) << chinese.error();
    EXPECT_EQ(chinese->voice_used, "Chinese_(Mandarin,_latin_as_Pinyin)");
    // The voice is replaced, but the text remains the requested locale's sample.
    EXPECT_EQ(chinese->text_preview, audition_sample_text(locale));
  }

  // Through the command table: the configuration's voice, and the reply's keys in order.
  auto table = build_command_table();
  auto runtime = start_runtime();
  auto state = std::make_shared<AppState>();
  state->runtime = runtime;
  std::promise<CommandReply> answer;
  // The args name no voice, and nothing is written to the temporary home's settings.
  ASSERT_TRUE(dispatch_command(*table, state, "audition_voice_sample", {json{{"mode", "local"}, {"locale", "de"}, {"volumePct", 0}}},
                               [&](CommandReply r) { answer.set_value(std::move(r)); }));
  // Blocks until the responder is called.
  auto reply = answer.get_future().get();
  ASSERT_TRUE(reply.ok()) << reply.error();
  std::vector<std::string> keys;
  for (auto& [k, v] : reply->items()) keys.push_back(k);
  // The key order is part of the expected reply, not just the set of keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "mode", "voice_used", "provider_used", "text_preview", "latency_ms"}));
  EXPECT_EQ((*reply)["voice_used"], "builtin:warm_female");
  // Stopped only after the reply has arrived.
  stop_runtime(*runtime);
}

}  // namespace
}  // namespace kh
