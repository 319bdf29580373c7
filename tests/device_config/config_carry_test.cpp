/*
 * Checks that copying a normalised device config into the shared app state changes only the
 * desktop settings and character fields it maps. It also checks that the result is written under
 * the temporary home and that a change event is emitted only when something actually changed. The
 * fixture seeds settings and characters through their own normalisers. It also wires the tray mute
 * item to record every label it receives.
 */
#include <gtest/gtest.h>

#include "state/app_state.h"
#include "state/shared_stores.h"
#include "state/tray_menu.h"
#include "core/builtin_characters.h"
#include "core/character_store_file.h"
#include "core/settings_file.h"
#include "device_config/config_mirror.h"
#include "device_config/normalizer.h"
#include "support/temp_home.h"

namespace kh {
namespace {

class ConfigCarry : public ::testing::Test {
 protected:
  // Both tests read back what was saved here, such as .kalvory/desktop_config.json and the
  // characters file.
  test::TempHome home;
  AppState state;
  RecordedEvents events;
  std::vector<std::string> tray;  // texts the mute item was given

  void SetUp() override {
    // The emitter must be wired before any carry call, or the event counts below would stay empty.
    state.emit = events.emitter();
    DesktopSettings s = default_desktop_settings();
    s.language = "en";
    s.cloud_api_token = "token-1";
    state.settings.set(normalize_desktop_settings(s));
    CharacterStore store = default_character_store("en");
    normalize_character_store(store, "en");
    state.characters.set(store);
    TrayItem mute;
    // Records every label so the test can check that exactly one relabel happened, in the new
    // language.
    mute.set_text = [this](const std::string& text) { tray.push_back(text); };
    mute.set_checked = [](bool) {};
    state.tray_mute_item.set(mute);
  }
};

TEST_F(ConfigCarry, SettingsKeepWhatOthersSavedMeanwhile) {
  DeviceConfigV1 c = normalize_device_config(default_device_config());
  c.system.ui_lang = "zh-TW";
  c.audio.tts_voice_id = "vc_me";
  c.audio.sound_mode = "cloned";
  c = normalize_device_config(c);
  // A sign-in lands while the clock is being configured: the flow must not undo it.
  state.settings.write([](DesktopSettings& s) { s.cloud_api_token = "token-2"; });
  // The write above runs before this carry, so the carry must merge into current settings rather
  // than overwrite them from an older copy.
  carry_config_into_settings(state, c, "en");
  DesktopSettings now = settings_snapshot(state);
  EXPECT_EQ(now.cloud_api_token, "token-2");
  EXPECT_EQ(now.language, "zh-TW");
  EXPECT_EQ(now.asr_locale, "zh-TW");
  EXPECT_EQ(now.cloud_tts_voice, "vc_me");
  // A "cloned" sound mode with a voice id maps to the "kalvory_cloud" TTS mode.
  EXPECT_EQ(now.tts_mode, "kalvory_cloud");
  EXPECT_EQ(tray, std::vector<std::string>{tray_labels("zh-TW").mute});
  // The saved file must equal the normalised in-memory snapshot, not just contain the changed
  // fields.
  EXPECT_EQ(*read_desktop_settings_text(home.read(".kalvory/desktop_config.json")), normalize_desktop_settings(now));
  EXPECT_EQ(events.payloads("glint://settings").size(), 1u);

  // The same config again changes nothing, so the event count stays at one.
  carry_config_into_settings(state, c, "zh-TW");
  EXPECT_EQ(events.payloads("glint://settings").size(), 1u);
}

TEST_F(ConfigCarry, CharactersSavedAndAnnouncedOnlyOnChange) {
  DeviceConfigV1 c = normalize_device_config(default_device_config());
  c.system.ui_lang = "en";
  // The default config with ui_lang "en" matches the seeded store, so nothing is saved or
  // announced.
  carry_config_into_characters(state, c, "en");
  EXPECT_TRUE(events.payloads("glint://characters").empty());
  EXPECT_FALSE(std::filesystem::exists(characters_file_path()));

  c.persona.avatar_id = "panda";
  c.system.ui_lang = "zh-CN";
  carry_config_into_characters(state, c, "en");
  CharacterStore stored = character_store_snapshot(state);
  EXPECT_EQ(stored.active_avatar_id, "panda");
  // The nickname must be the avatar's default name for the config's ui_lang (zh-CN), not for the
  // "en" passed in.
  EXPECT_EQ(find_character_profile(stored.profiles, "panda")->nickname, "糯米团");
  EXPECT_EQ(load_character_store(characters_file_path(), "zh-CN"), stored);
  EXPECT_EQ(events.payloads("glint://characters").size(), 1u);
}

}  // namespace
}  // namespace kh
