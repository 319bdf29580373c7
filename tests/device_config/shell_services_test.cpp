/*
 * Checks that a desktop-settings save, with the device-config hooks installed, carries the cloud
 * voice and the UI language into the shared device document, writes that document to the data file
 * and emits one device-config event, while a save that changes neither emits nothing more.
 */
#include <gtest/gtest.h>

#include "state/app_state.h"
#include "app/settings_save.h"
#include "state/shared_stores.h"
#include "core/settings_file.h"
#include "device_config/device_config_store.h"
#include "device_config/normalizer.h"
#include "device_config/shell_services.h"
#include "support/temp_home.h"

namespace kh {
namespace {

TEST(DeviceConfigShellServices, SettingsSaveCarriesVoiceIntoTheDocument) {
  test::TempHome home;
  auto state = std::make_shared<AppState>();
  RecordedEvents events;
  state->emit = events.emitter();
  // The assertions on the stored document below depend on these hooks being in place before the
  // first save.
  install_device_config_hooks(state->hooks);
  DesktopSettings before = normalize_desktop_settings(default_desktop_settings());
  before.language = "en";
  state->settings.set(before);
  DeviceConfigV1 config = normalize_device_config(default_device_config());
  config.system.ui_lang = "en";
  config.audio.volume_pct = 40;
  config.audio.muted = true;
  state->device_config.set(config);
  EXPECT_EQ(configured_audio(*state).volume_pct, 40);
  EXPECT_TRUE(configured_audio(*state).muted);

  DesktopSettings after = before;
  after.tts_mode = "kalvory_cloud";
  // The padded voice id is stored trimmed as vc_mine, and with the cloud TTS mode it gives
  // sound_mode cloned.
  after.cloud_tts_voice = " vc_mine ";
  after.language = "zh-CN";
  ASSERT_TRUE(save_desktop_settings(*state, after));
  DeviceConfigV1 stored = device_config_snapshot(*state);
  EXPECT_EQ(stored.audio.tts_voice_id, "vc_mine");
  EXPECT_EQ(stored.audio.sound_mode, "cloned");
  EXPECT_EQ(stored.system.ui_lang, "zh-CN");
  EXPECT_TRUE(stored.updated_at);
  // The file on disk parses back to exactly the in-memory snapshot, so memory and file agree after
  // the save.
  EXPECT_EQ(*parse_device_config_text(home.read(".kalvory/device_config.json")), stored);
  auto sent = events.payloads("glint://device-config");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["audio"]["tts_voice_id"], "vc_mine");

  // A save that touches neither voice nor language leaves the document alone.
  DesktopSettings other = settings_snapshot(*state);
  other.ollama_model = "llama3";
  ASSERT_TRUE(save_desktop_settings(*state, other));
  // Still one event in total, because changing the model alone produced no second device-config
  // emission.
  EXPECT_EQ(events.payloads("glint://device-config").size(), 1u);
}

}  // namespace
}  // namespace kh
