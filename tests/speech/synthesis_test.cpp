// Speech synthesis against the fake vendor cloud and OpenAI-compatible service, with the real
// system voice for the fall-backs; the voice-timing lines of the cloud path.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "audio/toolkit.h"
#include "core/settings.h"
#include "state/device_config.h"
#include "speech/speech_http.h"
#include "speech/synthesis.h"
#include "speech/voice_timing.h"
#include "support/audio_tools.h"
#include "support/fake_speech_service.h"

namespace kh {
namespace {

using nlohmann::json;
using test::ServedResponse;

// Two fake services stand in for the cloud and the OpenAI-compatible endpoint. Each test gets its
// own MP3 clip from SetUp.
class Synthesis : public ::testing::Test {
 protected:
  test::FakeSpeechService cloud;
  test::FakeSpeechService openai;
  std::string mp3;

  // Half a second of 440 Hz at 24 kHz (12000 samples) is encoded to MP3 with ffmpeg. The scratch
  // folder is removed when dir leaves scope, so the bytes are read into mp3 first.
  void SetUp() override {
    test::AudioScratch dir;
    dir.write("in.wav", build_wav(24000, test::sine_samples(440, 24000, 0.5)));
    test::run_tool({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", (dir.path() / "in.wav").string(), "-c:a",
                    "libmp3lame", (dir.path() / "a.mp3").string()});
    mp3 = dir.read("a.mp3");
  }

  // Both base URLs point at the fakes, with token "tok". Local fallback is off, so a cloud failure
  // comes back as an error unless a test turns it on.
  DesktopSettings request(const std::string& mode) const {
    DesktopSettings r;
    r.tts_mode = mode;
    r.language = "en";
    r.cloud_base_url = cloud.base_url();
    r.cloud_api_token = "tok";
    r.cloud_fallback_to_local = false;
    r.openai_tts_base_url = openai.base_url();
    return r;
  }
  // A 200 reply carrying the MP3 and the given headers.
  ServedResponse cloud_audio(std::map<std::string, std::string> headers) const {
    ServedResponse reply{200, "audio/mpeg", mp3};
    reply.headers = std::move(headers);
    return reply;
  }
};

TEST_F(Synthesis, CloudAudioHeadersAndLabel) {
  // The credits header has spaces around it and is still read as 42.
  cloud.reply("/api/v1/cloud/tts", cloud_audio({{"X-Provider", "fake-tts"}, {"X-Credits-Remaining", " 42 "}}));
  auto r = request("kalvory_cloud");
  r.cloud_tts_voice = " zh-HK-HiuMaan ";
  r.cloud_tts_provider = "AUTO";
  // With no language given, the settings' "en" becomes "en-US", as both the label and the request
  // body show.
  auto out = synthesize_cloud_tts("Good morning", r, std::nullopt);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->provider, "fake-tts");
  EXPECT_EQ(out->audio.credits, 42);
  // The label is mode:voice (language), with the voice trimmed.
  EXPECT_EQ(out->audio.label, "kalvory_cloud:zh-HK-HiuMaan (en-US)");
  auto wav = parse_wav(out->audio.wav);
  ASSERT_TRUE(wav.ok());
  // The 24 kHz MP3 comes back as 16 kHz WAV: 0.5 s gives about 8000 samples, and the 1200 allows
  // slack around the MP3's length.
  EXPECT_EQ(wav->sample_rate, 16000u);
  EXPECT_NEAR(double(wav->samples.size()), 8000.0, 1200.0);
  const json body = json::parse(cloud.requests().back().body);
  // The body holds exactly these four keys. The "AUTO" provider is not sent.
  EXPECT_EQ(body, (json{{"text", "Good morning"}, {"voice", "zh-HK-HiuMaan"}, {"language", "en-US"}, {"format", "mp3"}}));
  EXPECT_EQ(cloud.requests().back().headers.at("authorization"), "Bearer tok");

  // Header text paired with the credits expected. Leading signs are accepted. A fraction, letters,
  // a lone sign or a value past the int64 range give no credits.
  struct Credits {
    const char* header;
    std::optional<std::int64_t> credits;
  };
  for (const auto& c : std::vector<Credits>{{"+7", 7}, {"-3", -3}, {"4.5", std::nullopt}, {"abc", std::nullopt},
                                            {"-", std::nullopt}, {"99999999999999999999", std::nullopt}}) {
    SCOPED_TRACE(c.header);
    cloud.reply("/api/v1/cloud/tts", cloud_audio({{"X-Credits-Remaining", c.header}}));
    // The explicit "zh-CN" wins over the settings' language, and with no voice set the label says
    // "auto".
    auto again = synthesize_cloud_tts("Hi", request("kalvory_cloud"), std::string("zh-CN"));
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again->audio.credits, c.credits);
    EXPECT_EQ(again->audio.label, "kalvory_cloud:auto (zh-CN)");
  }
}

