/*
 * Looks commands up by name in a CommandTable and runs them, so that each call ends in exactly one
 * call of the caller's responder, carrying either the body's reply or a failure made from a thrown
 * exception. dispatch_command runs sync rows on the calling thread and passes every other row to
 * run_off_thread, while dispatch_from_door passes every row there. run_off_thread picks a pool by
 * the row's kind. The small text helpers build the refusal messages that the argument readers
 * return.
 */
#include "state/commands.h"

#include <exception>

#include "state/app_state.h"
#include "state/runtime.h"

namespace kh {

void add_command(CommandTable& table, std::string name, CommandKind kind, CommandRun run) {
  // Registering the same name twice keeps only the later row.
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
  // A payload that is not an object, such as an array, has no keys, so every lookup misses and
  // returns null.
  if (!payload.value.is_object()) return nullptr;
  auto it = payload.value.find(key);
  return it == payload.value.end() ? nullptr : &*it;
}

json_record::ReadCtx arg_read_context(const CommandPayload& payload, const char* key) {
  // Roots the context at the top of the payload (empty path) with the repeats the door noted, then
  // steps into `key`, so the reader sees the repeats that sit under that argument.
  return json_record::ReadCtx{&payload.repeated_keys, ""}.child(key);
}

namespace {

// A body that throws would leave its caller waiting for ever: answer with the failure instead.
CommandReply run_row(const CommandRow& row, AppState& state, const std::string& name, const CommandPayload& payload) {
  try {
    return row.run(state, name, payload);
  } catch (const std::exception& e) {
    // The exception's text follows the command name, e.g. "command x failed: no such file".
    return fail("command " + name + " failed: " + e.what());
  } catch (...) {
    return fail("command " + name + " failed");
  }
}

// An async body on a worker; a usb body on the runtime's USB lane (a thread of its own when the
// state has no runtime), answered with the lane's refusal when too many already wait.
void run_off_thread(const CommandRow& row, const std::shared_ptr<AppState>& state, const std::string& name,
                    CommandPayload payload, CommandResponder respond) {
  // The lambda holds its own copies of the row, the name and the responder, plus a share of the
  // state, so the table entry and the caller's objects may go away before it runs.
  auto body = [row, state, name, payload = std::move(payload), respond] {
    respond(run_row(row, *state, name, payload));
  };
  // Sync rows also reach this branch when they come from dispatch_from_door, and then they run as
  // async ones do.
  if (row.kind != CommandKind::usb) {
    spawn_task(*state, std::move(body));
    return;
  }
  auto runtime = state->runtime.lock();
  if (!runtime) {
    spawn_blocking(*state, std::move(body));
    return;
  }
  // On refusal the body is dropped without running, and the caller is answered at once on this
  // thread.
  if (!spawn_usb_blocking(*runtime, std::move(body))) respond(fail(kUsbQueueFullText));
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
  run_off_thread(row, state, name, std::move(payload), std::move(respond));
  return true;
}

bool dispatch_from_door(const CommandTable& table, const std::shared_ptr<AppState>& state, const std::string& name,
                        CommandPayload payload, CommandResponder respond) {
  auto it = table.rows.find(name);
  if (it == table.rows.end()) return false;
  run_off_thread(it->second, state, name, std::move(payload), std::move(respond));
  return true;
}

}  // namespace kh
