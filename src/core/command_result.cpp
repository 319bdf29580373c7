/*
 * Turns a CommandResult into JSON with a fixed key order.
 */
#include "core/command_result.h"

#include "core/json_record.h"

namespace kh {

// data is carried into ordered JSON by a compact dump and a fresh parse; absent data becomes null.
nlohmann::ordered_json command_result_value(const CommandResult& result) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["ok"] = result.ok;
  out["via"] = result.via;
  out["detail"] = result.detail;
  out["data"] = result.data ? nlohmann::ordered_json::parse(json_record::dump_compact(*result.data)) : nlohmann::ordered_json(nullptr);
  return out;
}

// An exception thrown while building or dumping becomes a failed result holding its message.
Result<std::string> command_result_json(const CommandResult& result) {
  try {
    return json_record::dump_compact(command_result_value(result));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace kh