// 401 and 402 map to localised cloud texts, another status carries the reply's JSON message, an
// empty body is refused, and an audio/wav content type makes non-WAV bytes fail the RIFF check.
TEST_F(Synthesis, CloudErrorsAndFallBack) {
  struct Case {
    const char* name;
    ServedResponse reply;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"401", {401, "application/json", "{}"}, cloud_speech_error_text("en", "auth_401")},
           {"402", {402, "application/json", "{}"}, cloud_speech_error_text("en", "credits_402_tts")},
           {"503", {503, "application/json", R"({"message":"busy"})"}, "Kalvory Cloud TTS failed (HTTP 503: busy)"},
           {"empty", {200, "audio/mpeg", ""}, "Kalvory Cloud TTS returned empty audio"},
           {"wav hint, mp3 bytes", {200, "audio/wav", "ID3 not audio at all"}, "Invalid RIFF/WAVE header"},
       }) {
    SCOPED_TRACE(c.name);
    cloud.reply("/api/v1/cloud/tts", c.reply);
    auto out = synthesize_with_provider("Hello", request("kalvory_cloud"));
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), c.error);
  }
  auto unsigned_in = request("kalvory_cloud");
  // A token of a single space counts as not logged in.
  unsigned_in.cloud_api_token = " ";
  EXPECT_EQ(synthesize_with_provider("Hello", unsigned_in).error(), cloud_speech_error_text("en", "not_logged_in_tts"));

  // With fallback on, a 402 from the cloud yields system-voice audio labelled "macos-fallback:"
  // and carrying no credits.
  cloud.reply("/api/v1/cloud/tts", {402, "application/json", "{}"});
  auto fallback = request("kalvory_cloud");
  fallback.cloud_fallback_to_local = true;
  auto spoken = synthesize_with_provider("Hello there", fallback);
  ASSERT_TRUE(spoken.ok()) << spoken.error();
  EXPECT_TRUE(spoken->label.starts_with("macos-fallback:")) << spoken->label;
  EXPECT_FALSE(spoken->credits.has_value());
  // Text of only spaces is refused even when fallback is on.
  EXPECT_EQ(synthesize_with_provider("   ", fallback).error(), "TTS text is empty");
}

// A reply past its size limit is refused whole, as an error; one at the limit is read.
TEST_F(Synthesis, OversizedAudioRepliesAreRefused) {
  // One byte past kSpeechAudioReplyLimit. The messages show the limit as 16777216 bytes.
  const std::string huge(kSpeechAudioReplyLimit + 1, 'x');
  openai.reply("/v1/audio/speech", {200, "audio/wav", huge});
  cloud.reply("/api/v1/cloud/tts", {200, "audio/mpeg", huge});
  auto r = request("openai");
  r.openai_tts_api_key = "sk";
  EXPECT_EQ(synthesize_with_provider("Hi", r).error(), "OpenAI TTS request failed: response body exceeds 16777216 bytes");
  EXPECT_EQ(synthesize_with_provider("Hi", request("kalvory_cloud")).error(), "Cloud reply exceeds 16777216 bytes");
  // At exactly the limit the body is read. It is not valid WAV, so it still fails, but not with
  // the size refusal.
  openai.reply("/v1/audio/speech", {200, "audio/wav", huge.substr(1)});
  const std::string at_limit = synthesize_with_provider("Hi", r).error();
  EXPECT_FALSE(at_limit.starts_with("OpenAI TTS request failed")) << at_limit;
}

