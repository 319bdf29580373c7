/*
 * Tests the character commands: saving a local role (ID and name checks, cleaning, the write to
 * disk and the events), activating or clearing a local role, rolling back when a write fails, and
 * saving the whole character store. The fixture gives each test a temporary home, an AppState with
 * a recording emitter, and a command table holding only the character commands. Its store is the
 * normalized English default, and its device config has a "fox" persona named "Foxy", so a test
 * can see when activation replaces them. Tests call the commands through the table with JSON
 * arguments, or call the functions directly.
 */
#include <gtest/gtest.h>

#include "state/app_state.h"
#include "state/commands.h"
#include "state/shared_stores.h"
#include "core/builtin_characters.h"
#include "core/character_store_file.h"
#include "core/language.h"
#include "device_config/character_commands.h"
#include "device_config/device_config_store.h"
#include "device_config/normalizer.h"
#include "support/temp_home.h"

namespace kh {
namespace {

using nlohmann::json;

// A well-formed role ID of 42 characters: "local-" plus 36 more. Most rejection cases below change
// it by a single character.
const std::string kRoleId = "local-0123ABCD-abcd-4ef0-9999-0123456789ab";

class CharacterCommands : public ::testing::Test {
 protected:
  test::TempHome home;
  // dispatch_command takes the shared pointer, while the tests read and write through the state
  // reference below.
  std::shared_ptr<AppState> shared = std::make_shared<AppState>();
  AppState& state = *shared;
  RecordedEvents events;
  CommandTable table;

  // Runs a command through the table, as the front end's doors do.
  CommandReply call(const std::string& name, json args) {
    std::optional<CommandReply> reply;
    EXPECT_TRUE(dispatch_command(table, shared, name, CommandPayload{std::move(args)},
                                 [&](CommandReply r) { reply.emplace(std::move(r)); }));
    return std::move(*reply);
  }

  void SetUp() override {
    // The emitter is wired before anything is set, so every event a command raises lands in
    // events.
    state.emit = events.emitter();
    register_character_commands(table);
    CharacterStore store = default_character_store("en");
    normalize_character_store(store, "en");
    state.characters.set(store);
    DeviceConfigV1 config = normalize_device_config(default_device_config());
    // A persona that differs from any role, so tests can see activation overwrite it and clearing
    // restore something else.
    config.persona.avatar_id = "fox";
    config.persona.custom_name = "Foxy";
    state.device_config.set(config);
  }

  // The personality is padded with spaces so the tests can check that it is trimmed to "kind" when
  // saved.
  static LocalCharacterRole role(std::string id, std::string name) { return {id, name, "  kind  ", "brief"}; }
};

TEST_F(CharacterCommands, SaveLocalRoleChecksAndCleans) {
  struct Case {
    std::string id;
    std::string name;
    const char* error;
  };
  // In order: a leading space, 41 characters, 43 characters, a non-hex final character, and a name
  // made only of whitespace.
  const Case cases[] = {
      {" " + kRoleId.substr(1), "A", "Invalid local role ID"},
      {kRoleId.substr(0, 41), "A", "Invalid local role ID"},
      {kRoleId + "0", "A", "Invalid local role ID"},
      {"local-0123ABCD-abcd-4ef0-9999-0123456789ag", "A", "Invalid local role ID"},
      {kRoleId, " \r\n\t ", "A local role needs a name"},
  };
  for (const auto& c : cases) {
    auto r = call("save_local_role", {{"role", {{"id", c.id}, {"name", c.name}}}});
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error(), c.error);
  }
  // No rejected save may create the characters file.
  EXPECT_FALSE(std::filesystem::exists(characters_file_path()));
  EXPECT_EQ(call("save_local_role", json::object()).error(), missing_key_text("save_local_role", "role"));
  EXPECT_EQ(call("save_local_role", {{"role", 5}}).error(),
            invalid_arg_text("save_local_role", "role", "invalid type: integer `5`, expected struct LocalCharacterRole"));

  // The name is 30 'a's, a newline and 30 'b's. The newline becomes a space and the result is cut
  // to 47 characters: 30 + 1 + 16.
  auto saved = save_local_role(state, role(kRoleId, std::string(30, 'a') + "\n" + std::string(30, 'b')));
  ASSERT_TRUE(saved) << saved.error();
  const json& stored_role = (*saved)["local_roles"][0];
  EXPECT_EQ(stored_role["name"], std::string(30, 'a') + " " + std::string(16, 'b'));
  EXPECT_EQ(stored_role["personality"], "kind");
  // The store's active avatar stays the default "deva"; the device config's "fox" is not copied
  // into it.
  EXPECT_EQ((*saved)["active_avatar_id"], "deva");
  EXPECT_EQ(load_character_store(characters_file_path(), "en"), character_store_snapshot(state));

  ASSERT_TRUE(save_local_role(state, role("local-" + std::string(36, '1'), "Second")));
  // Saving an existing ID replaces that role in place at index 0, so the count stays 2.
  auto replaced = save_local_role(state, role(kRoleId, "Renamed"));
  ASSERT_TRUE(replaced);
  ASSERT_EQ((*replaced)["local_roles"].size(), 2u);
  EXPECT_EQ((*replaced)["local_roles"][0]["name"], "Renamed");
  // There were three successful saves, and each emitted one characters event; the rejected ones
  // emitted none.
  EXPECT_EQ(events.payloads("glint://characters").size(), 3u);

