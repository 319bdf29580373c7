/*
 * Command handlers that read and change the character store, and for activation also the device
 * configuration. Each change edits a copy inside the store's write callback. It writes the file,
 * and only after a successful write replaces the in-memory value, so memory never runs ahead of
 * disk. After the lock, it emits a change event and returns the store as JSON.
 * register_character_commands binds each handler to its command name and argument keys.
 */
#include "device_config/character_commands.h"

#include <algorithm>

#include "state/app_state.h"
#include "state/commands.h"
#include "state/shared_stores.h"
#include "core/character_store_file.h"
#include "core/text.h"
#include "device_config/device_config_store.h"
#include "device_config/normalizer.h"

namespace kh {

namespace {

nlohmann::ordered_json store_value(const CharacterStore& store) { return character_store_json(store); }

// Accepts "local-" followed by exactly 36 hex digits or hyphens (6 + 36 = 42). The hyphen
// positions are not checked.
bool is_local_role_id(const std::string& id) {
  if (id.size() != 42 || !starts_with(id, "local-")) return false;
  for (std::size_t i = 6; i < id.size(); ++i) {
    char c = id[i];
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Result<nlohmann::ordered_json> get_character_store(AppState& state) {
  return store_value(character_store_snapshot(state));
}

Result<nlohmann::ordered_json> save_local_role(AppState& state, LocalCharacterRole role) {
  if (!is_local_role_id(role.id)) return fail("Invalid local role ID");
  std::string name = role.name;
  // Line breaks become spaces before trimming, so the name stays on one line. It is then cut to 47
  // bytes on a character boundary.
  for (char& c : name)
    if (c == '\r' || c == '\n') c = ' ';
  role.name = trim_to_chars(name, 47);
  if (role.name.empty()) return fail("A local role needs a name");
  role.personality = trim_to_chars(role.personality, 800);
  role.speaking_style = trim_to_chars(role.speaking_style, 400);

  Status saved;
  CharacterStore after;
  // A false return from write is reported as the roles being unavailable.
  bool sound = state.characters.write([&](CharacterStore& store) {
    CharacterStore copy = store;
    auto it = std::find_if(copy.local_roles.begin(), copy.local_roles.end(),
                           [&](const LocalCharacterRole& r) { return r.id == role.id; });
    // A role with an existing ID replaces that entry in place; a new ID is appended.
    if (it != copy.local_roles.end()) *it = role;
    else copy.local_roles.push_back(role);
    saved = write_character_store_file(copy);
    if (!saved) return;
    store = copy;
    after = std::move(copy);
  });
  if (!sound) return fail("Local roles are unavailable");
  if (!saved) return Error{saved.error()};
  (void)emit_characters_event(state, after);
  return store_value(after);
}

// A missing role_id still switches to the deva avatar, but with no active local role.
Result<nlohmann::ordered_json> activate_local_role(AppState& state, std::optional<std::string> role_id) {
  std::optional<std::string> failure;
  CharacterStore new_store;
  DeviceConfigV1 new_config;
  // Store before configuration: every holder of both takes them in this order.
  bool store_sound = state.characters.write([&](CharacterStore& store) {
    // An unknown ID fails before anything is written, in either file or memory.
    if (role_id && std::none_of(store.local_roles.begin(), store.local_roles.end(),
                                [&](const LocalCharacterRole& r) { return r.id == *role_id; })) {
      failure = "Local role was not found";
      return;
    }
    bool config_sound = state.device_config.write([&](DeviceConfigV1& config) {
      CharacterStore store_copy = store;
      store_copy.active_avatar_id = "deva";
      store_copy.active_local_role_id = role_id;

      DeviceConfigV1 config_copy = config;
      auto& persona = config_copy.persona;
      // Switching from another avatar clears its custom name, so that name is not carried over.
      if (persona.avatar_id != "deva") {
        persona.avatar_id = "deva";
        persona.custom_name.clear();
      }
      // The shown name comes from the active role, or else from the deva profile's nickname.
      if (auto role = active_local_role(store_copy)) persona.custom_name = role->name;
      else if (const auto* deva = find_character_profile(store_copy.profiles, "deva")) persona.custom_name = deva->nickname;
      config_copy = normalize_device_config(std::move(config_copy));

      // The configuration is written first. Memory for both is changed only after both files are
      // written.
      if (auto written = write_device_config_file(config_copy); !written) {
        failure = written.error();
        return;
      }
      if (auto written = write_character_store_file(store_copy); !written) {
        // The configuration file must not run ahead of the store it was derived from.
        (void)write_device_config_file(config);
        failure = written.error();
        return;
      }
      config = config_copy;
      store = store_copy;
      new_config = std::move(config_copy);
      new_store = std::move(store_copy);
    });
    // An unavailable configuration leaves both in-memory values untouched, because commits happen
    // only inside the inner callback.
    if (!config_sound) failure = "Device settings are unavailable";
  });
  if (!store_sound) return fail("Local roles are unavailable");
  if (failure) return fail(*failure);
  (void)emit_characters_event(state, new_store);
  (void)emit_device_config_event(state, new_config);
  return store_value(new_store);
}

Result<nlohmann::ordered_json> save_character_store(AppState& state, CharacterStore store) {
  normalize_character_store_system_lang(store);

  // The save and the swap share the write lock, so two saves at once leave file and memory alike.
  Status saved;
  // When the file write fails, current keeps its old value.
  bool sound = state.characters.write([&](CharacterStore& current) {
    saved = write_character_store_file(store);
    if (saved) current = store;
  });
  // When the lock cannot be taken, the file is still written, but the in-memory copy is not
  // updated.
  if (!sound) saved = write_character_store_file(store);
  if (!saved) return Error{saved.error()};
  (void)emit_characters_event(state, store);
  return store_value(store);
}

// All four commands are sync. Missing "role" or "store" arguments are required, while "roleId" may
// be left out, which clears the active role.
void register_character_commands(CommandTable& table) {
  add_command(table, "get_character_store", CommandKind::sync, with_args(get_character_store));
  add_command(table, "save_local_role", CommandKind::sync,
              with_args(save_local_role, Required<LocalCharacterRole>{"role"}));
  add_command(table, "activate_local_role", CommandKind::sync,
              with_args(activate_local_role, Optional<std::string>{"roleId"}));
  add_command(table, "save_character_store", CommandKind::sync,
              with_args(save_character_store, Required<CharacterStore>{"store"}));
}

}  // namespace kh