TEST_F(Synthesis, OpenAiAndSystemVoice) {
  // 2400 samples at 24 kHz is 0.1 s, which becomes 1600 samples once the reply is brought to 16
  // kHz.
  openai.reply("/v1/audio/speech", {200, "audio/wav", build_wav(24000, std::vector<std::int16_t>(2400, 100))});
  auto r = request("openai");
  r.openai_tts_api_key = " sk ";
  r.openai_tts_voice = "nova ";
  auto out = synthesize_with_provider(" Read this ", r);
  ASSERT_TRUE(out.ok()) << out.error();
  // The label keeps the voice as set, trailing space included, while the request body and key are
  // trimmed.
  EXPECT_EQ(out->label, "openai:nova ");
  EXPECT_EQ(parse_wav(out->wav)->samples.size(), 1600u);
  EXPECT_EQ(json::parse(openai.requests().back().body),
            (json{{"model", "tts-1"}, {"input", "Read this"}, {"voice", "nova"}, {"response_format", "wav"}}));
  // Every status is written with its standard phrase, and one without a phrase says so.
  for (const auto& [status, text] : std::vector<std::pair<int, std::string>>{{400, "400 Bad Request"},
                                                                            {405, "405 Method Not Allowed"},
                                                                            {418, "418 I'm a teapot"},
                                                                            {507, "507 Insufficient Storage"},
                                                                            {599, "599 <unknown status code>"}}) {
    // The reply body "bad voice" follows the status and its phrase in the error text.
    openai.reply("/v1/audio/speech", {status, "application/json", "bad voice"});
    EXPECT_EQ(synthesize_with_provider("x", r).error(), "OpenAI TTS HTTP " + text + ": bad voice");
  }

  // With no API key, the OpenAI mode speaks with the system voice instead, labelled "macos:".
  r.openai_tts_api_key = "";
  auto system = synthesize_with_provider("Hello", r);
  ASSERT_TRUE(system.ok()) << system.error();
  EXPECT_TRUE(system->label.starts_with("macos:")) << system->label;
}

// sound_mode "cloned" sends clock speech to the cloud with the trimmed tts_voice_id, even though
// tts_mode is "macos".
TEST_F(Synthesis, ClockSpeechFollowsTheDeviceConfiguration) {
  cloud.reply("/api/v1/cloud/tts", cloud_audio({}));
  DeviceConfigV1 config;
  config.audio.sound_mode = "cloned";
  config.audio.voice_engine = "system";
  config.audio.tts_voice_id = " en-US-Voice ";
  auto cloned = synthesize_tts("Done", request("macos"), config, std::nullopt);
  ASSERT_TRUE(cloned.ok()) << cloned.error();
  EXPECT_EQ(cloned->label, "kalvory_cloud:en-US-Voice (en-US)");

  config.audio.sound_mode = "human";
  config.audio.system_voice_name = "builtin:deep_male";
  // With "human", the built-in voice follows the English text "Done", so the "de" passed in does
  // not choose a German voice.
  auto local = synthesize_tts("Done", request("macos"), config, std::string("de"));
  ASSERT_TRUE(local.ok()) << local.error();
  EXPECT_EQ(local->label, "macos:English_(America)");
  EXPECT_EQ(synthesize_tts(" ", request("macos"), config, std::nullopt).error(), "TTS text is empty");

  // Cases: a Hant script gives zh-TW, and a full zh-CN is kept. A cut-short "zh-C" and a
  // three-part tag like "ja-JP-Nanami" fall back to the second argument, and "en-" reduces to
  // "en".
  EXPECT_EQ(cloud_tts_language("zh-Hant-x", "en"), "zh-TW");
  EXPECT_EQ(cloud_tts_language("zh-CN", "fr"), "zh-CN");
  EXPECT_EQ(cloud_tts_language("zh-C", "fr"), "fr");
  EXPECT_EQ(cloud_tts_language("en-", "fr"), "en");
  EXPECT_EQ(cloud_tts_language("ja-JP-Nanami", "fr"), "fr");
}

// voice_timing_line formats a line from any context. current_voice_timing is set only while a
// VoiceTimingScope lives, and trace_voice_stage writes to stderr only then.
TEST(VoiceTiming, OnlyInsideAScope) {
  VoiceTimingContext context;
  context.seq = 7;
  context.part = 2;
  const std::string line = voice_timing_line(context, "cloud_headers", "ms=3 status=200");
  EXPECT_TRUE(line.starts_with("[Kalvory VoiceTiming] seq=7 part=2 event_ms=")) << line;
  EXPECT_TRUE(line.ends_with(" stage=cloud_headers ms=3 status=200")) << line;
  EXPECT_FALSE(current_voice_timing().has_value());
  {
    VoiceTimingScope scope(context);
    ASSERT_TRUE(current_voice_timing().has_value());
    EXPECT_EQ(current_voice_timing()->seq, 7u);
    testing::internal::CaptureStderr();
    trace_voice_stage("local_fallback", "why");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("seq=7 part=2"), std::string::npos);
  }
  // The scope's end clears the context again, so the trace below prints nothing.
  EXPECT_FALSE(current_voice_timing().has_value());
  testing::internal::CaptureStderr();
  trace_voice_stage("local_fallback", "why");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace kh
