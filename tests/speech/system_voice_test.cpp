// The system voice: locale detection, built-in voice mapping and phrases, and real espeak-ng runs.
#include <gtest/gtest.h>

#include "audio/toolkit.h"
#include "core/settings.h"
#include "speech/system_voice.h"
#include "support/audio_tools.h"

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
  auto missing = windows_sapi_synthesize("Hello", "Victoria", 185, "en-GB");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->voice_used, "English_(Great_Britain)");
  // A default voice name stands for its own language's voice, even where another name contains it.
  auto anna = windows_sapi_synthesize("Hallo", "Anna", 185, "en-US");
  ASSERT_TRUE(anna.ok()) << anna.error();
  EXPECT_EQ(anna->voice_used, "German");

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
  EXPECT_EQ(fallback->label, "macos-fallback:Chinese_(Mandarin,_latin_as_Pinyin)");
  // A built-in voice follows the text's language, not the interface's.
  auto chinese = synthesize_with_system_voice("你好，这个设定", request, "macos", false, std::nullopt);
  ASSERT_TRUE(chinese.ok()) << chinese.error();
  EXPECT_EQ(chinese->label, "macos:Chinese_(Mandarin,_latin_as_Pinyin)");
}

TEST(SystemVoice, ChineseJapaneseAndKoreanKeepTheirOwnVoiceAndVariant) {
  struct Case {
    const char* voice;
    const char* locale;
    const char* variant;
    const char* text;
  };
  for (const auto& c : std::vector<Case>{
           {"auto", "zh-CN", "", "代码尘埃落定，静候你的下一束灵感。你好"},
           {"auto", "zh-TW", "f2", "程式塵埃落定，靜候你的下一束靈感。"},
           {"", "zh-HK", "m3", "你好"},
           {"auto", "zh_CN", "m6", "你好"},
           {"Tingting", "en-US", "f4", "你好"},
           {"Meijia", "en-US", "", "靜候"},
           {"Kyoko", "en-US", "f2", "ビルドが しずかに ととのいました。"},
           {"Yuna", "en-US", "m6", "빌드가 고요히 마무리되었습니다."},
       }) {
    SCOPED_TRACE(std::string(c.voice) + " " + c.locale + " " + c.text);
    // "(en)" in espeak-ng's phonemes: a stretch read by English rules ("Chinese letter" per character).
    const std::string argument = espeak_voice_for(c.voice, c.locale, c.variant, c.text);
    ASSERT_FALSE(argument.empty());
    EXPECT_FALSE(argument.starts_with("gmw/en")) << argument;
    if (*c.variant) EXPECT_TRUE(argument.ends_with(std::string("+") + c.variant)) << argument;
    const std::string spoken = test::espeak_phonemes(argument, c.text);
    EXPECT_FALSE(spoken.empty());
    EXPECT_EQ(spoken.find("(en)"), std::string::npos) << argument << ": " << spoken;
  }
}

// Those voices spell Latin letters out one by one: a text with nothing of the voice's own script
// is read by the English voice, in the chosen variant; a text with some of it keeps the voice.
TEST(SystemVoice, LatinTextForChineseJapaneseAndKoreanVoicesIsReadInEnglish) {
  struct Case {
    const char* voice;
    const char* locale;
    const char* variant;
    const char* text;
    const char* file;  // the voice file espeak-ng gets
  };
  for (const auto& c : std::vector<Case>{
           {"Kyoko", "en-US", "f2", "Hi there", "gmw/en-US"},
           {"Tingting", "en-US", "m3", "The build is done, 3 tests passed.", "gmw/en-US"},
           {"Meijia", "zh-TW", "", "Build done", "gmw/en-US"},
           {"Yuna", "en-US", "m6", "Hello!", "gmw/en-US"},
           {"auto", "zh-CN", "f4", "Build done", "gmw/en-US"},
           {"Kyoko", "en-US", "f2", "ビルド OK", "jpx/ja"},
           {"Kyoko", "en-US", "", "漢字 OK", "jpx/ja"},
           {"Tingting", "en-US", "", "你好 Kalvory", "sit/cmn-Latn-pinyin"},
           {"Yuna", "en-US", "m6", "빌드 OK", "ko"},
           {"Thomas", "en-US", "m3", "Bonjour", "roa/fr"},
       }) {
    SCOPED_TRACE(std::string(c.voice) + " " + c.locale + " " + c.text);
    const std::string expected = *c.variant ? std::string(c.file) + "+" + c.variant : std::string(c.file);
    EXPECT_EQ(espeak_voice_for(c.voice, c.locale, c.variant, c.text), expected);
  }
  // The English audition sample with a Japanese voice sounds as the English voice would say it.
  auto kyoko = windows_sapi_synthesize("Hi there", "Kyoko", 185, "en-US", "f2");
  auto english = windows_sapi_synthesize("Hi there", "Samantha", 185, "en-US", "f2");
  ASSERT_TRUE(kyoko.ok() && english.ok());
  EXPECT_EQ(kyoko->voice_used, "English_(America)");
  EXPECT_EQ(kyoko->samples, english->samples);
}

TEST(SystemVoice, VariantsColourTheChosenLanguage) {
  auto m3 = windows_sapi_synthesize("Bonjour à tous", "Thomas", 185, "en-US", "m3");
  auto f2 = windows_sapi_synthesize("Bonjour à tous", "Thomas", 185, "en-US", "f2");
  ASSERT_TRUE(m3.ok() && f2.ok());
  EXPECT_EQ(m3->voice_used, "French_(France)");
  EXPECT_NE(m3->samples, f2->samples);
}

}  // namespace
}  // namespace kh
