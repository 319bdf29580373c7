// Keys repeated inside one object, which the parsed value no longer shows, as the doors pass them on.
#include <gtest/gtest.h>

#include <string>

#include "core/json_record.h"

namespace kh {
namespace {

using Repeats = std::set<std::pair<std::string, std::string>>;

TEST(JsonRepeats, NotedPerObjectAndReRootedUnderAMember) {
  auto parsed = json_record::parse_json_noting_repeats(
      R"({"id":1,"command":"x","args":{"req":{"a":1,"a":2},"list":[{"b":1},{"b":1,"b":1}]},)"
      R"("argsx":{"c":1,"c":2},"id":2})");
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->value["id"], 2) << "the value keeps the last";
  EXPECT_EQ(parsed->duplicates, (Repeats{{"", "id"}, {"/args/req", "a"}, {"/args/list/1", "b"}, {"/argsx", "c"}}));
  // The page's arguments sit under "args"; a sibling whose name merely starts alike is not inside.
  EXPECT_EQ(json_record::repeats_under(parsed->duplicates, "/args"), (Repeats{{"/req", "a"}, {"/list/1", "b"}}));
  EXPECT_EQ(json_record::repeats_under(parsed->duplicates, "/args/req"), (Repeats{{"", "a"}}));
  EXPECT_EQ(json_record::repeats_under(parsed->duplicates, ""), parsed->duplicates);
}

TEST(JsonRepeats, PeerTextKeepsTheLibrarysToleranceButNotItsDepth) {
  const std::string marked = "\xEF\xBB\xBF{\"a\":1}";
  EXPECT_TRUE(json_record::parse_json_noting_repeats(marked));
  EXPECT_FALSE(json_record::parse_json_text(marked)) << "our own files start with the value";
  EXPECT_FALSE(json_record::parse_json_noting_repeats(std::string(70, '[') + std::string(70, ']')));
  EXPECT_FALSE(json_record::parse_json_noting_repeats("{\"a\":1} trailing"));
}

}  // namespace
}  // namespace kh
