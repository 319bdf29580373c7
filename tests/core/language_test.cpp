/*
 * Checks how loose locale strings are folded into the small set of tags the app, the clock, speech
 * recognition and the device SKU accept, and how the system language is found.
 * `detect_language_from` takes an optional system language string and an injected environment
 * getter, so the tests can feed fake variables. `read_system_language` reads the real process
 * environment, with each variable set or unset for one case at a time by `test::ScopedEnv`.
 */
#include <gtest/gtest.h>

#include "core/language.h"
#include "support/temp_home.h"

namespace kh {
namespace {

struct Case {
  const char* in;
  const char* out;
};

// Every Traditional Chinese form (TW, Hant, HK, yue) folds to zh-TW, and every other zh form to
// zh-CN. Any other input, including case variants of "auto", blank text and suffixes such as
// "@euro", gives "en". Surrounding spaces are trimmed first.
TEST(Language, AppLanguage) {
  for (auto c : std::initializer_list<Case>{{"zh_TW.UTF-8", "zh-TW"}, {"zh-Hant-HK", "zh-TW"}, {"zh_CN", "zh-CN"},
                                            {"zh-SG", "zh-CN"}, {"zh", "zh-CN"}, {"zh-Hans-HK", "zh-CN"},
                                            {"zh-yue-hk", "zh-TW"}, {"ja_JP", "en"}, {"AUTO", "en"},
                                            {"C.UTF-8", "en"}, {"", "en"}, {"en_GB@euro", "en"}, {" zh_HK ", "zh-TW"}})
    EXPECT_EQ(normalize_app_language(c.in), c.out) << c.in;
}

// Only some primary subtags survive here: ja, ko, de and fr are kept and region parts are dropped
// ("fr-CA" gives "fr"). "pt" is not among them, so both "pt" and "pt-BR" fall back to "en".
TEST(Language, ClockLanguage) {
  for (auto c : std::initializer_list<Case>{{"ja_JP.UTF-8", "ja"}, {"ko-KR", "ko"}, {"de", "de"}, {"pt-BR", "en"},
                                            {"follow_ui", "en"}, {"zh-MO", "zh-TW"}, {"zh", "zh-CN"}, {"x", "en"},
                                            {"pt", "en"}, {"fr-CA", "fr"}, {"zh-Hans", "zh-CN"}})
    EXPECT_EQ(normalize_clock_language(c.in), c.out) << c.in;
}

// Only whole primary subtags match: "zhx" and "j" do not count as zh or ja, so they give en-US. ko
// is not supported and also gives en-US.
TEST(Language, AsrLocale) {
  for (auto c : std::initializer_list<Case>{{"ja", "ja-JP"}, {"ja-JP", "ja-JP"}, {"zh-Hant", "zh-TW"},
                                            {"ko-KR", "en-US"}, {"zh-hk", "zh-TW"}, {"zh", "zh-CN"}, {"zhx", "en-US"},
                                            {"j", "en-US"}})
    EXPECT_EQ(normalize_asr_locale(c.in), c.out) << c.in;
}

// Input is trimmed, lowercased and has '_' turned into '-'. Some aliases map to other SKUs, and
// anything unknown or malformed, such as "rz.52" or empty text, gives "rz-40".
TEST(Language, DeviceSku) {
  for (auto c : std::initializer_list<Case>{{" RZ_52 ", "rz-52"}, {"Watch_Bot", "desk-sentry-bot"}, {"rz-40", "rz-40"},
                                            {"rz.52", "rz-40"}, {"", "rz-40"}, {"lumen-nest-hub", "qtm-20"},
                                            {"IR_RF_PUCK", "rz-63"}})
    EXPECT_EQ(normalize_device_sku(c.in), c.out) << c.in;
}

// A whitespace-only LC_MESSAGES has to be skipped, or the detector would stop there instead of
// reaching LANG.
const char* fake_env_lang_tw(const char* name) {
  std::string n = name;
  if (n == "LC_MESSAGES") return "   ";
  if (n == "LANG") return "zh_TW.UTF-8";
  return nullptr;
}

const char* fake_env_lang_cn(const char* name) { return std::string(name) == "LANG" ? "zh_CN.UTF-8" : nullptr; }
const char* fake_env_empty(const char*) { return nullptr; }

// The fourth case shows that a system string that is blank after trimming list punctuation counts
// as absent, so LANG decides.
TEST(Language, SystemDetection) {
  EXPECT_EQ(detect_language_from(nullptr, fake_env_lang_tw), "zh-TW");
  std::string en = "en-US";
  EXPECT_EQ(detect_language_from(&en, fake_env_lang_cn), "en") << "the system name wins over the environment";
  std::string listed = " (\"zh-Hant-TW\"), en-US\n";
  // Quotes, parentheses and commas around the list are stripped and only the first entry is used:
  // "zh-Hant-TW" gives zh-TW.
  EXPECT_EQ(detect_language_from(&listed, fake_env_empty), "zh-TW");
  std::string blank = " , ";
  EXPECT_EQ(detect_language_from(&blank, fake_env_lang_cn), "zh-CN");
  EXPECT_EQ(detect_language_from(nullptr, fake_env_empty), "en");
}

// The real environment, read in the order LC_ALL, LC_MESSAGES, LANG; a blank value is skipped.
TEST(Language, SystemDetectionReadsTheLocaleVariablesInOrder) {
  struct Case {
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    const char* expected;
  };
  const Case cases[] = {
      {"zh_TW.UTF-8", "zh_CN.UTF-8", "en_US.UTF-8", "zh-TW"},
      {nullptr, "zh_CN.UTF-8", "zh_TW.UTF-8", "zh-CN"},
      {"", "  ", "zh_TW.UTF-8", "zh-TW"},
      {"en_GB.UTF-8", nullptr, "zh_CN.UTF-8", "en"},
      {nullptr, nullptr, "zh_HK", "zh-TW"},
      {nullptr, nullptr, nullptr, "en"},
  };
  for (const auto& c : cases) {
    // The expectations rely on a null value leaving the variable unset. The fourth case shows that
    // a non-Chinese LC_ALL still ends the search.
    test::ScopedEnv all("LC_ALL", c.lc_all), messages("LC_MESSAGES", c.lc_messages), lang("LANG", c.lang);
    EXPECT_EQ(read_system_language(), c.expected)
        << (c.lc_all ? c.lc_all : "-") << " / " << (c.lc_messages ? c.lc_messages : "-") << " / " << (c.lang ? c.lang : "-");
  }
}

}  // namespace
}  // namespace kh
