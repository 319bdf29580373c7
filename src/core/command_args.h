#pragma once
// Reading a front-end command's arguments: one JSON object with camelCase keys. The texts are the
// ones the front end shows when a call is refused before its body runs.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kh {

inline Error missing_arg(std::string_view command, std::string_view key) {
  return fail("command " + std::string(command) + " missing required key " + std::string(key));
}

inline Error invalid_arg(std::string_view command, std::string_view key, std::string_view message) {
  return fail("invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " +
              std::string(message));
}

// The value under `key`; a call whose arguments are no object lacks every key.
inline Result<nlohmann::json> required_arg(const nlohmann::json& args, std::string_view command, std::string_view key) {
  if (!args.is_object()) return missing_arg(command, key);
  auto it = args.find(std::string(key));
  if (it == args.end()) return missing_arg(command, key);
  return *it;
}

// The value under `key`; nothing when it is missing or null.
inline std::optional<nlohmann::json> optional_arg(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(std::string(key));
  if (it == args.end() || it->is_null()) return std::nullopt;
  return *it;
}

}  // namespace kh
