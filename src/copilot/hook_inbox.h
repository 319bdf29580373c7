#pragma once
// The coding agents' hook inbox: one JSON file per hook event in "pending-completions" of the
// data folder. The tick drains it into the session table the clock's task list is made from.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "state/glint_state.h"
#include "copilot/hook_event.h"

namespace kh {

inline constexpr std::uintmax_t kHookFileMaxBytes = 8192;
inline constexpr std::int64_t kHookMaxAgeSeconds = 120;
inline constexpr std::size_t kSessionTableRows = 6;

std::filesystem::path hook_inbox_dir();

// Takes every fresh event out of the folder (deleting what it read or found stale) and returns
// them oldest first. Never creates the folder, never fails.
std::vector<HookTaskEvent> drain_pending_completions(const std::filesystem::path& folder,
                                                     std::chrono::system_clock::time_point now);
std::vector<HookTaskEvent> drain_pending_completions();

// Merges the events, oldest first, into the table (newest first, at most 6 rows) and numbers the
// rows' slots.
void merge_events_into_session_table(std::vector<GlintSession>& table, const std::vector<HookTaskEvent>& events);

}  // namespace kh
