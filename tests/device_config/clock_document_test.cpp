/*
 * Tests the conversions between DeviceConfigV1 and the clock's JSON. These cover building the
 * outgoing payload with its older key names, reading a clock's reply in its several shapes,
 * merging a reply with the local copy, and copying a config into the desktop settings and the
 * character store. Also covered are building the persona command and reading the local time zone
 * offset. Every test is a free function that starts from the normalized default config, changes a
 * few fields, and checks the result.
 */
#include <gtest/gtest.h>

#include "core/builtin_characters.h"
#include "core/character_store.h"
#include "device_config/clock_actions.h"
#include "device_config/clock_document.h"
#include "device_config/config_mirror.h"
#include "device_config/device_config_store.h"
#include "device_config/normalizer.h"
#include "support/temp_home.h"

namespace kh {
namespace {

using nlohmann::json;

// Each test starts from this normalized default, so only the fields a test changes differ from the
// defaults.
DeviceConfigV1 normalized() { return normalize_device_config(default_device_config()); }

TEST(ClockPayload, LegacyKeysDisplayNameAndCompanion) {
  DeviceConfigV1 c = normalized();
  c.system.ui_lang = "ja";
  // The name for the UI language takes precedence over custom_name ("Other"). It is trimmed and
  // sent under both avatar_name and custom_name.
  c.persona.custom_names = {{"ja", "  ミケ  "}};
  c.persona.custom_name = "Other";
  // These two fields stay local: the check below shows they are never sent to the clock.
  c.imported_chime = "AAAA";
  c.sync_via = "usb";
  json p = build_device_config_payload(c);
  EXPECT_EQ(p["persona"]["avatar_name"], "ミケ");
  EXPECT_EQ(p["persona"]["custom_name"], "ミケ");
  // The display block is derived from system fields: brightness 85 and 24-hour time are defaults,
  // and the offset is copied unchanged.
  EXPECT_EQ(p["display"], json({{"brightness_pct", 85}, {"time_24h", true}, {"tz_offset_min", c.system.tz_offset_min}}));
  EXPECT_EQ(p["audio"]["volume"], 75);
  EXPECT_EQ(p["audio"]["play_voice_on_complete"], true);
  EXPECT_FALSE(p.contains("imported_chime") || p.contains("sync_via"));
  // With the default partner mode, the two partner keys are left out of the payload.
  EXPECT_FALSE(p["audio"].contains("partner_mode") || p["audio"].contains("partner_important_only"));
  EXPECT_EQ(p["audio"].size(), 28u);
  std::string text = p.dump();
  // nlohmann::json keeps object keys sorted, so the dump begins with "audio" and then its first
  // key in order.
  EXPECT_EQ(text.rfind(R"({"audio":{"chime_before_voice":true,"confirm_alert_sound":)", 0), 0u);

  c.persona.custom_names.clear();
  c.persona.custom_name = "";
  // Once the partner mode is set to something other than the default, both partner keys appear,
  // with partner_important_only true.
  c.audio.partner_mode = "broadcast";
  p = build_device_config_payload(c);
  EXPECT_EQ(p["persona"]["avatar_name"], "");
  EXPECT_EQ(p["audio"]["partner_mode"], "broadcast");
  EXPECT_EQ(p["audio"]["partner_important_only"], true);

  DeviceConfigV1 mech = normalized();
  // tts_enabled is derived, not stored: "mechanical" with "phrase" gives false, adding an
  // interactive partner gives true, and chime/off/chime gives false.
  mech.audio.sound_mode = "mechanical";
  mech.audio.on_done_mode = "phrase";
  EXPECT_FALSE(build_device_config_payload(mech)["audio"]["tts_enabled"]);
  mech.audio.partner_mode = "interactive";
  EXPECT_TRUE(build_device_config_payload(mech)["audio"]["tts_enabled"]);
  DeviceConfigV1 quiet = normalized();
  quiet.audio.on_done_mode = "chime";
  quiet.audio.on_confirm_mode = "off";
  quiet.audio.on_notify_mode = "chime";
  EXPECT_FALSE(build_device_config_payload(quiet)["audio"]["tts_enabled"]);
}

TEST(ClockReply, SelectionRecognitionAndErrors) {
  struct Case {
    json reply;
    const char* error;
  };
  // The second case shows that a "config" key is selected over the top level, even when it is not
  // an object. The last two cases show that "config" and "device_config" are both accepted as
  // wrappers.
  const Case cases[] = {
      {json("text"), "Device config response is not a JSON object"},
      {{{"config", "text"}, {"system", json::object()}}, "Device config response is not a JSON object"},
      {{{"ok", true}}, "Response missing kalvory.device.config.v1 fields"},
      {{{"schema", "other"}}, "Response missing kalvory.device.config.v1 fields"},
      {{{"audio", {{"volume_pct", "x"}}}},
       "Invalid DeviceConfigV1 JSON: invalid type: string \"x\", expected u8"},
      {{{"config", {{"schema", "kalvory.device.config.v1"}}}}, nullptr},
      {{{"device_config", {{"display", json::object()}}}}, nullptr},
  };
  for (const auto& c : cases) {
    auto read = parse_device_config_reply(c.reply);
    if (c.error) {
      ASSERT_FALSE(read) << c.reply.dump();
      EXPECT_EQ(read.error(), c.error);
    } else {
      EXPECT_TRUE(read) << c.reply.dump() << (read ? "" : read.error());
    }
  }
}

TEST(ClockReply, LegacyKeys) {
  // A brightness of 250 is clamped to 100, and time_24h is read from the older "display" block.
  auto display = parse_device_config_reply({{"device_config", {{"display", {{"brightness_pct", 250}, {"time_24h", false}}}}}});
  ASSERT_TRUE(display);
  EXPECT_EQ(display->system.brightness_pct, 100);
  EXPECT_FALSE(display->system.time_24h);

  // Where both blocks are present, system.time_24h wins, but tz_offset_min still comes from
  // display.
  auto both = parse_device_config_reply({{"system", {{"time_24h", true}}}, {"display", {{"time_24h", false}, {"tz_offset_min", -90}}}});
  EXPECT_TRUE(both->system.time_24h);
  EXPECT_EQ(both->system.tz_offset_min, -90);

  // Flat keys are read too: the ID is uppercased without colons, fw_variant becomes fw_id, and an
  // integer fw_version comes out as "2.4.0".
  auto flat = parse_device_config_reply(
      {{"schema", kDeviceConfigSchema}, {"device_id", "aa:bb:cc:dd:ee:ff"}, {"fw_variant", "parley-clock"}, {"fw_version", 7}});
  EXPECT_EQ(flat->device.device_id, "AABBCCDDEEFF");
  EXPECT_EQ(flat->device.fw_id, "parley-clock");
  EXPECT_EQ(flat->device.fw_version, "2.4.0");
  // A nested device.fw_id wins over the flat fw_variant.
  auto nested = parse_device_config_reply({{"device", {{"fw_id", "x"}}}, {"fw_variant", "y"}, {"audio", json::object()}});
  EXPECT_EQ(nested->device.fw_id, "x");

  // avatar_name fills custom_name, except when it is blank or one of the two other names here,
  // which are read as no custom name.
  for (auto [name, expected] : std::vector<std::pair<json, std::string>>{
           {"Kiki", "Kiki"}, {"  ", ""}, {"Mittens", ""}, {"Kalvory Spark", ""}}) {
    auto read = parse_device_config_reply({{"persona", {{"avatar_name", name}}}});
    EXPECT_EQ(read->persona.custom_name, expected) << name;
  }
  // An explicit custom_name wins over avatar_name.
  EXPECT_EQ(parse_device_config_reply({{"persona", {{"avatar_name", "A"}, {"custom_name", "B"}}}})->persona.custom_name, "B");

  auto audio = parse_device_config_reply(
      {{"audio", {{"volume", 130}, {"play_signature_on_complete", false}, {"tts_enabled", false}, {"on_done_mode", "smart"}}}});
  // A volume of 130 is clamped to volume_pct 100.
  EXPECT_EQ(audio->audio.volume_pct, 100);
  // The flags follow the done rule once normalised; what they read shows in the derived modes.
  auto flags = parse_device_config_reply({{"audio", {{"play_signature_on_complete", false}, {"tts_enabled", false}}}});
  // With both the signature flag and the voice flag false, the done mode is "off".
  EXPECT_EQ(flags->audio.on_done_mode, "off");
  auto voice_text = parse_device_config_reply(
      {{"audio", {{"play_signature_on_complete", false}, {"play_voice_on_complete", "yes"}, {"tts_enabled", false}}}});
  // A non-boolean play_voice_on_complete still ends up as "phrase".
  EXPECT_EQ(voice_text->audio.on_done_mode, "phrase");
  auto current = parse_device_config_reply(
      {{"audio", {{"play_poetic_voice_on_done", false}, {"play_signature_on_done", true}, {"tts_enabled", true}}}});
  // The current key names are read as well: poetic voice off and signature on give "chime".
  EXPECT_EQ(current->audio.on_done_mode, "chime");
}

TEST(ClockReply, MergeWithLocalCopy) {
  DeviceConfigV1 local = normalized();
  local.audio.sound_mode = "cloned";
  local.audio.tts_voice_id = "vc_1";
  local.audio.stream_tts = true;
  local = normalize_device_config(local);

  // The reply gives only stream_tts. The merge takes that value and keeps the local sound mode and
  // voice, which the reply does not report.
  json reply = {{"config", {{"schema", kDeviceConfigSchema}, {"audio", {{"stream_tts", false}}}}}};
  auto read = parse_device_config_reply(reply);
  auto merged = merge_clock_config_with_local(*read, local, reply);
  EXPECT_EQ(merged.audio.sound_mode, "cloned");
  EXPECT_EQ(merged.audio.tts_voice_id, "vc_1");
  EXPECT_FALSE(merged.audio.stream_tts);
  // The merged done mode is "phrase", as the local copy has it.
  EXPECT_EQ(merged.audio.on_done_mode, "phrase");

  // An old clock that reports only flags differing from ours keeps the done rule they give.
  json old = {{"audio", {{"play_signature_on_complete", true}, {"play_voice_on_complete", false}}}};
  auto old_read = parse_device_config_reply(old);
  ASSERT_EQ(old_read->audio.on_done_mode, "chime");
  auto old_merged = merge_clock_config_with_local(*old_read, local, old);
  EXPECT_EQ(old_merged.audio.on_done_mode, "chime");
  EXPECT_EQ(old_merged.audio.sound_mode, "cloned");

  // With the same flags, the local rule (which the old clock cannot express) wins.
  DeviceConfigV1 content = local;
  content.audio.on_done_mode = "content";
  content = normalize_device_config(content);
  ASSERT_EQ(content.audio.play_poetic_voice_on_done, false);
  EXPECT_EQ(merge_clock_config_with_local(*old_read, content, old).audio.on_done_mode, "content");
}

TEST(ConfigMirror, NamesKeysAndLanguages) {
  // The UI-language entry is blank, so the display name falls back to custom_name. Without that
  // name, it falls back to the avatar's built-in name for zh-CN.
  DeviceConfigV1 c = normalized();
  c.system.ui_lang = "zh-CN";
  c.persona.custom_names = {{"zh-CN", "   "}};
  c.persona.custom_name = "Kiki";
  EXPECT_EQ(persona_display_name(c), "Kiki");
  c.persona.custom_name = "";
  c.persona.avatar_id = "fox";
  EXPECT_EQ(persona_display_name(c), "暖焰狐");

  // "follow_ui" makes the voice language the UI language; any other value is used as it stands.
  c.audio.voice_lang = "follow_ui";
  EXPECT_EQ(effective_voice_language(c), "zh-CN");
  c.audio.voice_lang = "ja";
  EXPECT_EQ(effective_voice_language(c), "ja");
  // The key joins the language, the trimmed text and the config's voice fields with "|". The last
  // two fields are empty for this config.
  EXPECT_EQ(voice_cache_key(c, "ja", " Done! "), "ja|Done!|human|system|builtin:warm_female||");
}

TEST(ConfigMirror, Settings) {
  DesktopSettings s = default_desktop_settings();
  s.language = "en";
  DeviceConfigV1 c = normalized();
  c.system.ui_lang = "zh-TW";
  c.audio.system_voice_name = "builtin:warm_female";
  c.audio.sound_mode = "mechanical";
  c.audio.on_done_mode = "phrase";
  c = normalize_device_config(c);
  // The third argument is the previous UI language. Moving from "en" to "zh-TW" rewrites the
  // language and the speech-recognition locale and raises both flags.
  auto m = mirror_config_into_settings(s, c, "en");
  EXPECT_TRUE(m.changed && m.language_changed);
  EXPECT_EQ(s.language, "zh-TW");
  EXPECT_EQ(s.asr_locale, "zh-TW");
  EXPECT_EQ(s.tts_voice, "builtin:warm_female");
  EXPECT_EQ(s.tts_mode, "macos");
  // "mechanical" with "phrase" turns automatic speech after a stop off, and leaves the cloud voice
  // at "auto".
  EXPECT_FALSE(s.auto_tts_on_stop);
  EXPECT_EQ(s.cloud_tts_voice, "auto");

  DesktopSettings same = s;
  same.language = "en";
  // When the config's language equals the previous one, the settings language is left alone, even
  // though it differs ("en").
  EXPECT_FALSE(mirror_config_into_settings(same, c, "zh-TW").language_changed);
  EXPECT_EQ(same.language, "en");
  c.system.ui_lang = "ja";
  // "ja" against a previous "en" is not copied either, so not every differing ui_lang changes the
  // language.
  EXPECT_FALSE(mirror_config_into_settings(same, c, "en").language_changed);

  c.audio.sound_mode = "human";
  c.audio.on_done_mode = "content";
  c.audio.tts_voice_id = "vc_x";
  c = normalize_device_config(c);
  // A human voice with "content" turns automatic speech back on and takes the config's voice ID as
  // the cloud voice.
  auto again = mirror_config_into_settings(same, c, "ja");
  EXPECT_TRUE(again.changed);
  EXPECT_TRUE(same.auto_tts_on_stop);
  EXPECT_EQ(same.cloud_tts_voice, "vc_x");
  // A second identical mirror reports no change.
  EXPECT_FALSE(mirror_config_into_settings(same, c, "ja").changed);
}

TEST(ConfigMirror, CharacterStore) {
  CharacterStore store = default_character_store("en");
  DeviceConfigV1 c = normalized();
  c.system.ui_lang = "zh-TW";
  c.persona.avatar_id = "neko";
  // The language change relocalizes the built-in nicknames and sets the active avatar. Repeating
  // with the previous language now "zh-TW" changes nothing.
  EXPECT_TRUE(mirror_config_into_characters(store, c, "en"));
  EXPECT_EQ(store.active_avatar_id, "neko");
  EXPECT_EQ(find_character_profile(store.profiles, "deva")->nickname, "星諾");
  EXPECT_EQ(find_character_profile(store.profiles, "neko")->nickname, "奈奈喵");
  EXPECT_FALSE(mirror_config_into_characters(store, c, "zh-TW"));

  c.system.ui_lang = "ja";
  // "ja" against "zh-TW" leaves the nicknames in Chinese. A custom name then becomes the nickname
  // of the active avatar.
  EXPECT_FALSE(mirror_config_into_characters(store, c, "zh-TW"));
  c.persona.custom_name = "Tama";
  EXPECT_TRUE(mirror_config_into_characters(store, c, "zh-TW"));
  EXPECT_EQ(find_character_profile(store.profiles, "neko")->nickname, "Tama");

  // A local role dressing "deva" keeps the nickname alone.
  store.local_roles.push_back({"local-a", "Ada", "", ""});
  store.active_local_role_id = "local-a";
  c.persona.avatar_id = "deva";
  c.persona.custom_name = "Nope";
  // The call still reports a change, because the active avatar moves from "neko" to "deva".
  EXPECT_TRUE(mirror_config_into_characters(store, c, "ja"));
  EXPECT_EQ(find_character_profile(store.profiles, "deva")->nickname, "星諾");
}

TEST(ClockActions, PersonaCommandAndTime) {
  // The caller's fields are copied and "action" is overwritten. A given unix_ts (5) wins over the
  // current time (100), and tz_offset_min always comes from the argument.
  EXPECT_EQ(make_set_persona_command({{"unix_ts", 5}, {"action", "x"}, {"avatar_id", "fox"}}, 100, 60),
            json({{"action", "set_persona"}, {"avatar_id", "fox"}, {"tz_offset_min", 60}, {"unix_ts", 5}}));
  // Input that is not an object contributes no fields.
  EXPECT_EQ(make_set_persona_command(json::array({1}), 100, -300),
            json({{"action", "set_persona"}, {"tz_offset_min", -300}, {"unix_ts", 100}}));
  EXPECT_EQ(make_set_persona_command(json::object(), 1, 0).dump(), R"({"action":"set_persona","tz_offset_min":0,"unix_ts":1})");

  for (auto [tz, minutes] : std::vector<std::pair<const char*, int>>{
           {"<+0545>-5:45", 345}, {"<-0330>3:30", -210}, {"<+15>-15", 900}, {"UTC", 0}}) {
    test::ScopedEnv env("TZ", tz);
    auto now = unix_time_and_tz_offset();
    EXPECT_EQ(now.tz_offset_min, minutes) << tz;
    // The timestamp comes from the real clock, so it only has to be past a fixed threshold.
    EXPECT_GT(now.unix_ts, 1700000000u);
  }
}

}  // namespace
}  // namespace kh
