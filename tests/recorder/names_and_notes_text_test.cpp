/*
 * Checks the recorder's text helpers by feeding fixed inputs and comparing exact output strings.
 * The helpers covered are the recording-name rule and its error texts, percent-encoding, stems and
 * folder checks, the offline note and outline built for each template, and the conversion of a
 * markdown outline into a Mermaid mind map. Any change of wording or spacing in those helpers
 * shows up here.
 */
#include <gtest/gtest.h>

#include "recorder/note_text.h"
#include "recorder/recording_names.h"

namespace kh {
namespace {

TEST(RecordingNames, TheRecorderRuleAcceptsAndRefuses) {
  std::string exactly128(128, 'a');
  std::string cjk129;
  // Forty-three copies of a three-byte character make 129 bytes. Since 128 one-byte letters are
  // accepted, this shows the limit counts bytes, not characters.
  for (int i = 0; i < 43; ++i) cjk129 += "录";
  struct Case {
    std::string name;
    std::string error;  // empty: accepted
  } cases[] = {
      {"  meeting 01.wav  ", ""},
      {exactly128, ""},
      {"50% = a@b+c 会议.klvy", ""},
      {"", "录音文件名不能为空"},
      {"   ", "录音文件名不能为空"},
      {cjk129, "录音文件名过长（最大 128 字符）"},
      {"a/b.wav", "非法录音文件名（包含路径越权字符）: a/b.wav"},
      {"a\\b.wav", "非法录音文件名（包含路径越权字符）: a\\b.wav"},
      {"a..b", "非法录音文件名（包含路径越权字符）: a..b"},
      {".hidden", "非法录音文件名（包含路径越权字符）: .hidden"},
      {std::string("a\0b", 3), "非法录音文件名（包含路径越权字符）: " + std::string("a\0b", 3)},
      {"a\x01z", "非法录音文件名（包含禁止符号）: a\x01z"},
      {"a\xC2\x85z", "非法录音文件名（包含禁止符号）: a\xC2\x85z"},
  };
  for (const auto& c : cases) {
    auto result = validate_recording_file_name(c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << c.name << ": " << result.error();
      // An accepted name comes back with only its leading and trailing spaces cut: "  meeting
      // 01.wav  " gives "meeting 01.wav". A name without spaces has find_first_not_of equal to 0
      // and comes back whole.
      EXPECT_EQ(*result, std::string(c.name.substr(c.name.find_first_not_of(' '),
                                                    c.name.find_last_not_of(' ') - c.name.find_first_not_of(' ') + 1)));
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), c.error);
    }
  }
  // Each of the ten symbols is put inside a name such as "rec#1.wav", and each must draw the
  // forbidden-symbol error, not the path error.
  for (char symbol : std::string("#$&:;<>?`|")) {
    std::string name = std::string("rec") + symbol + "1.wav";
    auto result = validate_recording_file_name(name);
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error(), "非法录音文件名（包含禁止符号）: " + name);
  }
}

TEST(RecordingNames, EncodingStemsAndFolders) {
  // Letters, digits and ~ _ - . pass through unchanged. Every other byte, including each of the
  // two bytes of é, becomes %XX in upper-case hex.
  EXPECT_EQ(percent_encode_component("a b&c#d/é~_-.Z9"), "a%20b%26c%23d%2F%C3%A9~_-.Z9");
  EXPECT_EQ(recording_stem("rec01.klvy"), "rec01");
  EXPECT_EQ(recording_stem("a.wav"), "a");
  // Only the lower-case extensions are stripped, so an upper-case one leaves the name whole, and a
  // bare ".wav" leaves an empty stem.
  EXPECT_EQ(recording_stem("rec02.KLVY"), "rec02.KLVY");
  EXPECT_EQ(recording_stem(".wav"), "");
  EXPECT_EQ(klvy_stem("a.wav"), "a.wav");
  // A path that climbs out with "..", a relative path and a sibling folder that only shares the
  // text prefix all count as leaving. Only a real child of the folder stays.
  EXPECT_TRUE(path_leaves_folder("/data/rec/../x.wav", "/data/rec"));
  EXPECT_TRUE(path_leaves_folder("x.wav", "/data/rec"));
  EXPECT_FALSE(path_leaves_folder("/data/rec/x.wav", "/data/rec"));
  EXPECT_TRUE(path_leaves_folder("/data/recordings/x.wav", "/data/rec"));
  auto saved = recording_save_path("/data/rec", " take 3.wav ");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->string(), "/data/rec/take 3.wav");
  EXPECT_FALSE(check_note_file_name(" .. "));
  EXPECT_FALSE(check_note_file_name("a\nb"));
  EXPECT_EQ(*check_note_file_name(" rec.klvy "), "rec.klvy");
}

