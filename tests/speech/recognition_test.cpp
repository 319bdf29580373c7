// Recognition through the fake vendor cloud, the fake OpenAI-compatible service and the real
// PocketSphinx, with both fallbacks and their labels.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "audio/toolkit.h"
#include "core/settings.h"
#include "link/base64.h"
#include "speech/recognition.h"
#include "speech/speech_http.h"
#include "speech/system_voice.h"
#include "support/fake_speech_service.h"
#include "support/temp_home.h"

namespace kh {
namespace {

using nlohmann::json;
using test::ServedResponse;

// Each test gets a temporary HOME and two fake services: the vendor cloud and an OpenAI-compatible
// one. SetUp writes speech.wav from synthesised "hello world" and tone.wav from 1,600 zero
// samples, which is 0.1 s of silence at 16 kHz.
class Recognition : public ::testing::Test {
 protected:
  test::TempHome home;
  test::FakeSpeechService cloud;
  test::FakeSpeechService openai;
  std::filesystem::path speech_wav;
  std::filesystem::path tone_wav;

  void SetUp() override {
    // An ASSERT failure inside SetUp stops the test before its body runs.
    auto spoken = windows_sapi_synthesize("hello world", "auto", 160, "en-US");
    ASSERT_TRUE(spoken.ok()) << spoken.error();
    home.write("speech.wav", build_wav(16000, spoken->samples));
    home.write("tone.wav", build_wav(16000, std::vector<std::int16_t>(1600, 0)));
    speech_wav = home.path() / "speech.wav";
    tone_wav = home.path() / "tone.wav";
  }

  // The token is padded with spaces to check trimming, and the whisper URL ends in a slash. Both
  // fallbacks start off, so each test turns on only what it exercises.
  DesktopSettings settings(const std::string& mode) const {
    DesktopSettings s;
    s.asr_mode = mode;
    s.asr_locale = "en-US";
    s.language = "en";
    s.cloud_base_url = cloud.base_url();
    s.cloud_api_token = " token-1 ";
    s.cloud_fallback_to_local = false;
    s.whisper_base_url = openai.base_url() + "/";
    s.whisper_api_key = "";
    s.whisper_fallback_on_unauth = false;
    return s;
  }
};

// The token is sent trimmed ("Bearer token-1") and the locale zh_CN goes out as zh-CN. AUTO as
// provider omits provider_id. The text comes back trimmed, the engine label keeps " fast"
// untrimmed, and 12.6 credits round to 13.
TEST_F(Recognition, CloudRequestAndReplies) {
  cloud.reply("/api/v1/cloud/asr", {200, "application/json",
                                    R"({"ok":true,"text":"  hi there ","provider":" fast","credits_remaining":12.6})"});
  auto s = settings("kalvory_cloud");
  s.asr_locale = "zh_CN";
  s.cloud_asr_provider = "AUTO";
  auto r = transcribe_audio_file(speech_wav, s);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->text, "hi there");
  EXPECT_EQ(r->engine, "kalvory-cloud ( fast)");
  EXPECT_EQ(r->credits_remaining, 13);
  const auto sent = cloud.requests().back();
  EXPECT_EQ(sent.headers.at("authorization"), "Bearer token-1");
  const json body = json::parse(sent.body);
  EXPECT_EQ(body["language"], "zh-CN");
  EXPECT_EQ(body["format"], "wav");
  EXPECT_FALSE(body.contains("provider_id"));
  EXPECT_EQ(base64_decode(body["audio_b64"].get<std::string>()), home.read("speech.wav"));

  struct Case {
    const char* name;
    ServedResponse reply;
    std::string language;
    std::string error;
  };
  // The message language follows t.language. The 401 and array cases show that a Chinese setting
  // (zh_TW.UTF-8, zh-CN) picks a Chinese message. A 500 reply carries its code and message in
  // brackets, and a text of spaces only counts as empty.
  for (const auto& c : std::vector<Case>{
           {"401", {401, "application/json", "{}"}, "zh_TW.UTF-8", "Kalvory 雲端登入憑證已失效 (401)，請重新登入"},
           {"402", {402, "application/json", "{}"}, "en", cloud_speech_error_text("en", "credits_402_asr")},
           {"500", {500, "application/json", R"({"code":"busy","message":"try later"})"}, "en",
            "Kalvory Cloud ASR failed (HTTP 500 [busy]: try later)"},
           {"ok false", {200, "application/json", R"({"ok":false,"message":"quota"})"}, "en",
            "Kalvory Cloud ASR failed (HTTP 200: quota)"},
           {"array", {200, "application/json", "[1]"}, "zh-CN", "Kalvory Cloud ASR 未识别到语音内容"},
           {"blank provider", {200, "application/json", R"({"text":"   "})"}, "en", "Kalvory Cloud ASR returned an empty transcript."},
       }) {
    SCOPED_TRACE(c.name);
    cloud.reply("/api/v1/cloud/asr", c.reply);
    auto t = settings("kalvory_cloud");
    t.language = c.language;
    auto failed = transcribe_audio_file(speech_wav, t);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), c.error);
  }
  // The lambda sets the plain-text reply before building the settings and is called on the spot.
  auto not_json = transcribe_audio_file(speech_wav, [&] {
    cloud.reply("/api/v1/cloud/asr", {200, "text/plain", "nope"});
    return settings("kalvory_cloud");
  }());
  ASSERT_FALSE(not_json.ok());
  EXPECT_TRUE(not_json.error().starts_with("Invalid Kalvory Cloud ASR JSON: ")) << not_json.error();
  // A provider of spaces only falls back to the label "cloud".
  cloud.reply("/api/v1/cloud/asr", {200, "application/json", R"({"text":"x","provider":"  "})"});
  EXPECT_EQ(transcribe_audio_file(speech_wav, settings("kalvory_cloud"))->engine, "kalvory-cloud (cloud)");
}

