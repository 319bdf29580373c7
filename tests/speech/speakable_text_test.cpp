// Speakable text from Markdown answers and tidy transcripts.
#include <gtest/gtest.h>

#include "speech/speakable_text.h"

namespace kh {
namespace {

// Each case runs make_speakable_text on Markdown with a limit and expects one line: emphasis,
// heading, list, quote, pipe and strikethrough marks go, link labels stay without their targets,
// bare URLs vanish, and fenced code keeps its lines joined by spaces. A link whose target starts
// with '#' is left exactly as written.
TEST(SpeakableText, MarkdownToOneLine) {
  struct Case {
    const char* in;
    // The limit counts characters, not bytes: the Chinese case keeps four characters at a limit of
    // 4. "abcde abcd abcde" at 13 backs off to the space, giving 10 characters, while "ab
    // abcdefgh" at 9 is cut hard at 9.
    std::size_t limit;
    const char* out;
  };
  for (const auto& c : std::vector<Case>{
           {"**Done** see [the notes](./notes.md) and `make test`", 220, "Done see the notes and make test"},
           {"Open [here](#anchor) now", 220, "Open [here](#anchor) now"},
           {"```\nls -la\necho hi\n```", 220, "ls -la echo hi"},
           {"# Title\n- first item\r\n> quoted __word__", 220, "Title first item quoted word"},
           {"Visit https://example.test/x or [site](https://example.test)", 220, "Visit or site"},
           {"Before\n```py\nprint(1)\n```\nAfter | ~~old~~", 220, "Before After old"},
           {"abcde abcd abcde", 13, "abcde abcd"},
           {"ab abcdefgh", 9, "ab abcdef"},
           {"语音播报测试文本", 4, "语音播报"},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(make_speakable_text(c.in, c.limit), c.out);
  }
  // A 300-character run with no space is cut hard at exactly 220.
  EXPECT_EQ(make_speakable_text(std::string(300, 'a'), 220), std::string(220, 'a'));
}

// Whitespace is trimmed and collapsed, and at most three sentences go in a paragraph, with a blank
// line between paragraphs. "2.5" does not end a sentence, Chinese full stops do, and a blank line
// in the input starts a new paragraph whose count begins again.
TEST(TidyTranscript, ParagraphsOfSentences) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const auto& c : std::vector<Case>{
           {"", ""},
           {"  One.  Two. ", "One. Two."},
           {"One. Two. Three.", "One. Two. Three."},
           {"One. Two. Three. Four.", "One. Two. Three.\n\nFour."},
           {"Version 2.5 is out. It works. Good. Yes.", "Version 2.5 is out. It works. Good.\n\nYes."},
           {"第一句。第二句。第三句。第四句。", "第一句。第二句。第三句。\n\n第四句。"},
           {"Line one. More.\r\n\r\n  Line   two. Three. Four.", "Line one. More.\n\nLine two. Three. Four."},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(tidy_transcript_text(c.in), c.out);
  }
  const std::string long_sentence(150, 'x');
  // The 151-character first sentence fills a paragraph alone, so "b. c." start the next one after
  // one sentence rather than three.
  EXPECT_EQ(tidy_transcript_text(long_sentence + ". b. c."), long_sentence + ".\n\nb. c.");
}

}  // namespace
}  // namespace kh
