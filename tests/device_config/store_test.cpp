/*
 * Exercises device-config persistence: writing the normalised document as pretty JSON under the
 * data folder, building the smaller wire value sent to the clock and checking its byte limit,
 * keeping the shared state cell in step with the file, and loading the document at startup, either
 * from disk or seeded from desktop settings. Each test runs under its own temporary home, so the
 * file it reads back is one it wrote itself.
 */
#include <gtest/gtest.h>

#include "state/app_state.h"
#include "core/settings_file.h"
#include "device_config/device_config_store.h"
#include "device_config/normalizer.h"
#include "support/temp_home.h"

namespace kh {
namespace {

using nlohmann::json;

class DeviceConfigStore : public ::testing::Test {
 protected:
  test::TempHome home;
  // Reads the written document back as text from the temporary home, for checks on exact
  // formatting.
  std::string file() const { return home.read(".kalvory/device_config.json"); }
};

TEST_F(DeviceConfigStore, SavesTheNormalisedPrettyDocument) {
  DeviceConfigV1 c = default_device_config();
  // Zero brightness is out of range, so the file holds the normalised 5 while the caller's struct
  // keeps 0. Writing therefore normalises a copy, not the argument.
  c.system.brightness_pct = 0;
  // A 21000-character imported chime shows that this key sorts first in the file and that the wire
  // value leaves it out.
  c.imported_chime = std::string(21000, 'A');
  ASSERT_TRUE(write_device_config_file(c));
  std::string text = file();
  // rfind with position 0 is a prefix test: the document opens with the chime key at two-space
  // indent, and it ends with a newline after the closing brace.
  EXPECT_EQ(text.rfind("{\n  \"imported_chime\": \"AAA", 0), 0u);
  EXPECT_EQ(text.substr(text.size() - 3), "\n}\n");
  EXPECT_NE(text.find("\"brightness_pct\": 5,"), std::string::npos);
  EXPECT_NE(text.find("\"custom_names\": {}"), std::string::npos);
  EXPECT_EQ(c.system.brightness_pct, 0);
  ASSERT_TRUE(write_device_config_file(c));
  // Writing the same input twice gives byte-identical text, so repeated saves do not churn the
  // file.
  EXPECT_EQ(file(), text);

  auto wire = device_config_wire_value(c);
  // The wire value keeps six top-level keys, drops imported_chime, and dumps its keys sorted,
  // beginning with audio. It carries the same normalised brightness as the file.
  EXPECT_EQ(wire.size(), 6u);
  EXPECT_FALSE(wire.contains("imported_chime"));
  EXPECT_EQ(wire.dump().rfind(R"({"audio":{"chime_before_voice":true,)", 0), 0u);
  EXPECT_EQ(wire["system"]["brightness_pct"], 5);

  ASSERT_TRUE(write_device_config_file(default_device_config()));
  // Without an imported chime, schema becomes the first key of the file.
  EXPECT_EQ(file().rfind("{\n  \"schema\": \"kalvory.device.config.v1\",", 0), 0u);
}

TEST_F(DeviceConfigStore, WireLimitIsCheckedBeforeWriting) {
  ASSERT_TRUE(write_device_config_file(default_device_config()));
  std::string before = file();
  DeviceConfigV1 c = default_device_config();
  auto wire_size = [](const DeviceConfigV1& config) {
    return json_record::dump_compact(device_config_wire_value(config)).size();
  };
  std::size_t base = wire_size(c);
  // device_id is padded so the compact wire dump is exactly the limit. If the default dumps to B
  // bytes, the id gets 16384 − B characters. Exactly the limit is accepted and one more byte is
  // refused, with both sizes in the error.
  c.device.device_id = std::string(kDeviceConfigWireLimit - base, 'Z');
  ASSERT_EQ(wire_size(c), kDeviceConfigWireLimit);
  ASSERT_TRUE(write_device_config_file(c));
  c.device.device_id += "Z";
  auto failed = write_device_config_file(c);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "DeviceConfigV1 exceeds 16384 bytes limit (16385 B)");
  EXPECT_NE(file(), before);  // the 16384-byte document stayed
  // The file is pretty-printed, so the accepted document on disk is larger than the compact limit
  // it passed.
  EXPECT_EQ(file().size() > kDeviceConfigWireLimit, true);
}

TEST_F(DeviceConfigStore, FolderThatIsAFileFails) {
  // A plain file named .kalvory blocks folder creation, and the error names the data dir that
  // could not be made.
  home.write(".kalvory", "x");
  auto failed = write_device_config_file(default_device_config());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind("Failed creating " + home.data_dir().string() + ": ", 0), 0u);
}