// A transcript reply past 1 MiB is refused as an error, never parsed.
TEST_F(Recognition, OversizedRepliesAreRefused) {
  // kSpeechJsonReplyLimit bytes of text plus the JSON wrapper exceed the 1,048,576-byte limit. The
  // cloud body is 16,777,217 bytes, one past its 16 MiB limit.
  const std::string huge = R"({"text":")" + std::string(kSpeechJsonReplyLimit, 'a') + R"("})";
  openai.reply("/v1/audio/transcriptions", {200, "application/json", huge});
  // The cloud's replies have the cloud's own limit.
  cloud.reply("/api/v1/cloud/asr", {200, "application/json", std::string(16 * 1024 * 1024 + 1, ' ')});
  auto s = settings("whisper");
  s.whisper_api_key = "sk";
  EXPECT_EQ(transcribe_audio_file(speech_wav, s).error(), "Whisper API request failed: response body exceeds 1048576 bytes");
  EXPECT_EQ(transcribe_audio_file(speech_wav, settings("kalvory_cloud")).error(), "Cloud reply exceeds 16777216 bytes");
}

// The multipart body has three parts in order: the file under its own name as audio/wav, model
// whisper-1, and language zh, cut from the zh-CN locale. The key is trimmed as well.
TEST_F(Recognition, OpenAiCompatibleService) {
  openai.reply("/v1/audio/transcriptions", {200, "application/json", R"({"text":" from whisper "})"});
  auto s = settings("whisper");
  s.asr_locale = "zh-CN";
  s.whisper_api_key = " sk-1 ";
  auto r = transcribe_audio_file(speech_wav, s);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->text, "from whisper");
  EXPECT_EQ(r->engine, "whisper-api");
  const auto sent = openai.requests().back();
  EXPECT_EQ(sent.target, "/v1/audio/transcriptions");
  EXPECT_EQ(sent.headers.at("authorization"), "Bearer sk-1");
  auto parts = test::parse_multipart(sent.headers.at("content-type"), sent.body);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].first, "file");
  EXPECT_EQ(parts[0].second.filename, "speech.wav");
  EXPECT_EQ(parts[0].second.content_type, "audio/wav");
  EXPECT_EQ(parts[0].second.content, home.read("speech.wav"));
  EXPECT_EQ(parts[1].first, "model");
  EXPECT_EQ(parts[1].second.content, "whisper-1");
  EXPECT_EQ(parts[2].first, "language");
  EXPECT_EQ(parts[2].second.content, "zh");

  // A non-2xx reply reads "Whisper HTTP <code> <reason>: <body>". An empty text and a key of
  // spaces only are each errors of their own.
  openai.reply("/v1/audio/transcriptions", {429, "application/json", "slow down"});
  auto limited = transcribe_audio_file(speech_wav, s);
  ASSERT_FALSE(limited.ok());
  EXPECT_EQ(limited.error(), "Whisper HTTP 429 Too Many Requests: slow down");
  openai.reply("/v1/audio/transcriptions", {200, "application/json", R"({"text":""})"});
  EXPECT_EQ(transcribe_audio_file(speech_wav, s).error(), "Whisper returned empty transcription");
  s.whisper_api_key = " ";
  EXPECT_EQ(transcribe_audio_file(speech_wav, s).error(), "Whisper API key is empty");

  // An empty base gives the public OpenAI address. A base is trimmed and gets /v1 added, unless it
  // already ends in /v1/.
  EXPECT_EQ(openai_api_url("", "/audio/speech"), "https://api.openai.com/v1/audio/speech");
  EXPECT_EQ(openai_api_url(" http://127.0.0.1:9/api/ ", "/x"), "http://127.0.0.1:9/api/v1/x");
  EXPECT_EQ(openai_api_url("http://h/v1/", "/x"), "http://h/v1/x");
}

