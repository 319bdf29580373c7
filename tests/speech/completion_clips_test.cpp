// The completion voice clips: the 32 rendered at build time and the system-voice path with its
// budget.
#include <gtest/gtest.h>

#include <set>

#include "audio/toolkit.h"
#include "speech/completion_clips.h"
#include "speech/system_voice.h"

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
  auto named_empty = synthesize_poetic_clip("de", "  ", "German", 32768);
  ASSERT_TRUE(named_empty.ok());
  EXPECT_EQ(named_empty->text, builtin_completion_phrase("de").phrase);
}

}  // namespace
}  // namespace kh
