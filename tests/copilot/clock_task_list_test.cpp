/*
 * Drives the clock's task-list push and the hook-inbox merge against a simulated clock reached
 * over a pseudo-terminal. The fixture wires a loopback link and makes the simulated clock answer
 * both list actions with ok, or with a refusal while refuse is set. It also fills a connected
 * snapshot for a parley-clock at 1.0.10. Each test calls push_clock_task_list or merge_hook_events
 * on the shared AppState and TickContext. It then reads back what the clock received through
 * lists() and what the state remembered.
 */
#include "copilot/clock_task_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "state/app_state.h"
#include "state/tick_hooks.h"
#include "copilot/assistant_feed.h"
#include "copilot/hook_event.h"
#include "support/link_fixtures.h"
#include "support/sim_clock.h"
#include "support/sim_clock_tasks.h"
#include "support/temp_home.h"

namespace kh {
namespace {

using nlohmann::json;

// The pointer form of std::any_cast yields null when hook_events holds no vector of events. A
// missing or wrongly typed payload then fails the expectation, yet the caller still gets an empty
// list to check.
std::vector<HookTaskEvent> drained(const TickContext& tick) {
  auto* events = std::any_cast<std::vector<HookTaskEvent>>(&tick.hook_events);
  EXPECT_NE(events, nullptr);
  return events ? *events : std::vector<HookTaskEvent>{};
}

class ClockTaskList : public ::testing::Test {
 protected:
  test::TempHome home;
  test::ScratchDir scratch;
  test::SimClock sim;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::atomic<bool> refuse{false};
  TickContext tick;

  void SetUp() override {
    state->link = test::loopback_link_state(scratch.path());
    // One handler serves both action names and reads refuse on every call. A test can therefore
    // flip between acceptance and refusal between pushes without registering again.
    auto answer = [this](const json&) { return refuse ? json{{"ok", false}} : json{{"ok", true}}; };
    sim.on_mcp("clock_task_list", answer);
    sim.on_mcp("clock_tasks", answer);
    tick.snapshot.connected = true;
    tick.snapshot.via = "usb";
    tick.snapshot.usb_port = sim.pty_path();
    tick.snapshot.fw_variant = "parley-clock";
    tick.snapshot.fw_version = "1.0.10";
    tick.snapshot.device_mac = "AA:BB";
  }