  state.characters.mark_broken();
  EXPECT_EQ(save_local_role(state, role(kRoleId, "X")).error(), "Local roles are unavailable");
}

TEST_F(CharacterCommands, ActivateLocalRoleDressesThePersona) {
  ASSERT_TRUE(save_local_role(state, role(kRoleId, "Ada")));
  // An unknown ID fails before anything is written, so the device config file still does not exist
  // at the check below.
  auto missing = activate_local_role(state, "local-" + std::string(36, 'f'));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Local role was not found");
  EXPECT_FALSE(std::filesystem::exists(device_config_file_path()));

  // The table command takes the ID under "roleId".
  auto on = call("activate_local_role", {{"roleId", kRoleId}});
  ASSERT_TRUE(on) << on.error();
  EXPECT_EQ((*on)["active_local_role_id"], kRoleId);
  DeviceConfigV1 config = device_config_snapshot(state);
  // The role replaces both parts of the persona: avatar "fox" becomes "deva", and the name "Foxy"
  // becomes the role's name.
  EXPECT_EQ(config.persona.avatar_id, "deva");
  EXPECT_EQ(config.persona.custom_name, "Ada");
  EXPECT_EQ(*parse_device_config_text(home.read(".kalvory/device_config.json")), config);
  EXPECT_EQ(events.payloads("glint://device-config").back()["persona"]["custom_name"], "Ada");

  // With no roleId, the active role is cleared. The avatar stays "deva" and the persona name falls
  // back to "Deva".
  auto off = call("activate_local_role", json::object());
  ASSERT_TRUE(off);
  EXPECT_TRUE((*off)["active_local_role_id"].is_null());
  EXPECT_EQ((*off)["active_avatar_id"], "deva");
  EXPECT_EQ(device_config_snapshot(state).persona.custom_name, "Deva");
  EXPECT_EQ(call("activate_local_role", {{"roleId", 5}}).error(),
            invalid_arg_text("activate_local_role", "roleId", "invalid type: integer `5`, expected a string"));

  state.device_config.mark_broken();
  // A null roleId (the clearing path) still needs the device settings cell, so a broken cell fails
  // it.
  EXPECT_EQ(call("activate_local_role", {{"roleId", nullptr}}).error(), "Device settings are unavailable");
}

TEST_F(CharacterCommands, ActivateRollsTheConfigurationFileBack) {
  ASSERT_TRUE(save_local_role(state, role(kRoleId, "Ada")));
  DeviceConfigV1 before = device_config_snapshot(state);
  // The config file is written first, so its exact text can be compared after the failed
  // activation.
  ASSERT_TRUE(write_device_config_file(before));
  std::string config_text = home.read(".kalvory/device_config.json");
  CharacterStore store_before = character_store_snapshot(state);
  std::filesystem::remove(characters_file_path());
  // A directory now stands where characters.json should be, so writing the store fails during
  // activation.
  std::filesystem::create_directories(characters_file_path() / "blocked");

  auto failed = activate_local_role(state, kRoleId);
  ASSERT_FALSE(failed);
  // The rfind at position 0 checks for a prefix, because the rest of the message is the system's
  // write error.
  EXPECT_EQ(failed.error().rfind("Failed to write characters.json: ", 0), 0u) << failed.error();
  // Activation has to leave all three things unchanged on failure: the config file, the config
  // cell and the store cell.
  EXPECT_EQ(home.read(".kalvory/device_config.json"), config_text);
  EXPECT_EQ(device_config_snapshot(state), before);
  EXPECT_EQ(character_store_snapshot(state), store_before);
}

TEST_F(CharacterCommands, SaveWholeStore) {
  // A partial store is completed from the system-default store, then normalized for the system
  // language, as the expected value shows.
  auto saved = call("save_character_store", {{"store", {{"active_avatar_id", "fox"}}}});
  ASSERT_TRUE(saved) << saved.error();
  CharacterStore expected = system_default_character_store();
  expected.active_avatar_id = "fox";
  normalize_character_store_system_lang(expected);
  EXPECT_EQ(character_store_snapshot(state), expected);
  EXPECT_EQ(*saved, character_store_json(expected));
  EXPECT_EQ(load_character_store(characters_file_path(), detect_system_language()), expected);
  EXPECT_EQ(events.payloads("glint://characters").size(), 1u);

  EXPECT_EQ(call("save_character_store", {{"store", {{"profiles", 3}}}}).error(),
            invalid_arg_text("save_character_store", "store", "invalid type: integer `3`, expected a sequence"));
  // A JSON array carries no keys, so it counts as a missing "store".
  EXPECT_EQ(call("save_character_store", json::array()).error(), missing_key_text("save_character_store", "store"));

  // A broken cell still gets the file written, without an error.
  state.characters.mark_broken();
  ASSERT_TRUE(call("save_character_store", {{"store", {{"active_avatar_id", "neko"}}}}));
  // The file gets "neko", but get_character_store returns "deva", not "neko" and not the "fox"
  // saved earlier: a broken cell does not hand back what was written.
  EXPECT_EQ(load_character_store(characters_file_path(), "en").active_avatar_id, "neko");
  EXPECT_EQ((*call("get_character_store", json::object()))["active_avatar_id"], "deva");
}

}  // namespace
}  // namespace kh
