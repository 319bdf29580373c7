#pragma once
// The clock's hardware tools: the fixed catalogue, the user's on/off switches kept in
// "clock_tools.json", the advice on how many tools the configured AI service handles, and the
// process-wide log of recent tool calls.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/cell.h"
#include "core/result.h"

namespace kh {

struct AppState;

struct ClockTool {
  std::string id;
  std::string name;
  std::string description;
  std::string category;
  bool enabled = true;
  nlohmann::ordered_json sample_args;
};

struct ModelReadiness {
  std::string tier;
  std::string model_label;
  std::optional<double> params_b;
  unsigned max_recommended_tools = 0;
  std::string advice_zh;
  std::string advice_en;
};

// One call of a clock tool, as the log keeps it.
struct ClockToolCall {
  std::string timestamp;
  std::string tool;
  nlohmann::json args;
  bool ok = false;
  std::string summary;
};

inline constexpr std::size_t kClockToolCallLimit = 20;

// The call log, newest first; lives as long as the process.
Cell<std::vector<ClockToolCall>>& clock_tool_call_log();
// Puts `call` in front and drops what lies beyond the limit.
void record_clock_tool_call(ClockToolCall call);
nlohmann::ordered_json serialize_clock_tool_call(const ClockToolCall& call);

std::vector<ClockTool> clock_tool_catalogue();
std::filesystem::path clock_tools_path();
// The ids switched off, as written in the file; a missing or malformed file switches none off.
std::set<std::string> load_disabled_clock_tools();
// Switches one tool; the id is trimmed and not checked against the catalogue.
Status set_clock_tool_enabled(const std::string& tool_id, bool enabled);

// The advice for an AI service name and local model name as the settings hold them.
ModelReadiness model_readiness_for(const std::string& ai_service, const std::string& ollama_model);
// The local model's size in billions of parameters, read from a name such as "qwen2.5:7b".
std::optional<double> model_size_from_name(const std::string& ollama_model);

nlohmann::ordered_json clock_tools_state_json(AppState& state);

}  // namespace kh
