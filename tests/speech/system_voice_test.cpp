// The system voice: locale detection, built-in voice mapping and phrases, and real espeak-ng runs.
#include <gtest/gtest.h>

#include "audio/toolkit.h"
#include "core/settings.h"
#include "speech/system_voice.h"

namespace kh {
namespace {

TEST(SpeechLocale, MarkersKanaAndTies) {
  struct Case {
    const char* text;
    std::optional<std::string> ui;
    const char* locale;
  };
  for (const auto& c : std::vector<Case>{
           {"Hello there", std::nullopt, "en-US"},
           {"", std::string("zh-TW"), "en-US"},
           {"這個設定", std::nullopt, "zh-TW"},
           {"这个设定", std::nullopt, "zh-CN"},
           {"ビルドが静かに整いました", std::nullopt, "en-US"},
           {"漢字とかな", std::nullopt, "en-US"},
           {"빌드 完了", std::nullopt, "en-US"},
           {"中文", std::string("zh-TW"), "zh-TW"},    // no votes: the interface language decides
           {"中文", std::string("zh_CN"), "zh-CN"},
           {"說说", std::string("zh-TW"), "zh-TW"},  // one vote each
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(detect_speech_locale(c.text, c.ui), c.locale);
  }
}

TEST(BuiltinVoices, PhrasesMappingAndVariants) {
  EXPECT_EQ(builtin_completion_phrase("zh-CN").voice, "Tingting");
  EXPECT_EQ(builtin_completion_phrase("pt").phrase, "The build settles cleanly; your craft is ready for the next spark.");
  EXPECT_TRUE(is_builtin_completion_text("  ビルドが静かに整いました。次のひらめきをどうぞ。 "));
  EXPECT_FALSE(is_builtin_completion_text("Done."));
  // espeak-ng has none of the families installed: the language's default name stands.
  EXPECT_EQ(map_builtin_voice_to_system("builtin:deep_male", "de"), "Anna");
  EXPECT_EQ(map_builtin_voice_to_system("auto", "ja"), "Kyoko");
  std::vector<std::string> variants;
  for (const char* id : {"builtin:clear_male", "builtin:deep_male", "builtin:bright_female", "builtin:warm_female"})
    variants.push_back(builtin_voice_variant(id));
  EXPECT_EQ(variants, (std::vector<std::string>{"m3", "m6", "f4", "f2"}));
  EXPECT_EQ(builtin_voice_variant("something"), "f2");
}

TEST(SystemVoice, EspeakSpeaksAt16k) {
  auto plain = windows_sapi_synthesize("Hello from the desk clock.", "auto", 185, "en-US");
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_GT(plain->samples.size(), 8000u);
  EXPECT_EQ(plain->voice_used, "English_(America)");

  // A name that is installed is chosen by containment; one that is not falls back to the locale.
  auto named = windows_sapi_synthesize("Hallo", "german", 185, "en-US");
  ASSERT_TRUE(named.ok()) << named.error();
  EXPECT_EQ(named->voice_used, "German");
  auto missing = windows_sapi_synthesize("Hello", "Samantha", 185, "en-GB");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->voice_used, "English_(Great_Britain)");

  // A faster rate gives a shorter clip.
  auto fast = windows_sapi_synthesize("Hello from the desk clock.", "auto", 320, "en-US");
  ASSERT_TRUE(fast.ok());
  EXPECT_LT(fast->samples.size(), plain->samples.size());

  DesktopSettings request;
  request.tts_voice = "builtin:deep_male";
  request.language = "en";
  auto audio = synthesize_with_system_voice("Your build is done.", request, "macos", false, std::nullopt);
  ASSERT_TRUE(audio.ok()) << audio.error();
  EXPECT_EQ(audio->label, "macos:English_(America)");
  auto wav = parse_wav(audio->wav);
  ASSERT_TRUE(wav.ok());
  EXPECT_EQ(wav->sample_rate, 16000u);
  auto fallback = synthesize_with_system_voice("你好，这个设定", request, "macos-fallback", true, std::nullopt);
  ASSERT_TRUE(fallback.ok()) << fallback.error();
  EXPECT_TRUE(fallback->label.starts_with("macos-fallback:")) << fallback->label;
}

}  // namespace
}  // namespace kh