TEST_F(DeviceConfigStore, SharedCellAndBrokenLock) {
  AppState state;
  RecordedEvents events;
  state.emit = events.emitter();
  DeviceConfigV1 c = normalize_device_config(default_device_config());
  c.sync_via = "usb";
  c.updated_at = "2024-01-01T00:00:00";
  ASSERT_TRUE(store_device_config(state, c));
  EXPECT_EQ(device_config_snapshot(state), c);
  ASSERT_TRUE(emit_device_config_event(state, c));
  auto sent = events.payloads("glint://device-config");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["sync_via"], "usb");

  // Once the cell is marked broken, the write still reaches the file, but the snapshot comes back
  // with default values: no sync_via, an empty custom name and brightness 85.
  state.device_config.mark_broken();
  DeviceConfigV1 other = c;
  other.persona.custom_name = "Kiki";
  ASSERT_TRUE(store_device_config(state, other));
  EXPECT_NE(file().find("Kiki"), std::string::npos);
  DeviceConfigV1 fallback = device_config_snapshot(state);
  EXPECT_FALSE(fallback.sync_via);
  EXPECT_EQ(fallback.persona.custom_name, "");
  EXPECT_EQ(fallback.system.brightness_pct, 85);
}

TEST_F(DeviceConfigStore, StartupLoad) {
  DesktopSettings s = default_desktop_settings();
  s.language = "zh-TW";
  s.tts_mode = "kalvory_cloud";
  s.cloud_tts_voice = " vc_abc ";
  s.tts_voice = "AUTO";
  s.cloud_tts_provider = "Auto";
  s.auto_tts_on_stop = true;
  s.auto_chime_on_stop = false;

  // With no file yet, the startup load seeds the document from the settings and the given avatar
  // id, normalising voice, engine, on-done mode and chime, then writes it to disk.
  DeviceConfigV1 first = load_device_config_at_startup(s, "robo_bit");
  EXPECT_EQ(first.system.ui_lang, "zh-TW");
  EXPECT_EQ(first.audio.tts_voice_id, "vc_abc");
  EXPECT_EQ(first.audio.sound_mode, "cloned");
  EXPECT_EQ(first.audio.voice_engine, "cloud");
  EXPECT_EQ(first.audio.on_done_mode, "content");
  EXPECT_EQ(first.audio.system_voice_name, "builtin:warm_female");
  EXPECT_EQ(first.audio.tts_provider_id, "");
  EXPECT_FALSE(first.audio.chime_before_voice);
  EXPECT_EQ(first.persona.avatar_id, "bmo");
  EXPECT_FALSE(first.signature_adpcm_bytes);
  ASSERT_FALSE(file().empty());
  EXPECT_EQ(*parse_device_config_text(file()), first);

  s.cloud_tts_voice = "vc";
  s.tts_mode = "macos";
  std::filesystem::remove(device_config_file_path());
  // A two-character voice is still taken as the voice id, but with a non-cloud TTS mode the sound
  // mode is human rather than cloned.
  auto short_voice = load_device_config(s, "deva");
  EXPECT_EQ(short_voice.audio.tts_voice_id, "vc");
  EXPECT_EQ(short_voice.audio.sound_mode, "human");

  // A document that parses is used as it is; the clip sizes come from the cached files.
  home.write(".kalvory/device_config.json", R"({"signature_adpcm_bytes": 10, "custom_voice_bytes": 7})");
  home.write(".kalvory/signature_sound_latest.adpcm", std::string(4000, 'x'));
  auto from_file = load_device_config_at_startup(s, "fox");
  // signature_adpcm_bytes comes from the 4000-byte cached clip, not from the file's 10.
  // custom_voice_bytes keeps the file's 7, since no voice clip was cached.
  EXPECT_EQ(from_file.signature_adpcm_bytes, 4000u);
  EXPECT_EQ(from_file.custom_voice_bytes, 7u);
  EXPECT_EQ(from_file.persona.avatar_id, "deva");
  EXPECT_EQ(from_file.system.ui_lang, normalize_device_config(default_device_config()).system.ui_lang);

  // Broken JSON gives the plain defaults, bytes that are not UTF-8 the settings-seeded document;
  // neither file is rewritten.
  for (const char* text : {"{broken", "{\"x\": \"\xFF\"}"}) {
    home.write(".kalvory/device_config.json", text);
    auto loaded = load_device_config_at_startup(s, "fox");
    EXPECT_EQ(loaded.persona.avatar_id, text[1] == 'b' ? "deva" : "fox") << text;
    // Neither load rewrites the bad file; its text is still exactly what was written.
    EXPECT_EQ(file(), text);
  }
}

}  // namespace
}  // namespace kh