TEST_F(Recognition, PocketSphinxAndFallbacks) {
  // The mode "Kalvory_Cloud" does not select the cloud. The file goes to the local recogniser,
  // labelled macos-speech with the locale and on-device.
  auto local = transcribe_audio_file(speech_wav, settings("Kalvory_Cloud"));
  ASSERT_TRUE(local.ok()) << local.error();
  EXPECT_FALSE(local->text.empty());
  EXPECT_EQ(local->engine, "macos-speech (en-US, on-device)");

  // Silence: the recogniser's own failure, then (when asked) the OpenAI-compatible service.
  auto silent = transcribe_audio_file(tone_wav, settings("macos"));
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.error(), "empty_transcript: No speech recognized");
  auto other_locale = settings("macos");
  other_locale.asr_locale = "ja-JP";
  auto japanese = transcribe_audio_file(speech_wav, other_locale);
  ASSERT_FALSE(japanese.ok());
  EXPECT_TRUE(japanese.error().starts_with("no_windows_recognizer: ")) << japanese.error();

  // With the whisper fallback on and a key set, silence yields the service's error in place of the
  // recogniser's.
  auto with_whisper = settings("macos");
  with_whisper.whisper_fallback_on_unauth = true;
  with_whisper.whisper_api_key = "sk";
  openai.reply("/v1/audio/transcriptions", {500, "text/plain", "down"});
  EXPECT_EQ(transcribe_audio_file(tone_wav, with_whisper).error(), "Whisper HTTP 500 Internal Server Error: down");

  // Cloud mode: not signed in, then the local recogniser labelled as the fallback.
  auto cloud_mode = settings("kalvory_cloud");
  cloud_mode.cloud_api_token = "";
  EXPECT_EQ(transcribe_audio_file(speech_wav, cloud_mode).error(), cloud_speech_error_text("en", "not_logged_in_asr"));
  cloud_mode.cloud_fallback_to_local = true;
  auto fallback = transcribe_audio_file(speech_wav, cloud_mode);
  ASSERT_TRUE(fallback.ok()) << fallback.error();
  EXPECT_EQ(fallback->engine, "macos-fallback (en-US)");
  // Both fallbacks fail: the cloud error, then the OpenAI-compatible one; a success there is
  // labelled whisper-fallback.
  cloud_mode.whisper_fallback_on_unauth = true;
  cloud_mode.whisper_api_key = "sk";
  // When both fallbacks fail, the error reads: cloud error, then "; local fallback failed: ", then
  // the whisper error.
  EXPECT_EQ(transcribe_audio_file(tone_wav, cloud_mode).error(),
            cloud_speech_error_text("en", "not_logged_in_asr") + "; local fallback failed: Whisper HTTP 500 Internal Server Error: down");
  openai.reply("/v1/audio/transcriptions", {200, "application/json", R"({"text":"rescued"})"});
  auto rescued = transcribe_audio_file(tone_wav, cloud_mode);
  ASSERT_TRUE(rescued.ok());
  EXPECT_EQ(rescued->engine, "whisper-fallback");

  // A missing audio file is reported before any service is tried.
  EXPECT_EQ(transcribe_audio_file(home.path() / "none.wav", cloud_mode).error(),
            "Audio file does not exist: " + (home.path() / "none.wav").string());
}

// Extra fields are allowed. A missing or duplicate ok, text after the object, a wrong type or a
// non-object is refused; "?" accepts any error text.
TEST(HelperResponse, StrictReading) {
  struct Case {
    const char* line;
    std::string error;  // empty: parsed
  };
  for (const auto& c : std::vector<Case>{{R"({"ok":true,"text":"hi","on_device":true,"extra":1})", ""},
                                         {R"({"text":"hi"})", "missing field `ok`"},
                                         {R"({"ok":true,"ok":false})", "duplicate field `ok`"},
                                         {R"({"ok":true} trailing)", "?"},
                                         {R"({"ok":"yes"})", "?"},
                                         {R"([true])", "?"}}) {
    SCOPED_TRACE(c.line);
    auto r = parse_helper_response(c.line);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_TRUE(r->ok);
      EXPECT_EQ(r->text, "hi");
      EXPECT_EQ(r->on_device, true);
    } else {
      ASSERT_FALSE(r.ok());
      if (c.error != "?") EXPECT_EQ(r.error(), c.error);
    }
  }
}

// Fractions round half away from zero (12.6 to 13, -2.5 to -3). Out-of-range values clamp to the
// int64 limits. Strings, booleans and a null pointer give nullopt.
TEST(JsonI64, NumbersOnly) {
  struct Case {
    json value;
    std::optional<std::int64_t> out;
  };
  for (const auto& c : std::vector<Case>{{json(12.6), 13},
                                         {json(-2.5), -3},
                                         {json(42), 42},
                                         {json(-7), -7},
                                         {json(18446744073709551615ull), INT64_MAX},
                                         {json(1e30), INT64_MAX},
                                         {json(-1e30), INT64_MIN},
                                         {json("42"), std::nullopt},
                                         {json(true), std::nullopt}}) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(json_value_as_i64(&c.value), c.out);
  }
  EXPECT_EQ(json_value_as_i64(nullptr), std::nullopt);
}

}  // namespace
}  // namespace kh
