/*
 * Checks drain_pending_completions, which parses event files from an inbox folder, deletes what it
 * consumes and returns events ordered by time. It also checks merge_events_into_session_table,
 * which keeps at most six newest-first session rows, and the builders that turn those rows into
 * byte-bounded JSON or text lines. The fixture fixes a "now" half a second past a whole second and
 * sets each file's modification time relative to it, so age limits can be tested at nanosecond
 * edges.
 */
#include "copilot/hook_inbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "copilot/clock_task_list.h"
#include "support/link_fixtures.h"

namespace kh {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

class HookInbox : public ::testing::Test {
 protected:
  // A fixed "now" with a fraction, so that the sub-second age rule shows.
  Clock::time_point now = Clock::time_point(std::chrono::seconds(1'800'000'000) + std::chrono::milliseconds(500));
  // The whole-second part of `now`; events stamped with it fall inside the accepted event-time
  // window.
  std::uint64_t now_s = 1'800'000'000;
  test::ScratchDir scratch;
  fs::path inbox = scratch.path() / "pending-completions";

  void SetUp() override { fs::create_directories(inbox); }

  // When `observed` is empty the key is left out, so the parser's default of 0 applies.
  std::string event_json(std::uint64_t ts, std::optional<std::uint64_t> observed, const std::string& id = "s1") {
    std::string j = R"({"session_id":")" + id + R"(","agent":"claude","summary":"","detail":"","risk_level":"LOW","unix_ts":)" + std::to_string(ts);
    if (observed) j += R"(,"observed_at_ms":)" + std::to_string(*observed);
    return j + "}";
  }

  // Writes a file and sets its modification time to `age` before now (negative: in the future).
  fs::path put(const std::string& name, const std::string& content, std::chrono::nanoseconds age = {}) {
    fs::path path = inbox / name;
    std::ofstream(path, std::ios::binary) << content;
    // A negative age subtracts a negative duration, which puts the write time after `now`.
    const auto when = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()) - age;
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(when.count() / 1'000'000'000);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(when.count() % 1'000'000'000);
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    return path;
  }
};

// An absent inbox yields no events and the call does not create the folder.
TEST_F(HookInbox, MissingFolderIsNotCreated) {
  fs::path absent = scratch.path() / "absent";
  EXPECT_TRUE(drain_pending_completions(absent, now).empty());
  EXPECT_FALSE(fs::exists(absent));
}

// Files older than 120 s are deleted unread whatever their name: 120 s + 1 ns is deleted, exactly
// 120 s is kept. Only regular files ending in lower-case ".json" are read. Any such file up to
// 8192 bytes is consumed and deleted even if unparsable. Folders, links and FIFOs are left
// untouched.
TEST_F(HookInbox, AgeSizeAndExtensionRules) {
  using namespace std::chrono_literals;
  put("young.txt", "x", 100s);
  put("old.txt", "x", 120s + 1ns);
  put("exactly.txt", "x", 120s);
  put("old.json", event_json(now_s, 1), 121s);
  put("future.json", event_json(now_s, 2), -3600s);
  put("upper.JSON", event_json(now_s, 3));
  put("double.json.bak", event_json(now_s, 4));
  std::string big = event_json(now_s, 5);
  // Trailing spaces pad the file to exactly 8192 bytes, and the next file to 8193. The parser
  // skips trailing whitespace, so the 8192-byte file still parses.
  put("max.json", big + std::string(8192 - big.size(), ' '));
  put("over.json", big + std::string(8193 - big.size(), ' '));
  put("bad.json", "{not json");
  put("trailing.json", event_json(now_s, 6) + " {}");
  fs::create_directories(inbox / "folder.json");
  fs::path target = put("target.txt", event_json(now_s, 7));
  fs::create_symlink(target, inbox / "link.json");
  // Written in the year 2400: in nanoseconds beyond 64 bits, and still never stale.
  const fs::path far = put("year2400.json", event_json(now_s, 8));
  struct timespec far_times[2] = {{13'569'465'600, 0}, {13'569'465'600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, far.c_str(), far_times, AT_SYMLINK_NOFOLLOW), 0);
  ASSERT_EQ(::mkfifo((inbox / "fifo.json").c_str(), 0600), 0);

  // The three surviving events share a unix_ts, so observed_at_ms (2, 5, 8) decides their order.
  auto events = drain_pending_completions(inbox, now);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].observed_at_ms, 2u) << "a future write time never makes a file stale";
  EXPECT_EQ(events[1].observed_at_ms, 5u) << "8192 bytes are read";
  EXPECT_EQ(events[2].observed_at_ms, 8u) << "a write time centuries ahead is no overflow";

