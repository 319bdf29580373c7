// Outside JSON is refused past 64 levels of nesting, by every reader that takes it.
#include <gtest/gtest.h>

#include <string>

#include "core/json_limits.h"
#include "core/json_record.h"

namespace kh {
namespace {

std::string nested(std::size_t levels, const std::string& open = "[", const std::string& close = "]",
                   const std::string& inner = "1") {
  std::string out;
  for (std::size_t i = 0; i < levels; ++i) out += open;
  out += inner;
  for (std::size_t i = 0; i < levels; ++i) out += close;
  return out;
}

TEST(JsonLimits, DepthIsCountedOutsideStringsOnly) {
  struct Case {
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {nested(64), true},
      {nested(65), false},
      {nested(64, "{\"k\":", "}"), true},
      {nested(65, "{\"k\":", "}"), false},
      // Brackets and escaped quotes inside strings open nothing.
      {"[\"" + std::string(500, '[') + "\\\"" + std::string(500, '{') + "\"]", true},
      {nested(63, "[", "]", "\"\\\\\"") , true},
      // Many siblings at a shallow depth.
      {"[" + [] {
         std::string s;
         for (int i = 0; i < 1000; ++i) s += (i ? ",[[1]]" : "[[1]]");
         return s;
       }() + "]",
       true},
      // The few hundred kilobytes a hostile peer sends, never closed.
      {std::string(400000, '['), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    EXPECT_EQ(!json_too_deep_at(c.text).has_value(), c.accepted);
    auto quiet = parse_outside_json_or_discarded(c.text);
    if (c.accepted) {
      EXPECT_FALSE(quiet.is_discarded());
      EXPECT_NO_THROW(parse_outside_json(c.text));
    } else {
      EXPECT_TRUE(quiet.is_discarded());
      EXPECT_THROW(parse_outside_json(c.text), nlohmann::json::parse_error);
      EXPECT_THROW(parse_outside_json<nlohmann::ordered_json>(c.text), nlohmann::ordered_json::parse_error);
    }
  }
}

TEST(JsonLimits, RecordFilesRefuseDeepNestingAsAReadError) {
  auto deep = json_record::from_text<nlohmann::json>("{\"a\":" + nested(70) + "}");
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().find("nesting exceeds 64 levels"), std::string::npos) << deep.error();
  EXPECT_TRUE(json_record::from_text<nlohmann::json>("{\"a\":" + nested(60) + "}"));
}

}  // namespace
}  // namespace kh
