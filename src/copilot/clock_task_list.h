#pragma once
// The clock's task list: the session table turned into short rows the parley-clock shows, sent
// whenever it changes.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "state/glint_state.h"

namespace kh {

struct AppState;
struct TickContext;

inline constexpr std::size_t kClockTaskListMaxBytes = 2700;

// One object per session for the first `max_rows` sessions: id, images, next, result, status,
// title, updated.
std::vector<nlohmann::json> build_clock_task_rows(const std::vector<GlintSession>& sessions, std::size_t max_rows);
// "agent · task" lines of at most 111 characters for the older firmware.
std::vector<std::string> format_legacy_task_rows(const std::vector<GlintSession>& sessions, std::size_t max_rows);
// {"action":"clock_task_list","rows":[...]} kept within 2700 bytes by giving up result text.
nlohmann::json clock_task_list_payload(const std::vector<GlintSession>& sessions);

// The tick's step: sends the list when it differs from what this clock last accepted, and starts
// the task server when the clock waits for one.
void push_clock_task_list(AppState& state, const TickContext& tick);
// The tick's step before it: drains the hook inbox into the session table and the snapshot; the
// tick keeps the drained events (a std::vector<HookTaskEvent>) in `hook_events`.
void merge_hook_events(AppState& state, TickContext& tick);

}  // namespace kh
