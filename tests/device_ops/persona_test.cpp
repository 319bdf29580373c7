/*
 * Checks how a clock persona and clock identity are written into the shared AppState stores, which
 * persist them under the temporary home and announce each change on a named event channel. The
 * fixture gives every test default English character and device-config stores plus a recorder of
 * emitted events. Tests then call persona_fields, store_clock_persona and fill_clock_identity and
 * inspect the stores, the recorded payloads and the JSON files on disk.
 */
#include <gtest/gtest.h>

#include "state/app_state.h"
#include "app/clock_identity_fill.h"
#include "core/character_store.h"
#include "core/settings_file.h"
#include "device_config/device_config_store.h"
#include "state/tick_rules.h"
#include "device_ops/persona.h"
#include "support/temp_home.h"

namespace kh {
namespace {

using J = nlohmann::json;

// Each test gets a fresh temporary home, so files written by one test never leak into the next.
class PersonaStores : public ::testing::Test {
 protected:
  test::TempHome home;
  AppState state;
  RecordedEvents events;
  void SetUp() override {
    state.characters.set(default_character_store("en"));
    auto config = default_device_config();
    config.system.ui_lang = "en";
    state.device_config.set(config);
    // Routing the emitter into the recorder lets tests count the payloads sent on each event
    // channel.
    state.emit = events.emitter();
  }
};

TEST_F(PersonaStores, PersonaFieldsFallBackToTheDefaultProfileButKeepTheId) {
  CharacterStore store = default_character_store("en");
  store.role_codex = "fox";
  // No profile is called "nobody", so name and greeting come from the default profile while
  // avatar_id still echoes the requested id.
  J fields = persona_fields(store, "nobody");
  EXPECT_EQ(fields["avatar_id"], "nobody");
  EXPECT_EQ(fields["avatar_name"], default_character_profile().nickname);
  EXPECT_EQ(fields["role_codex"], "fox");
  EXPECT_EQ(fields.dump().rfind(R"({"avatar_greeting":)", 0), 0u) << "keys in ascending order";
}

TEST_F(PersonaStores, StoresTheCharacterThenTheConfiguration) {
  PersonaArgs args;
  // A blank avatar id resolves to "deva", and the blank greeting is stored as an empty string.
  args.avatar_id = "  ";
  args.nickname = std::string(60, 'n');
  args.greeting = "   ";
  args.tts_rate = 50;
  args.role_claude = " duck ";
  args.role_codex = "  ";
  auto stored = store_clock_persona(state, args);
  EXPECT_EQ(stored.character_id, "deva");
  auto store = *state.characters.read();
  EXPECT_EQ(store.active_avatar_id, "deva");
  EXPECT_EQ(store.role_claude, "duck");
  EXPECT_EQ(store.role_codex, "duck") << "a blank role leaves the old one";
  const auto* profile = find_character_profile(store.profiles, "deva");
  ASSERT_TRUE(profile);
  // The character store keeps the full 60-character nickname; only the device configuration's copy
  // is cut.
  EXPECT_EQ(profile->nickname, std::string(60, 'n'));
  EXPECT_EQ(profile->greeting, "");
  // A rate of 50 is raised to the floor of 90.
  EXPECT_EQ(profile->tts_rate, 90u);
  auto config = *state.device_config.read();
  // The configuration's custom name keeps only the first 47 characters of the same nickname.
  EXPECT_EQ(config.persona.custom_name, std::string(47, 'n'));
  EXPECT_TRUE(config.updated_at);
  // One save emits exactly one event per store, characters first, then device configuration.
  EXPECT_EQ(events.payloads("glint://characters").size(), 1u);
  EXPECT_EQ(events.payloads("glint://device-config").size(), 1u);
  EXPECT_NE(home.read(".kalvory/characters.json").find(std::string(60, 'n')), std::string::npos);

  // Resetting args means every field left unset here counts as blank for the second save.
  args = {};
  args.avatar_id = "deva";
  args.nickname = "Deva";  // the default pet name in the configuration's language
  args.tts_rate = 500;
  store_clock_persona(state, args);
  // A nickname equal to the default pet name is stored as no custom name at all.
  EXPECT_EQ(state.device_config.read()->persona.custom_name, "");
  // A rate of 500 is cut down to the ceiling of 320.
  EXPECT_EQ(find_character_profile(state.characters.read()->profiles, "deva")->tts_rate, 320u);
}

TEST_F(PersonaStores, IdentityFillOnFirstSync) {
  // The colon-separated MAC is stored upper-cased without separators, and true reports that the
  // identity changed.
  EXPECT_TRUE(fill_clock_identity(state, "aa:bb:cc:dd:ee:ff", "task-lamp", "2.4.1"));
  auto identity = state.device_config.read()->device;
  EXPECT_EQ(identity.device_id, "AABBCCDDEEFF");
  EXPECT_EQ(identity.fw_id, "task-lamp");
  EXPECT_EQ(identity.fw_version, "2.4.1");
  EXPECT_EQ(events.payloads("glint://device-config").size(), 1u);
  EXPECT_NE(home.read(".kalvory/device_config.json").find("AABBCCDDEEFF"), std::string::npos);

  EXPECT_FALSE(fill_clock_identity(state, "11:22:33:44:55:66", " ", "")) << "a set id stays, blanks never overwrite";
  EXPECT_EQ(events.payloads("glint://device-config").size(), 1u);
  // An empty MAC is accepted because the id is already set; a 40-character firmware id is cut to
  // 32 and counts as a change.
  EXPECT_TRUE(fill_clock_identity(state, "", std::string(40, 'v'), "2.4.1"));
  EXPECT_EQ(state.device_config.read()->device.fw_id, std::string(32, 'v'));

  AppState fresh;
  fresh.device_config.set(default_device_config());
  // A three-byte MAC is too short to become an id, so nothing changes and false is returned.
  EXPECT_FALSE(fill_clock_identity(fresh, "aa:bb:cc", "task-lamp", "2.4.0"));
  EXPECT_EQ(fresh.device_config.read()->device.device_id, "");
  // The tick language is the trimmed first argument, or the second argument when the first is
  // blank.
  EXPECT_EQ(clock_language_for_tick("  ", "zh-TW"), "zh-TW");
  EXPECT_EQ(clock_language_for_tick(" ja ", "en"), "ja");
}

}  // namespace
}  // namespace kh
