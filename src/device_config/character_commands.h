#pragma once
// The front end's commands on the character store. Each answers the whole store after the command
// (its compact JSON form) or an error text the front end shows unchanged.
#include <nlohmann/json.hpp>

#include "core/result.h"

namespace kh {

struct AppState;

// No arguments.
Result<nlohmann::json> get_character_store(AppState& state, const nlohmann::json& args);
// "role": {"id", "name", "personality", "speaking_style"}; adds or replaces one local role.
Result<nlohmann::json> save_local_role(AppState& state, const nlohmann::json& args);
// "roleId": a local role id, or null to leave the local roles. Dresses the clock's persona too.
Result<nlohmann::json> activate_local_role(AppState& state, const nlohmann::json& args);
// "store": a whole store; missing keys take the system-language defaults.
Result<nlohmann::json> save_character_store(AppState& state, const nlohmann::json& args);

}  // namespace kh
