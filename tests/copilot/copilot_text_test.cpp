/*
 * Checks the copilot's text helpers against fixed inputs: whitespace and line normalization,
 * truncation counted in characters, parsing a reply into a decision with an optional follow-up
 * instruction, choosing a character profile for an agent name, and mapping the chosen AI service
 * onto voice settings. No test shares state with another.
 */
#include <gtest/gtest.h>

#include "copilot/decision_parser.h"
#include "chat/text_rules.h"
#include "core/character_store.h"
#include "core/settings.h"

namespace kh {
namespace {

using D = AssistantDecision;

// Runs of blanks collapse to one space, blank lines vanish, a lone carriage return becomes a line
// break, and each line is trimmed, so an input of nothing but whitespace normalizes to an empty
// string.
TEST(CopilotText, NormalizesLinesAndSpaces) {
  const std::pair<std::string, std::string> cases[] = {
      {"  Hello\r\n\r\n  big \t world \r", "Hello\nbig world"},
      {"a\rb", "a\nb"},
      {" \t\r\n\xC2\xA0\xE3\x80\x80 ", ""},
      // NEL, no-break space, en quad and the ideographic space all separate words.
      {"a\xC2\x85" "b\xC2\xA0" "c\xE2\x80\x80" "d\xE3\x80\x80" "e", "a b c d e"},
      {"一  二\n\n三", "一 二\n三"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_multiline_text(in), out) << in;
}

TEST(CopilotText, CutsWithOneEllipsis) {
  // The limit includes the ellipsis: with a limit of 4, the trimmed "abcdef" keeps three letters
  // and one ellipsis, while text already at the limit comes back unchanged.
  EXPECT_EQ(truncate_with_ellipsis("  abcdef  ", 4), "abc\xE2\x80\xA6");
  EXPECT_EQ(truncate_with_ellipsis("abc", 3), "abc");
  // Each multibyte character counts as one, so five of them cut to a limit of 3 become two
  // characters and the ellipsis, with no byte sequence split.
  EXPECT_EQ(truncate_with_ellipsis("一二三四五", 3), "一二\xE2\x80\xA6");
  // Trimming comes before measuring, so the single letter left fits a limit of 1 and gets no
  // ellipsis.
  EXPECT_EQ(truncate_with_ellipsis("\xE3\x80\x80x\xE3\x80\x80", 1), "x");
}

TEST(CopilotText, DecisionTable) {
  struct Case {
    const char* text;
    D decision;
    std::optional<std::string> follow_up;
  } cases[] = {
      {"ok", D::approve, std::nullopt},
      {"ok, don't run the tests", D::approve, "don't run the tests"},
      {"no problem", D::reject, "problem"},
      {"nothing changed", D::none, std::nullopt},
      {"holding", D::none, std::nullopt},
      {"please approve", D::approve, std::nullopt},
      {"麻烦批准", D::approve, std::nullopt},
      {"批准", D::approve, std::nullopt},
      {"我不同意，先改一下测试", D::reject, "先改一下测试"},
      {"approve and then run the tests.", D::approve, "run the tests."},
      {"approve, thanks", D::approve, std::nullopt},
      {"approve!", D::approve, std::nullopt},
      {"批准并且跑测试", D::approve, "且跑测试"},
      {"please hey stop", D::reject, std::nullopt},
      {"hey please stop", D::none, std::nullopt},
      {"暫緩", D::reject, std::nullopt},
      {"停一下，先改测试", D::reject, "先改测试"},
      {"stop, Fix The Bug!", D::reject, "Fix The Bug"},
      {"Do Not Run it", D::reject, std::nullopt},
      {"okay", D::approve, std::nullopt},
      {"请", D::none, std::nullopt},
      {"please", D::none, std::nullopt},
      {"what is the weather? ok", D::none, std::nullopt},
      {"I will cancel, later", D::reject, "later"},
  };
  // After a decision word, a comma or a joiner starts the follow-up, and a trailing "!" is dropped
  // while a final "." is kept. Leading-word position also matters: "please hey stop" rejects, but
  // "hey please stop" gives no decision.
  for (const Case& c : cases) {
    AssistantIntent intent = parse_assistant_decision(c.text);
    EXPECT_EQ(decision_text(intent.decision), decision_text(c.decision)) << c.text;
    EXPECT_EQ(intent.follow_up_instruction, c.follow_up) << c.text;
  }
}

// Each role field names a profile id, and a role that names no profile falls back to the active
// avatar, as do unrecognized agents and a missing agent name.
TEST(CopilotText, CharacterForAgent) {
  CharacterStore store = default_character_store("en");
  store.active_avatar_id = "deva";
  EXPECT_EQ(character_for_agent(store, std::string("claude code")).id, "deva");

  store.active_avatar_id = "neko";
  store.role_claude = "duck";
  store.role_codex = "nobody";
  EXPECT_EQ(character_for_agent(store, std::string("Claude")).id, "duck");
  EXPECT_EQ(character_for_agent(store, std::string("OpenAI Codex")).id, "neko") << "unknown id falls back";
  EXPECT_EQ(character_for_agent(store, std::string("anything")).id, "neko");
  EXPECT_EQ(character_for_agent(store, std::nullopt).id, "neko");

  store.active_avatar_id = "deva";
  store.local_roles.push_back({"r1", "Mia", "calm", "short"});
  store.active_local_role_id = "r1";
  CharacterProfile dressed = character_for_agent(store, std::nullopt);
  // The active avatar's profile supplies the skills and greeting, which an active local role does
  // not replace; the local role supplies only the id, nickname and system prompt.
  const CharacterProfile* nova = find_character_profile(store.profiles, "deva");
  ASSERT_NE(nova, nullptr);
  EXPECT_EQ(dressed.id, "r1");
  EXPECT_EQ(dressed.nickname, "Mia");
  EXPECT_EQ(dressed.system_prompt, "Your name is Mia.\nPersonality: calm\nSpeaking style: short");
  EXPECT_EQ(dressed.skills, nova->skills);
  EXPECT_EQ(dressed.greeting, nova->greeting);
}

// An unknown service name is refused rather than defaulted. The cloud service sets both speech
// modes to its cloud value and forces cloud_fallback_to_local off even when it was on.
TEST(CopilotText, SettingsForAiService) {
  DesktopSettings s;
  s.ai_service = "OpenAI";
  auto refused = settings_for_ai_service(s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Unknown AI service");
  s.ai_service = "kalvory";
  s.cloud_fallback_to_local = true;
  auto cloud = settings_for_ai_service(s);
  ASSERT_TRUE(cloud);
  EXPECT_EQ(cloud->asr_mode, "kalvory_cloud");
  EXPECT_EQ(cloud->tts_mode, "kalvory_cloud");
  EXPECT_FALSE(cloud->cloud_fallback_to_local);
  s.ai_service = "local";
  EXPECT_EQ(settings_for_ai_service(s)->tts_mode, "macos");
}

}  // namespace
}  // namespace kh
