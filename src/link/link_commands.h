#pragma once
// Front-end command bodies of the device link. Each takes the shared state and its arguments, read
// by the command table's readers, and answers JSON or the error text the call is rejected with.
#include <nlohmann/json.hpp>

#include "core/result.h"

namespace kh {

struct CommandTable;

struct AppState;

// `send_mcp_command`, argument `payload` (any JSON value, sent unchanged as the command): the
// `CommandResult` of the dispatch as {ok, via, detail, data}.
Result<nlohmann::ordered_json> send_mcp_command(AppState& state, const nlohmann::json& payload);

// Adds the device link's commands to the front end's table.
void register_link_commands(CommandTable& table);

}  // namespace kh