TEST(NoteText, OfflineNotesByTemplate) {
  // These are eight lines, one of them blank, so they give seven segments. Lines are trimmed and
  // the final CR is dropped. The meeting note lists the first five lines and the outline the first
  // six.
  std::string seven = "one\n two \n\nthree\nfour\nfive\nsix\nseven is a rather long line that goes past forty-eight chars\r\n";
  // Bookmarks become minutes and seconds with no hour field: 65 gives 01:05, 3600 gives 60:00 and
  // 6000 gives 100:00. The outline keeps only six of the seven.
  std::vector<std::uint32_t> marks{65, 3600, 6000, 59, 600, 1, 2};
  auto meeting = build_offline_note("call.klvy", "meeting", seven, marks);
  EXPECT_EQ(meeting.note,
            "## Meeting Summary (call)\n\n- **Segments**: 7\n- **Bookmarks**: 7\n\n### Highlights\n- one\n- two\n- three\n"
            "- four\n- five\n");
  EXPECT_EQ(meeting.outline,
            "# call\n## Bookmarks\n- 01:05\n- 60:00\n- 100:00\n- 00:59\n- 10:00\n- 00:01\n## Transcript Highlights\n"
            "- one\n- two\n- three\n- four\n- five\n- six\n");
  auto todos = build_offline_note("call.wav", "todos", "  ", {});
  EXPECT_EQ(todos.note, "## Action Items (call)\n\n- [ ] Review recording audio\n");
  EXPECT_EQ(todos.outline, "# call\n## Transcript Highlights\n- (No speech transcript captured yet)\n");
  EXPECT_EQ(build_offline_note("x", "meeting", "", {}).note,
            "## Meeting Summary (x)\n\n- **Segments**: 0\n- **Bookmarks**: 0\n\n### Highlights\n"
            "- (Configure Ollama or Ownkey API key in Desktop Settings for AI summary)\n");
  EXPECT_EQ(build_offline_note("x", "insights", "a\nb", {}).note, "## Key Insights (x)\n\n- a\n- b\n");
  auto mind = build_offline_note("x", "mindmap", "seven is a rather long line that goes past forty-eight chars", {});
  EXPECT_EQ(mind.note, mind.outline);
  // The outline cuts a highlight to 48 characters, which here ends exactly after "forty".
  EXPECT_NE(mind.outline.find("- seven is a rather long line that goes past forty\n"), std::string::npos);
}

TEST(NoteText, MermaidMindMaps) {
  EXPECT_EQ(build_mermaid_mindmap("# call\n## Bookmarks\n- 01:05\n## Transcript Highlights\n- hello\n", "call"),
            "mindmap\n  root((call))\n    Bookmarks\n      01:05\n    Transcript Highlights\n      hello");
  // The code fence is dropped, brackets and parentheses become spaces and double quotes become
  // single, so "Plan (v2)" turns into "Plan  v2 ". The #### and numbered lines vanish. A
  // tab-indented bullet sits at six spaces, and one indented by four spaces sits at eight.
  EXPECT_EQ(build_mermaid_mindmap("```markdown\n# Plan (v2)\n## \"Goals\" [Q1]\n\t- tab leaf\n    - deep leaf\n#### x\n1. y\n```",
                                  "s"),
            "mindmap\n  root((Plan  v2 ))\n    'Goals'  Q1 \n      tab leaf\n        deep leaf");
  // A # heading that comes after plain text does not become the root. The root is the cleaned
  // stem, and the bullet still lands at leaf depth.
  EXPECT_EQ(build_mermaid_mindmap("plain text\n# Late root\n- leaf", "my (stem)"),
            "mindmap\n  root((my  stem ))\n      leaf");
  // With no usable line, the stem is used as given, parentheses kept, and a single Key Points
  // branch is added.
  EXPECT_EQ(build_mermaid_mindmap("\n```\n\n", "raw (stem)"), "mindmap\n  root((raw (stem)))\n    Key Points");
  EXPECT_EQ(clean_mindmap_label("  {a} [b] \"c\"  "), "{a}  b  'c'");
}

TEST(NoteText, BulletDepthCountsTheBytesOfTheWhiteSpaceTrimmed) {
  // Bullets indented by 4 or more bytes of white space go one level deeper, whatever the space.
  const std::pair<std::string, std::size_t> cases[] = {
      {"\t- x", 6},
      {"   - x", 6},
      {"    - x", 8},
      {"\u3000- x", 6},                    // one ideographic space: 3 bytes
      {"\u3000\u3000- x", 8},              // two: 6 bytes
      {"\u00A0\u00A0- x", 8},              // two no-break spaces: 4 bytes
      {"\u2003 - x", 8},                   // an em space and a blank: 4 bytes
      {"\t\v\f- x", 6},
  };
  for (const auto& [line, blanks] : cases) {
    EXPECT_EQ(build_mermaid_mindmap("# r\n" + line, "s"), "mindmap\n  root((r))\n" + std::string(blanks, ' ') + "x")
        << line;
  }
  // A control character is not white space: the line is no bullet at all.
  EXPECT_EQ(build_mermaid_mindmap("# r\n\x01\x01\x01\x01- x", "s"), "mindmap\n  root((r))");
}

}  // namespace
}  // namespace kh
