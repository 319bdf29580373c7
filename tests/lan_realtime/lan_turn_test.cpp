// LAN voice turns without sockets: the sentence splitter and the speech settings of a session.
#include <gtest/gtest.h>

#include "lan_realtime/lan_turn.h"

namespace kh {
namespace {

// Cuts come after sentence-ending punctuation followed by a space or the end of the text, and at
// line breaks. A full stop inside a token such as "3.5", "a.b" or "v1.2" does not cut. A comma or
// colon cuts only after a long clause: 47 characters before the comma cut, 46 do not. Text that is
// empty or only whitespace gives no sentences.
TEST(LanSentences, SplitterRules) {
  struct Case {
    std::string text;
    std::vector<std::string> sentences;
  };
  const std::string long_clause(47, 'a');
  for (const auto& c : std::vector<Case>{
           {"Hello there. The value is 3.5 today. Great!", {"Hello there.", "The value is 3.5 today.", "Great!"}},
           {"first line\nsecond line", {"first line", "second line"}},
           {"a.b c. d", {"a.b c.", "d"}},
           {"Why? Yes; no", {"Why?", "Yes;", "no"}},
           {"\xE4\xBD\xA0\xE5\xA5\xBD\xE3\x80\x82\xE5\x86\x8D\xE8\xA7\x81\xEF\xBC\x81\xE5\x97\xAF",
            {"\xE4\xBD\xA0\xE5\xA5\xBD\xE3\x80\x82", "\xE5\x86\x8D\xE8\xA7\x81\xEF\xBC\x81", "\xE5\x97\xAF"}},
           {"short, clause: stays", {"short, clause: stays"}},
           {long_clause + ", next", {long_clause + ",", "next"}},
           {std::string(46, 'a') + ", next", {std::string(46, 'a') + ", next"}},
           {"v1.2 end.", {"v1.2 end."}},
           {" \r\n \n", {}},
           {"", {}},
       })
    EXPECT_EQ(split_reply_sentences(c.text), c.sentences) << c.text;
}

// Either spelling of the cloud mode falls back to the system voice for both recognition and
// speech. The session's "zh_CN" locale becomes "zh-CN" and its "zh-Hant" language becomes "zh-TW".
// A blank locale and no language keep the desktop's own values, and other modes pass through
// unchanged.
TEST(LanSpeechSettings, CloudSpeechBecomesTheSystemVoice) {
  DesktopSettings s;
  s.asr_mode = "Kalvory_Cloud";
  s.tts_mode = "kalvory_cloud";
  s.asr_locale = "en-US";
  s.language = "en";
  auto out = lan_speech_settings(s, std::string("zh_CN"), std::string("zh-Hant"));
  EXPECT_EQ(out.asr_mode, "macos");
  EXPECT_EQ(out.tts_mode, "macos");
  EXPECT_EQ(out.asr_locale, "zh-CN");
  EXPECT_EQ(out.language, "zh-TW");
  s.asr_mode = "whisper";
  s.tts_mode = "openai";
  out = lan_speech_settings(s, std::string("  "), std::nullopt);
  EXPECT_EQ(out.asr_mode, "whisper");
  EXPECT_EQ(out.tts_mode, "openai");
  EXPECT_EQ(out.asr_locale, "en-US");
  EXPECT_EQ(out.language, "en");
}

}  // namespace
}  // namespace kh
