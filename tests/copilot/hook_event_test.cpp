/*
 * Checks parse_hook_task_event on raw byte strings: which fields take defaults, which keep their
 * exact values, which inputs are accepted or refused, and how the positional array form is mapped.
 * The parser returns a result that tests true on success, and error() carries the reason on
 * failure, so each assertion prints it when parsing fails.
 */
#include "copilot/hook_event.h"

#include <gtest/gtest.h>

#include <string>

namespace kh {
namespace {

// Carries only agent, summary, detail, risk_level and unix_ts. The table below refuses objects
// missing detail, risk_level or unix_ts.
const std::string kMinimal = R"({"agent":"claude","summary":"s","detail":"","risk_level":"","unix_ts":1700000000})";

// Splices `extra` before the closing brace, so every extra must begin with a comma. For example,
// with(R"(,"x":1)") ends in ..."unix_ts":5,"x":1}.
std::string with(const std::string& extra) {
  return R"({"agent":"claude","summary":"s","detail":"d","risk_level":"LOW","unix_ts":5)" + extra + "}";
}

// Absent keys take defaults: event becomes "Stop", observed_at_ms becomes 0, strings become empty,
// task_workspace is unset and local_images is empty.
TEST(HookTaskEvent, SmallestObjectTakesTheDefaults) {
  auto event = parse_hook_task_event(kMinimal);
  ASSERT_TRUE(event) << event.error();
  EXPECT_EQ(event->agent, "claude");
  EXPECT_EQ(event->event, "Stop");
  EXPECT_EQ(event->session_id, "");
  EXPECT_EQ(event->repo, "");
  EXPECT_EQ(event->next_step, "");
  EXPECT_EQ(event->unix_ts, 1700000000u);
  EXPECT_EQ(event->observed_at_ms, 0u);
  EXPECT_FALSE(event->task_workspace);
  EXPECT_TRUE(event->local_images.empty());
}

TEST(HookTaskEvent, FullObjectKeepsEveryValueExactly) {
  auto event = parse_hook_task_event(
      "\r\n\t {\"session_id\":\"s-1\",\"repo\":\" r \",\"event\":\"Notification\",\"agent\":\"codex\","
      "\"summary\":\"\\u4f60\\u597d\",\"detail\":\"line\\nnext\",\"risk_level\":\"HIGH\","
      "\"unix_ts\":18446744073709551615,\"observed_at_ms\":42,\"task_workspace\":\"/w\","
      "\"local_images\":[\"/w/a.png\",\"b.jpg\"],\"next_step\":\"go\"} \n");
  ASSERT_TRUE(event) << event.error();
  EXPECT_EQ(event->session_id, "s-1");
  EXPECT_EQ(event->repo, " r ");
  EXPECT_EQ(event->event, "Notification");
  EXPECT_EQ(event->summary, "\xe4\xbd\xa0\xe5\xa5\xbd");
  EXPECT_EQ(event->detail, "line\nnext");
  EXPECT_EQ(event->unix_ts, 18446744073709551615ull);
  EXPECT_EQ(event->observed_at_ms, 42u);
  EXPECT_EQ(event->task_workspace, std::optional<std::string>("/w"));
  EXPECT_EQ(event->local_images, (std::vector<std::string>{"/w/a.png", "b.jpg"}));
  EXPECT_EQ(event->next_step, "go");
}

// One table row: a label printed on failure, the exact input bytes, and whether parsing must
// succeed.
struct Case {
  const char* name;
  std::string bytes;
  bool accepted;
};

// Unknown keys are skipped whatever their value, even when repeated, while a repeated known key is
// refused. Only task_workspace may be null. unix_ts must be a plain non-negative integer that fits
// in 64 bits. The array form needs 8 to 12 values. Nothing may precede or follow the one top-level
// value, and an unknown value nested 200 deep is refused.
TEST(HookTaskEvent, AcceptAndRejectTable) {
  const Case cases[] = {
      {"null workspace", with(R"(,"task_workspace":null)"), true},
      {"empty images", with(R"(,"local_images":[])"), true},
      {"unknown key with object", with(R"(,"tool":{"a":[1,{"b":null}],"c":true})"), true},
      {"camelCase alias is unknown", with(R"(,"sessionId":"x")"), true},
      {"unknown key repeated", with(R"(,"x":1,"x":2)"), true},
      {"array form, eight values", R"(["s","r","Stop","a","b","c","d",7])", true},
      {"array form, twelve values", R"(["s","r","Stop","a","b","c","d",7,8,null,["p"],"n"])", true},
      {"missing detail", R"({"agent":"a","summary":"s","risk_level":"","unix_ts":1})", false},
      {"missing risk_level", R"({"agent":"a","summary":"s","detail":"","unix_ts":1})", false},
      {"missing unix_ts", R"({"agent":"a","summary":"s","detail":"","risk_level":""})", false},
      {"fractional ts", R"({"agent":"a","summary":"s","detail":"","risk_level":"","unix_ts":1.0})", false},
      {"exponent ts", R"({"agent":"a","summary":"s","detail":"","risk_level":"","unix_ts":1e3})", false},
      {"negative ts", R"({"agent":"a","summary":"s","detail":"","risk_level":"","unix_ts":-1})", false},
      {"quoted ts", R"({"agent":"a","summary":"s","detail":"","risk_level":"","unix_ts":"5"})", false},
      {"ts above 2^64-1", R"({"agent":"a","summary":"s","detail":"","risk_level":"","unix_ts":18446744073709551616})", false},
      {"null repo", with(R"(,"repo":null)"), false},
      {"number in images", with(R"(,"local_images":["a",3])"), false},
      {"null images", with(R"(,"local_images":null)"), false},
      {"workspace number", with(R"(,"task_workspace":1)"), false},
      {"duplicate agent", with(R"(,"agent":"b")"), false},
      {"trailing text", kMinimal + "x", false},
      {"second object", kMinimal + "{}", false},
      {"byte order mark", "\xEF\xBB\xBF" + kMinimal, false},
      {"array form, seven values", R"(["s","r","Stop","a","b","c","d"])", false},
      {"array form, thirteen values", R"(["s","r","Stop","a","b","c","d",7,8,null,[],"n","x"])", false},
      {"top-level string", R"("agent")", false},
      {"empty input", "", false},
      {"unknown value nested too deep", with(",\"x\":" + std::string(200, '[') + std::string(200, ']')), false},
      {"malformed unknown value", with(R"(,"x":[1,)"), false},
  };
  for (const Case& c : cases) {
    auto event = parse_hook_task_event(c.bytes);
    // The error text is appended only when parsing failed, so a wrongly accepted case prints just
    // its label.
    EXPECT_EQ(event.ok(), c.accepted) << c.name << (event ? "" : ": " + event.error());
  }
}

// Array positions follow the key order of the full-object test. These nine values fill session_id
// through observed_at_ms, and task_workspace and next_step keep their defaults.
TEST(HookTaskEvent, ArrayFormFillsPositionsAndDefaults) {
  auto event = parse_hook_task_event(R"(["s","r","PermissionRequest","a","b","c","d",7,9])");
  ASSERT_TRUE(event) << event.error();
  EXPECT_EQ(event->session_id, "s");
  EXPECT_EQ(event->event, "PermissionRequest");
  EXPECT_EQ(event->risk_level, "d");
  EXPECT_EQ(event->unix_ts, 7u);
  EXPECT_EQ(event->observed_at_ms, 9u);
  EXPECT_FALSE(event->task_workspace);
  EXPECT_EQ(event->next_step, "");
}

}  // namespace
}  // namespace kh
