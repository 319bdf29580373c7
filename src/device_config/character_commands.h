#pragma once
// The front end's commands on the character store. Each answers the whole store after the command
// (its JSON form, keys in declaration order) or an error text the front end shows unchanged.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/character_store.h"
#include "core/result.h"

namespace kh {

struct AppState;
struct CommandTable;

Result<nlohmann::ordered_json> get_character_store(AppState& state);
// Adds or replaces one local role (argument "role").
Result<nlohmann::ordered_json> save_local_role(AppState& state, LocalCharacterRole role);
// Makes a local role active, or leaves the local roles with none (argument "roleId"); dresses the
// clock's persona with it.
Result<nlohmann::ordered_json> activate_local_role(AppState& state, std::optional<std::string> role_id);
// Replaces the whole store (argument "store"; missing keys take the system-language defaults).
Result<nlohmann::ordered_json> save_character_store(AppState& state, CharacterStore store);

void register_character_commands(CommandTable& table);

}  // namespace kh