  // Keeps only commands whose action is one of the two list forms, in the order the clock got
  // them. A count taken before a push and compared after shows whether that push sent anything.
  std::vector<json> lists() {
    std::vector<json> out;
    for (const auto& record : sim.mcp_commands()) {
      const json& c = record.command;
      if (c.value("action", "") == "clock_task_list" || c.value("action", "") == "clock_tasks") out.push_back(c);
    }
    return out;
  }
};

TEST_F(ClockTaskList, SentOncePerChangeAndAgainAfterARefusalOrReconnect) {
  // The USB exchange has a short deadline; on a busy machine a late answer counts as a failure and
  // the next tick sends again, as it should. So each step pushes until the clock took the list.
  auto accepted = [&]() -> std::optional<json> {
    // The remembered list sits two layers deep. If either layer is empty, nothing counts as
    // accepted; otherwise the pair's second member is the JSON the clock took.
    auto sent = assistant_state(*state).clock_task_list_sent.read();
    if (!sent || !*sent) return std::nullopt;
    return (*sent)->second;
  };
  auto push_until_accepted = [&] {
    // Five pushes bound the retry, so if none is taken the assertion that follows fails instead of
    // looping forever.
    for (int i = 0; i < 5; ++i) {
      push_clock_task_list(*state, tick);
      if (accepted()) return;
    }
  };
  push_until_accepted();
  ASSERT_TRUE(accepted());
  EXPECT_EQ(accepted()->dump(), R"({"action":"clock_task_list","rows":[]})");
  std::size_t count = lists().size();
  // The sessions and the clock are the same as for the accepted empty list, so the command count
  // must not move.
  push_clock_task_list(*state, tick);
  EXPECT_EQ(lists().size(), count) << "unchanged list, same clock";

  GlintSession row;
  row.session_id = "s1";
  row.agent = "claude";
  row.summary = "写测试";
  tick.snapshot.sessions = {row};
  refuse = true;
  // With one row in the sessions the list differs and is sent. The refusal still leaves the
  // remembered list at the earlier empty one.
  push_clock_task_list(*state, tick);
  EXPECT_GT(lists().size(), count);
  EXPECT_EQ(accepted()->dump(), R"({"action":"clock_task_list","rows":[]})") << "a refused list is not remembered";
  refuse = false;
  push_until_accepted();
  EXPECT_EQ((*accepted())["rows"][0]["title"], "claude \u00B7 写测试");
  EXPECT_EQ(lists().back(), *accepted());

  tick.snapshot.connected = false;
  // A disconnected snapshot clears the remembered list. This forces the next connected push to
  // send even an unchanged list.
  push_clock_task_list(*state, tick);
  EXPECT_FALSE(accepted()) << "forgotten while no clock is connected";
  tick.snapshot.connected = true;
  count = lists().size();
  push_until_accepted();
  EXPECT_GT(lists().size(), count) << "the first list after a reconnect always goes";

  tick.snapshot.fw_version = "1.0.9";
  // Below 1.0.10 the clock gets the older clock_tasks action, whose rows are plain title strings
  // rather than objects.
  push_until_accepted();
  EXPECT_EQ(accepted()->dump(), R"({"action":"clock_tasks","rows":["claude · 写测试"]})");

  tick.snapshot.fw_version = "1.0.7";
  // Clearing the sessions changes the list, so an unchanged count can only come from the version
  // gate at 1.0.7.
  tick.snapshot.sessions.clear();
  count = lists().size();
  push_clock_task_list(*state, tick);
  EXPECT_EQ(lists().size(), count) << "too old for a task list";
}

TEST_F(ClockTaskList, TheStepStartsTheTaskWorkerWhenTheClockWaitsForAPicture) {
  // Each start of the worker makes exactly one poll, so counting polls through SimClockTasks shows
  // whether it started.
  test::SimClockTasks tasks{sim};
  struct Case {
    std::string variant, version;
    bool waiting, starts;
  } cases[] = {
      {"parley-clock", "1.0.10", false, false}, {"parley-clock", "1.0.9", true, false},
      {"task-lamp", "2.4.1", true, false},      {"parley-clock", "1.0.10", true, true},
      {"parley-clock", "1.2.0", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant + " " + c.version + (c.waiting ? " waiting" : ""));
    tick.snapshot.fw_variant = c.variant;
    tick.snapshot.fw_version = c.version;
    tick.snapshot.task_image_waiting = c.waiting;
    const std::size_t polls = tasks.polls();
    push_clock_task_list(*state, tick);
    // The cases that must not start are: not waiting, 1.0.9 (compared by number, so below 1.0.10)
    // and another variant.
    if (!c.starts) {
      // The worker takes its flag before it is started, so a started one would show here.
      EXPECT_FALSE(state->task_request_busy.load());
      continue;
    }
    // The worker asks the clock what it wants, then gives its flag back.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((tasks.polls() == polls || state->task_request_busy.load()) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(tasks.polls(), polls + 1);
    EXPECT_FALSE(state->task_request_busy.load());
  }
}

TEST_F(ClockTaskList, TickMergesTheInboxOnlyForTheParleyClock) {
  const std::uint64_t now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  home.write(".kalvory/pending-completions/e1.json",
             R"({"session_id":"s1","agent":"codex","event":"PermissionRequest","summary":"","detail":"","risk_level":"LOW","unix_ts":)" + std::to_string(now) + "}");
  tick.snapshot.fw_variant = "other-clock";
  // A variant other than parley-clock leaves the inbox untouched: no events are drained and the
  // file stays on disk.
  merge_hook_events(*state, tick);
  EXPECT_TRUE(drained(tick).empty());
  EXPECT_TRUE(std::filesystem::exists(home.data_dir() / "pending-completions/e1.json"));

  tick.snapshot.fw_variant = "parley-clock";
  tick.snapshot.active_index = 3;
  // active_index starts at 3 so that its reset to 0 shows once the merged table holds a single
  // row.
  merge_hook_events(*state, tick);
  ASSERT_EQ(drained(tick).size(), 1u);
  ASSERT_EQ(tick.snapshot.sessions.size(), 1u);
  EXPECT_TRUE(tick.snapshot.sessions[0].awaiting_permission);
  EXPECT_EQ(tick.snapshot.session_count, 1u);
  EXPECT_EQ(tick.snapshot.active_index, 0u);

  // The next tick sees no event but still shows the desktop's table.
  TickContext next;
  next.snapshot.fw_variant = "parley-clock";
  merge_hook_events(*state, next);
  EXPECT_TRUE(drained(next).empty());
  ASSERT_EQ(next.snapshot.sessions.size(), 1u);
  EXPECT_EQ(next.snapshot.sessions[0].session_id, "s1");
}

}  // namespace
}  // namespace kh
