#pragma once
// The command table: every named command of the front end with its argument reader and body, and
// the dispatch that both front-end doors (the window's script-message handler and the loopback
// bridge) share.
//
// A command is registered with typed argument readers; the dispatcher reads them in order from the
// call's JSON object (camelCase keys) and runs the body only when all were read:
//
//   add_command(table, "play_voice_clip", CommandKind::sync,
//               with_args(play_voice_clip, Required<std::string>{"wavPath"}));
//
// Each subsystem registers its commands in one function, register_<subsystem>_commands, which
// build_command_table calls (app/command_registry.cpp).
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "core/json_record.h"
#include "core/result.h"

namespace kh {

struct AppState;

// What a door delivers: one JSON value (normally an object), or a raw byte payload. Parsing keeps
// only the last of a repeated key, so the door notes the repeats (JSON pointer of the object, key)
// for the few commands that must refuse them.
struct CommandPayload {
  nlohmann::json value = nlohmann::json::object();
  bool raw_bytes = false;
  std::set<std::pair<std::string, std::string>> repeated_keys;
};

// A command's answer: one JSON value, or the rejection text.
using CommandReply = Result<nlohmann::ordered_json>;
// Answers a call exactly once, from whichever thread finished it.
using CommandResponder = std::function<void(CommandReply)>;

// sync: on the calling door's thread; async: on the worker pool; usb: on the blocking pool through
// the runtime's USB lane (a body with a USB leg waits for the one USB conversation at a time, and
// must hold no worker meanwhile).
enum class CommandKind { sync, async, usb };

// The answer to a usb command when the lane's queue is full.
inline constexpr const char* kUsbQueueFullText = "Too many USB commands are waiting; try again shortly";

using CommandRun = std::function<CommandReply(AppState&, const std::string& name, const CommandPayload&)>;

struct CommandRow {
  CommandKind kind = CommandKind::sync;
  CommandRun run;
};

struct CommandTable {
  std::map<std::string, CommandRow, std::less<>> rows;
};

void add_command(CommandTable& table, std::string name, CommandKind kind, CommandRun run);

// The argument texts of the doors.
std::string missing_key_text(const std::string& command, const std::string& key);
std::string invalid_arg_text(const std::string& command, const std::string& key, const std::string& message);
std::string unknown_command_text(const std::string& command);

template <class T>
struct Required {
  using value_type = T;
  const char* key;
};
template <class T>
struct Optional {
  using value_type = std::optional<T>;
  const char* key;
};

// Looks a key up in the payload: the value, or nothing when the payload is no object or lacks it.
const nlohmann::json* find_arg(const CommandPayload& payload, const char* key);
std::string raw_payload_message();
// Where the argument under `key` sits, for a reader that refuses the keys repeated inside it.
json_record::ReadCtx arg_read_context(const CommandPayload& payload, const char* key);

template <class T>
Result<T> read_arg(const std::string& command, const CommandPayload& payload, Required<T> arg) {
  if (payload.raw_bytes) return fail(invalid_arg_text(command, arg.key, raw_payload_message()));
  const nlohmann::json* value = find_arg(payload, arg.key);
  if (value == nullptr) return fail(missing_key_text(command, arg.key));
  auto read = json_record::from_json<T>(*value);
  if (!read) return fail(invalid_arg_text(command, arg.key, read.error()));
  return std::move(*read);
}

// A missing key or null reads as absent.
template <class T>
Result<std::optional<T>> read_arg(const std::string& command, const CommandPayload& payload, Optional<T> arg) {
  if (payload.raw_bytes) return fail(invalid_arg_text(command, arg.key, raw_payload_message()));
  const nlohmann::json* value = find_arg(payload, arg.key);
  if (value == nullptr || value->is_null()) return std::optional<T>{};
  auto read = json_record::from_json<T>(*value);
  if (!read) return fail(invalid_arg_text(command, arg.key, read.error()));
  return std::optional<T>{std::move(*read)};
}

// Binds a body `CommandReply body(AppState&, Args...)` to its argument readers, read in order; the
// first argument error answers the call and the body does not run.
template <class Body, class... ArgReaders>
CommandRun with_args(Body body, ArgReaders... arg_readers) {
  return [body, arg_readers...](AppState& state, const std::string& name, const CommandPayload& payload) -> CommandReply {
    std::optional<Error> first_error;
    // Unused by a command without arguments.
    [[maybe_unused]] auto read_one = [&](auto arg) {
      using V = typename decltype(arg)::value_type;
      std::optional<V> out;
      if (first_error) return out;
      auto read = read_arg(name, payload, arg);
      if (read) out.emplace(std::move(*read));
      else first_error = Error{read.error()};
      return out;
    };
    // Braced initialisation reads the arguments left to right.
    std::tuple<std::optional<typename ArgReaders::value_type>...> values{read_one(arg_readers)...};
    if (first_error) return *first_error;
    return std::apply([&](auto&... v) { return body(state, std::move(*v)...); }, values);
  };
}

// Runs a call. Answers false for a name that is not in the table (the door then refuses the call
// with unknown_command_text). A synchronous command has answered when this returns; an
// asynchronous one runs detached on the worker pool and answers when its body has finished.
bool dispatch_command(const CommandTable& table, const std::shared_ptr<AppState>& state, const std::string& name,
                      CommandPayload payload, CommandResponder respond);

// The doors' entry (the loopback bridge's I/O thread, the window's GTK main thread): the same, but
// every body, synchronous or not, runs on the worker pool, so that a body that waits (a keyring
// unlock prompt, the clipboard, a child program) never stalls the door's other connections or the
// page. A synchronous command still answers when its body has finished.
bool dispatch_from_door(const CommandTable& table, const std::shared_ptr<AppState>& state, const std::string& name,
                        CommandPayload payload, CommandResponder respond);

}  // namespace kh