  for (const char* gone : {"old.txt", "old.json", "future.json", "max.json", "over.json", "bad.json", "trailing.json"})
    EXPECT_FALSE(fs::exists(inbox / gone)) << gone;
  for (const char* kept : {"young.txt", "exactly.txt", "upper.JSON", "double.json.bak", "target.txt"})
    EXPECT_TRUE(fs::exists(inbox / kept)) << kept;
  EXPECT_TRUE(fs::is_directory(inbox / "folder.json"));
  EXPECT_TRUE(fs::is_symlink(inbox / "link.json")) << "links stay where they are";
  EXPECT_TRUE(fs::is_fifo(inbox / "fifo.json")) << "a FIFO is neither read nor waited on";
}

// unix_ts must lie within 120 s of now_s, both ends included. Files outside the window are still
// deleted, as the empty inbox shows.
TEST_F(HookInbox, EventTimeWindowAndOrder) {
  put("a.json", event_json(now_s - 121, 1));
  put("b.json", event_json(now_s - 120, 2));
  put("c.json", event_json(now_s + 120, 3));
  put("d.json", event_json(now_s + 121, 4));
  auto events = drain_pending_completions(inbox, now);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].observed_at_ms, 2u);
  EXPECT_EQ(events[1].observed_at_ms, 3u);
  EXPECT_TRUE(fs::is_empty(inbox));

  put("x.json", event_json(now_s - 1, 5, "p"));
  put("y.json", event_json(now_s - 1, std::nullopt, "q"));
  put("z.json", event_json(now_s - 2, 7, "r"));
  // Ordering is by unix_ts, then observed_at_ms. z (now−2) comes first; y defaults to observed 0,
  // so it precedes x with 5.
  events = drain_pending_completions(inbox, now);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].session_id, "r");
  EXPECT_EQ(events[1].session_id, "q");
  EXPECT_EQ(events[2].session_id, "p");
}

// When the file cannot be deleted its event is not returned, and a second drain returns nothing
// either.
TEST_F(HookInbox, UndeletableFileDeliversNothing) {
  put("stuck.json", event_json(now_s, 1));
  // Root may delete from a read-only folder; an immutable file it may not.
  if (std::system(("chattr +i '" + (inbox / "stuck.json").string() + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "this file system cannot mark a file immutable";
  EXPECT_TRUE(drain_pending_completions(inbox, now).empty());
  EXPECT_TRUE(drain_pending_completions(inbox, now).empty());
  EXPECT_TRUE(fs::exists(inbox / "stuck.json"));
  (void)std::system(("chattr -i '" + (inbox / "stuck.json").string() + "'").c_str());
}

// Builds an event from agent "codex" with only the fields the merge reads.
HookTaskEvent event(const std::string& session, std::uint64_t ts, std::uint64_t observed, const std::string& kind = "Stop") {
  HookTaskEvent e;
  e.session_id = session;
  e.agent = "codex";
  e.unix_ts = ts;
  e.observed_at_ms = observed;
  e.event = kind;
  return e;
}

TEST(SessionTable, MergesNewestFirst) {
  std::vector<GlintSession> table;
  HookTaskEvent ask = event("s1", 100, 1, "PermissionRequest");
  ask.next_step = "answer";
  ask.local_images = {"/w/a.png"};
  ask.task_workspace = "/w";
  // Rows go newest first by (unix_ts, observed_at_ms): s2 (100, 2) precedes s1 (100, 1). Each
  // row's slot is its index.
  merge_events_into_session_table(table, {ask, event("s2", 100, 2)});
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].session_id, "s2");
  EXPECT_EQ(table[1].slot, 1u);
  EXPECT_TRUE(table[1].awaiting_permission);

  // Older than the row: ignored. Same numbers: replaces, keeping next step and images.
  merge_events_into_session_table(table, {event("s1", 100, 0), event("s1", 99, 9)});
  EXPECT_EQ(table[1].session_id, "s1");
  EXPECT_TRUE(table[1].awaiting_permission);
  // An event equal to the row replaces it and moves it to the front, ahead of s2 despite s2's
  // larger observed_at_ms. The Stop event clears awaiting_permission, while its empty next_step
  // and images leave the row's values.
  merge_events_into_session_table(table, {event("s1", 100, 1)});
  EXPECT_EQ(table[0].session_id, "s1");
  EXPECT_FALSE(table[0].awaiting_permission);
  EXPECT_EQ(table[0].next_step, "answer");
  EXPECT_EQ(table[0].local_images, std::vector<std::string>{"/w/a.png"});

  // Without a session id the agent names the row; seven sessions keep six.
  HookTaskEvent anonymous = event("", 101, 0);
  merge_events_into_session_table(table, {anonymous, anonymous});
  EXPECT_EQ(table[0].session_id, "codex");
  EXPECT_EQ(table.size(), 3u);
  // Five more sessions make eight rows, which are cut to six by dropping the oldest from the end.
  for (int i = 0; i < 5; ++i) merge_events_into_session_table(table, {event("n" + std::to_string(i), 200, 0)});
  ASSERT_EQ(table.size(), 6u);
  EXPECT_EQ(table[0].session_id, "n4");
  EXPECT_EQ(table[5].slot, 5u);
  EXPECT_EQ(table[5].session_id, "codex") << "s2 and s1 fell off the end";
}

// Uses the agent as session id and "Stop" as the event; callers override the rest.
GlintSession session(const std::string& agent, const std::string& summary, const std::string& detail) {
  GlintSession s;
  s.session_id = agent;
  s.agent = agent;
  s.summary = summary;
  s.detail = detail;
  s.event = "Stop";
  return s;
}

// The title is "agent · summary" with whitespace runs collapsed, falling back to the event when
// the summary is blank. The result keeps newlines, turns tabs into spaces and trims. Status is 2
// when awaiting permission, 1 for exactly "Stop", else 0. Images count at most 3, and next is cut
// to 72 bytes. The 100 three-byte characters are cut to 159 bytes, that is 53 whole characters.
TEST(ClockTaskRows, RowsAndByteBudgets) {
  std::string chinese;
  for (int i = 0; i < 100; ++i) chinese += "改";
  GlintSession a = session("codex", "   ", "");
  GlintSession b = session("claude", "line one\nline two", "keep\nthis\tline  ");
  b.awaiting_permission = true;
  b.local_images = {"1", "2", "3", "4", "5"};
  b.next_step = std::string(100, 'n');
  GlintSession c = session("gemini", "x", chinese);
  c.event = "stop";
  c.updated_at_s = 42;
  auto rows = build_clock_task_rows({a, b, c}, 6);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["title"], "codex \u00B7 Stop");
  EXPECT_EQ(rows[0]["result"], "");
  EXPECT_EQ(rows[0]["status"], 1);
  EXPECT_EQ(rows[1]["title"], "claude \u00B7 line one line two");
  EXPECT_EQ(rows[1]["result"], "keep\nthis line");
  EXPECT_EQ(rows[1]["status"], 2);
  EXPECT_EQ(rows[1]["images"], 3);
  EXPECT_EQ(rows[1]["next"].get<std::string>().size(), 72u);
  EXPECT_EQ(rows[2]["status"], 0);
  EXPECT_EQ(rows[2]["result"].get<std::string>().size(), 159u);
  EXPECT_EQ(rows[2]["updated"], 42);
  EXPECT_EQ(rows[0].dump().substr(0, 7), "{\"id\":\"");
  EXPECT_EQ(build_clock_task_rows({a, b, c, a, b, c, a, b}, 6).size(), 6u);
}

