#include "state/commands.h"

#include <exception>

#include "state/app_state.h"

namespace kh {

void add_command(CommandTable& table, std::string name, CommandKind kind, CommandRun run) {
  table.rows.insert_or_assign(std::move(name), CommandRow{kind, std::move(run)});
}

std::string missing_key_text(const std::string& command, const std::string& key) {
  return "command " + command + " missing required key " + key;
}

std::string invalid_arg_text(const std::string& command, const std::string& key, const std::string& message) {
  return "invalid args `" + key + "` for command `" + command + "`: " + message;
}

std::string unknown_command_text(const std::string& command) { return "command " + command + " not found"; }

std::string raw_payload_message() { return "expected a JSON object, got a raw byte payload"; }

const nlohmann::json* find_arg(const CommandPayload& payload, const char* key) {
  if (!payload.value.is_object()) return nullptr;
  auto it = payload.value.find(key);
  return it == payload.value.end() ? nullptr : &*it;
}

namespace {

// A body that throws would leave its caller waiting for ever: answer with the failure instead.
CommandReply run_row(const CommandRow& row, AppState& state, const std::string& name, const CommandPayload& payload) {
  try {
    return row.run(state, name, payload);
  } catch (const std::exception& e) {
    return fail("command " + name + " failed: " + e.what());
  } catch (...) {
    return fail("command " + name + " failed");
  }
}

}  // namespace

bool dispatch_command(const CommandTable& table, const std::shared_ptr<AppState>& state, const std::string& name,
                      CommandPayload payload, CommandResponder respond) {
  auto it = table.rows.find(name);
  if (it == table.rows.end()) return false;
  const CommandRow& row = it->second;
  if (row.kind == CommandKind::sync) {
    respond(run_row(row, *state, name, payload));
    return true;
  }
  spawn_task(*state, [row, state, name, payload = std::move(payload), respond = std::move(respond)] {
    respond(run_row(row, *state, name, payload));
  });
  return true;
}

bool dispatch_from_door(const CommandTable& table, const std::shared_ptr<AppState>& state, const std::string& name,
                        CommandPayload payload, CommandResponder respond) {
  auto it = table.rows.find(name);
  if (it == table.rows.end()) return false;
  spawn_task(*state, [row = it->second, state, name, payload = std::move(payload), respond = std::move(respond)] {
    respond(run_row(row, *state, name, payload));
  });
  return true;
}

}  // namespace kh
