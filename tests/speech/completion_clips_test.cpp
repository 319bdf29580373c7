// The completion voice clips: the 32 rendered at build time and the system-voice path with its
// budget.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include "audio/toolkit.h"
#include "speech/clock_language_voices.h"
#include "speech/completion_clips.h"
#include "speech/system_voice.h"
#include "support/audio_tools.h"

namespace kh {
namespace {

TEST(CompletionClips, BuiltInClipsFitAndStartFromZero) {
  std::set<std::string> pairs;
  for (const auto& clip : builtin_clips()) {
    SCOPED_TRACE(std::string(clip.language) + " " + clip.voice);
    pairs.insert(std::string(clip.language) + clip.voice);
    ASSERT_GE(clip.adpcm.size(), 5u);
    EXPECT_LE(clip.adpcm.size(), 32768u);
    EXPECT_EQ(clip.adpcm.substr(0, 4), std::string_view("\0\0\0\0", 4)) << "predictor 0, index 0";
  }
  EXPECT_EQ(pairs.size(), 32u);
  EXPECT_EQ(builtin_phrase_clip("fr", "deep-male"), builtin_phrase_clip("fr", "builtin:deep_male"));
  EXPECT_EQ(builtin_phrase_clip("fr", "anything"), builtin_phrase_clip("fr", "builtin:warm_female"));
  EXPECT_NE(builtin_phrase_clip("fr", "builtin:deep_male"), builtin_phrase_clip("de", "builtin:deep_male"));
}

int loudest(const std::vector<std::int16_t>& samples, std::size_t from, std::size_t to) {
  int peak = 0;
  for (std::size_t i = from; i < to; ++i) peak = std::max(peak, std::abs(int(samples[i])));
  return peak;
}

// A clip cut to the budget ends in speech with a short fade; a whole phrase ends in the quiet
// margin kept after its last sound. Each of a language's four voices sounds different.
TEST(CompletionClips, EveryStoredClipHoldsItsWholePhraseInItsOwnVoice) {
  std::map<std::string, std::set<std::string_view>> by_language;
  for (const auto& clip : builtin_clips()) {
    SCOPED_TRACE(std::string(clip.language) + " " + clip.voice);
    by_language[clip.language].insert(clip.adpcm);
    auto samples = decode_ima_adpcm(clip.adpcm);
    ASSERT_TRUE(samples.ok()) << samples.error();
    ASSERT_GT(samples->size(), 16000u) << "at least a second of speech";
    EXPECT_GT(loudest(*samples, 0, samples->size()), 3000) << "speech, not silence";
    // The margin is 960 samples; ADPCM's step adaptation leaves a little noise in it.
    EXPECT_LT(loudest(*samples, samples->size() - 800, samples->size()), 400) << "ends mid-phrase";
  }
  for (const auto& [language, clips] : by_language) {
    SCOPED_TRACE(language);
    EXPECT_EQ(clips.size(), 4u) << "the four voices of one language must differ";
  }
}

// The voice each language's clips are rendered with reads the phrase in that language's own rules,
// never switching to English names for its characters ("Chinese letter", "Japanese letter").
TEST(CompletionClips, EachLanguageIsRenderedByItsOwnVoice) {
  for (const auto& row : kClockLanguageVoices) {
    SCOPED_TRACE(std::string(row.language));
    for (const auto& voice : kBuiltinVoiceVariants) {
      const std::string spoken =
          test::espeak_phonemes(std::string(row.espeak_file) + "+" + std::string(voice.variant), std::string(row.spoken()));
      EXPECT_FALSE(spoken.empty());
      EXPECT_EQ(spoken.find("(en)"), std::string::npos) << spoken;
    }
  }
}

TEST(CompletionClips, StoredPhraseOrSystemVoice) {
  auto stored = synthesize_poetic_clip("fr", "", "builtin:deep_male", 32768);
  ASSERT_TRUE(stored.ok()) << stored.error();
  EXPECT_EQ(stored->voice, "builtin:deep_male");
  EXPECT_EQ(stored->text, builtin_completion_phrase("fr").phrase);
  EXPECT_EQ(stored->adpcm, std::string(builtin_phrase_clip("fr", "builtin:deep_male")));
  EXPECT_EQ(stored->duration_ms, 2 * (stored->adpcm.size() - 4) / 16);
  EXPECT_EQ(parse_wav(stored->wav)->samples, *decode_ima_adpcm(stored->adpcm));

  auto custom = synthesize_poetic_clip("en", "All tests passed.", "auto", 32768);
  ASSERT_TRUE(custom.ok()) << custom.error();
  EXPECT_EQ(custom->text, "All tests passed.");
  EXPECT_EQ(custom->voice, "English_(America)");
  EXPECT_LE(custom->adpcm.size(), 32768u);

  // A long text in a small budget: faster speech, then the cut.
  const std::string long_text = "This is a long completion line that keeps going and going so that it cannot fit.";
  auto fitted = synthesize_poetic_clip("en", long_text, "German", 4000);
  ASSERT_TRUE(fitted.ok()) << fitted.error();
  EXPECT_LE(fitted->adpcm.size(), 4000u);
  EXPECT_EQ(fitted->voice, "German");
  // A custom text in a built-in voice keeps that voice's colour.
  auto deep = synthesize_poetic_clip("fr", "Tout est prêt.", "builtin:deep_male", 32768);
  auto clear = synthesize_poetic_clip("fr", "Tout est prêt.", "builtin:clear_male", 32768);
  ASSERT_TRUE(deep.ok() && clear.ok());
  EXPECT_EQ(deep->voice, "French_(France)");
  EXPECT_NE(deep->adpcm, clear->adpcm);
  auto named_empty = synthesize_poetic_clip("de", "  ", "German", 32768);
  ASSERT_TRUE(named_empty.ok());
  EXPECT_EQ(named_empty->text, builtin_completion_phrase("de").phrase);
}

}  // namespace
}  // namespace kh