// Every payload must dump within kClockTaskListMaxBytes. Quotes double in JSON text, so sizes are
// measured after escaping. Cuts go in steps: result to 112 bytes, then to 64 while next stays
// whole, and finally result and next are both emptied.
TEST(ClockTaskRows, ListShrinksToFit) {
  const std::string quotes72(72, '"');  // each quote takes two bytes in JSON text
  auto six = [&](const std::string& agent, const std::string& summary, const std::string& detail) {
    std::vector<GlintSession> sessions;
    for (int i = 0; i < 6; ++i) {
      GlintSession s = session(agent, summary, detail);
      s.next_step = quotes72;
      sessions.push_back(s);
    }
    return sessions;
  };
  auto payload = clock_task_list_payload(six(std::string(40, 'a'), "summary", std::string(160, 'r')));
  EXPECT_LE(payload.dump().size(), kClockTaskListMaxBytes);
  EXPECT_EQ(payload["rows"][0]["result"].get<std::string>().size(), 112u) << "first cut";

  payload = clock_task_list_payload(six(std::string(20, '"'), "s", std::string(160, '"')));
  EXPECT_EQ(payload["rows"][0]["result"].get<std::string>().size(), 64u) << "second cut";
  EXPECT_EQ(payload["rows"][0]["next"], quotes72);

  payload = clock_task_list_payload(six(std::string(40, '"'), "s", std::string(160, '"')));
  for (const auto& row : payload["rows"]) {
    EXPECT_EQ(row["result"], "");
    EXPECT_EQ(row["next"], "");
  }

  auto empty = clock_task_list_payload({});
  EXPECT_EQ(empty.dump(), R"({"action":"clock_task_list","rows":[]})");
  // Legacy lines trim the summary, fall back to the event when it is blank, and keep three
  // sessions. Line three, "y · " plus z's, is cut to 111 characters.
  auto legacy = format_legacy_task_rows({session("codex", "  fix  ", ""), session("x", "", ""),
                                         session("y", std::string(200, 'z'), ""), session("w", "w", "")},
                                        3);
  ASSERT_EQ(legacy.size(), 3u);
  EXPECT_EQ(legacy[0], "codex \u00B7 fix");
  EXPECT_EQ(legacy[1], "x \u00B7 Stop");
  EXPECT_EQ(legacy[2].size(), 111u + 1u) << "111 characters, the dot being two bytes";
}

}  // namespace
}  // namespace kh
