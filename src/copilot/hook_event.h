#pragma once
// One coding-agent hook event as the outside hook program leaves it in the hook inbox, and the
// strict reader of such a file.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace kh {

struct HookTaskEvent {
  std::string session_id;
  std::string repo;
  std::string event = "Stop";
  std::string agent;
  std::string summary;
  std::string detail;
  std::string risk_level;
  std::uint64_t unix_ts = 0;
  std::uint64_t observed_at_ms = 0;
  std::optional<std::string> task_workspace;
  std::vector<std::string> local_images;
  std::string next_step;

  bool operator==(const HookTaskEvent&) const = default;
};

// Reads the raw bytes of one inbox file: a JSON object (or the positional array form) with exact
// key names and types, no repeated known key, nothing but white space around it. Any violation is
// an error; no partial record is made.
Result<HookTaskEvent> parse_hook_task_event(std::string_view bytes);

}  // namespace kh
