#pragma once
// The answer of every device-facing command.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/result.h"

namespace kh {

struct CommandResult {
  bool ok = false;
  std::string via;     // "usb", "http", or the channel an operation names
  std::string detail;  // human-readable outcome
  std::optional<nlohmann::json> data;  // absent is written as null
};

// The reply as one compact JSON object with the keys ok, via, detail, data in that order.
Result<std::string> command_result_json(const CommandResult& result);
nlohmann::ordered_json command_result_value(const CommandResult& result);

}  // namespace kh
