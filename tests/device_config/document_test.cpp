/*
 * Tests the device config document end to end. This covers reading from JSON values and text, with
 * defaults for missing keys, exact messages for wrong types or ranges, and duplicate-key rules. It
 * also covers compact writing, the time-zone helpers, and the normaliser's clamps, aliases and
 * derived audio modes. Further cases cover merging requested audio fields, default pet names, and
 * the MAC and firmware helpers. Most normaliser cases also assert idempotence: normalising an
 * already normalised config returns it unchanged.
 */
#include <gtest/gtest.h>

#include "core/clock_identity.h"
#include "core/language.h"
#include "state/device_config.h"
#include "device_config/normalizer.h"
#include "device_config/pet_names.h"
#include "support/temp_home.h"

namespace kh {
namespace {

using nlohmann::json;

TEST(DeviceConfigReader, MissingPartsAndKeys) {
  auto empty = parse_device_config_arg(json::object());
  ASSERT_TRUE(empty);
  DeviceConfigV1 defaults = default_device_config();
  // The offset default is copied across before comparing, so only the other fields have to match
  // the defaults exactly.
  empty->system.tz_offset_min = defaults.system.tz_offset_min;
  EXPECT_EQ(*empty, defaults);
  EXPECT_EQ(empty->audio.sound_mode, "human");
  EXPECT_EQ(empty->system.ui_lang, detect_system_language());

  // An empty audio section leaves the listed text fields empty rather than defaulted, while voice
  // name, chime flag, volume, notes and voice_lang still get their defaults.
  auto audio = parse_device_config_arg({{"audio", json::object()}});
  ASSERT_TRUE(audio);
  const auto& a = audio->audio;
  for (const auto* text : {&a.sound_mode, &a.voice_engine, &a.on_done_mode, &a.on_confirm_mode, &a.on_notify_mode,
                           &a.confirm_alert_sound, &a.tts_voice_id, &a.notify_custom_text})
    EXPECT_EQ(*text, "");
  EXPECT_EQ(a.system_voice_name, "builtin:warm_female");
  EXPECT_TRUE(a.chime_before_voice);
  EXPECT_EQ(a.volume_pct, 75);
  EXPECT_EQ(a.custom_signature_notes, (std::vector<std::uint16_t>{523, 659, 784, 988}));
  EXPECT_EQ(a.voice_lang, "follow_ui");

  // Unknown keys at any level are ignored; the key match is case-sensitive, since "Schema" is
  // treated as unknown.
  auto unknown = parse_device_config_arg(
      {{"Schema", 5}, {"volume", nullptr}, {"display", {{"brightness", 5}}}, {"audio", {{"x", json::array()}}}});
  EXPECT_TRUE(unknown);
  // An array is read by position: the second element becomes schema, and the null first element
  // leaves imported_chime false.
  auto position = parse_device_config_arg(json::array({nullptr, "s"}));
  ASSERT_TRUE(position);
  EXPECT_FALSE(position->imported_chime);
  EXPECT_EQ(position->schema, "s");
  // A positional controls array fills knob_mode then knob_invert, and later fields keep their
  // defaults.
  auto controls = parse_device_config_arg({{"controls", json::array({"knob", true})}});
  ASSERT_TRUE(controls);
  EXPECT_EQ(controls->controls.knob_mode, "knob");
  EXPECT_TRUE(controls->controls.knob_invert);
  EXPECT_TRUE(controls->controls.auto_expand_on_turn);
}

TEST(DeviceConfigReader, TypeErrors) {
  struct Case {
    json value;
    const char* error;  // nullptr: reads
  };
  // Range checks happen at read time (volume accepts 255 but not 300 or -1; integral floats and
  // numeric strings are rejected), while tz_offset_min -900 still reads and is only clamped by the
  // normaliser. A null section is an error, but null updated_at and sync_via are accepted.
  const Case cases[] = {
      {{{"audio", {{"volume_pct", 300}}}}, "invalid value: integer `300`, expected u8"},
      {{{"audio", {{"volume_pct", -1}}}}, "invalid value: integer `-1`, expected u8"},
      {{{"audio", {{"volume_pct", 75.0}}}}, "invalid type: floating point `75.0`, expected u8"},
      {{{"audio", {{"volume_pct", "75"}}}}, "invalid type: string \"75\", expected u8"},
      {{{"audio", {{"volume_pct", 255}}}}, nullptr},
      {{{"audio", {{"custom_signature_tempo_ms", 65536}}}}, "invalid value: integer `65536`, expected u16"},
      {{{"audio", {{"custom_signature_notes", {1, 70000}}}}}, "invalid value: integer `70000`, expected u16"},
      {{{"audio", {{"muted", 1}}}}, "invalid type: integer `1`, expected a boolean"},
      {{{"audio", nullptr}}, "invalid type: null, expected struct DeviceAudioConfigV1"},
      {{{"system", "x"}}, "invalid type: string \"x\", expected struct DeviceSystemConfigV1"},
      {{{"system", {{"tz_offset_min", -900}}}}, nullptr},
      {{{"persona", {{"custom_names", {{"ja", 5}}}}}}, "invalid type: integer `5`, expected a string"},
      {{{"persona", {{"custom_names", nullptr}}}}, "invalid type: null, expected a map"},
      {{{"updated_at", nullptr}, {"sync_via", nullptr}}, nullptr},
      {json(5), "invalid type: integer `5`, expected struct DeviceConfigV1"},
  };
  for (const auto& c : cases) {
    auto read = parse_device_config_arg(c.value);
    if (c.error == nullptr) {
      // On an unexpected failure the message shows both the input and the reader's error.
      EXPECT_TRUE(read) << c.value.dump() << ": " << (read ? "" : read.error());
    } else {
      ASSERT_FALSE(read) << c.value.dump();
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

TEST(DeviceConfigReader, TextForm) {
  // A duplicate top-level field is an error, but a duplicate key inside the custom_names map is
  // not: the last value wins.
  auto dup = parse_device_config_text(R"({"schema":"a","schema":"b"})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "duplicate field `schema`");
  auto names = parse_device_config_text(R"({"persona":{"custom_names":{"en":"A","en":"B"}}})");
  ASSERT_TRUE(names);
  EXPECT_EQ(names->persona.custom_names.at("en"), "B");
  EXPECT_TRUE(parse_device_config_text(" \t{}\n"));
  // Surrounding whitespace is allowed; empty text, a bare null, trailing text and a leading
  // byte-order mark are all rejected.
  for (const char* bad : {"", "null", "{} x", "\xEF\xBB\xBF{}"}) EXPECT_FALSE(parse_device_config_text(bad)) << bad;
}

TEST(DeviceConfigWriter, CompactFormOmitsAbsentBookkeeping) {
  DeviceConfigV1 c = default_device_config();
  std::string compact = device_config_to_json(c);
  // Compact output starts with schema followed by the device object, with no whitespace.
  EXPECT_EQ(compact.rfind(R"({"schema":"kalvory.device.config.v1","device":{"sku":)", 0), 0u);
  c.persona.custom_names = {{"zh-TW", "A"}, {"de", "B"}};
  c.synced_from_device = false;
  c.signature_adpcm_bytes = 12;
  auto j = json::parse(device_config_to_json(c));
  // custom_names is written with keys in sorted order, whatever order they were inserted in.
  EXPECT_EQ(j["persona"]["custom_names"].dump(), R"({"de":"B","zh-TW":"A"})");
  EXPECT_EQ(j["synced_from_device"], false);
  // An absent sync_via is omitted, while synced_from_device and signature_adpcm_bytes are written
  // last.
  EXPECT_FALSE(j.contains("sync_via"));
  EXPECT_NE(device_config_to_json(c).find(R"("synced_from_device":false,"signature_adpcm_bytes":12})"),
            std::string::npos);
  // The identity value also lists its keys alphabetically, including an empty device_id.
  EXPECT_EQ(device_identity_to_value(c.device).dump(), R"({"device_id":"","fw_id":"task-lamp","fw_version":"2.4.0","sku":"RZ-40"})");
}

TEST(DeviceConfigTime, CivilDaysAndZoneOffsets) {
  // tm_mon is zero-based as in std::tm, so at(2024, 1, 29, 12, 0, 0) is 29 February 2024 at noon
  // UTC: 1704067200 for 1 January, plus 59 days, plus 43200 seconds, gives 1709208000.
  auto at = [](int y, int mon, int d, int h, int m, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mon;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    return tm_to_unix_seconds(tm);
  };
  EXPECT_EQ(at(1970, 0, 1, 0, 0, 0), 0);
  EXPECT_EQ(at(1970, 0, 2, 0, 0, 0), 86400);
  // Times before the epoch give negative seconds.
  EXPECT_EQ(at(1969, 11, 31, 23, 59, 59), -1);
  EXPECT_EQ(at(2024, 1, 29, 12, 0, 0), 1709208000);

  struct Zone {
    const char* tz;
    int minutes;
  };
  // POSIX TZ strings invert the sign, so "<+14>-14" is +840 minutes and "<+0545>-5:45" is +345.
  // "<+15>-15" is capped at the same +840 upper bound.
  for (auto [tz, minutes] : {Zone{"<+14>-14", 840}, Zone{"<-12>12", -720}, Zone{"<+0545>-5:45", 345},
                             Zone{"<-0330>3:30", -210}, Zone{"UTC", 0}, Zone{"<+15>-15", 840}}) {
    test::ScopedEnv env("TZ", tz);
    EXPECT_EQ(default_tz_offset_minutes(), minutes) << tz;
    // default_system_config must take its offset from the same computation.
    EXPECT_EQ(default_system_config().tz_offset_min, minutes) << tz;
  }
}

// Builds a config where all listed text is blank or whitespace and the system values are zero, so
// every normaliser fallback fires.
DeviceConfigV1 blank_config() {
  DeviceConfigV1 c;
  c.schema = "x";
  c.device = {" ", "", "\t", ""};
  c.system = {"", 0, false, 0};
  c.controls.knob_mode = "";
  c.persona.avatar_id = "";
  auto& a = c.audio;
  for (auto* text : {&a.signature_sound, &a.custom_signature_timbre, &a.voice_lang, &a.sound_mode, &a.voice_engine,
                     &a.system_voice_name, &a.on_done_mode, &a.on_confirm_mode, &a.on_notify_mode,
                     &a.confirm_alert_sound, &a.partner_mode})
    *text = "  ";
  return c;
}

TEST(DeviceConfigNormaliser, BlankDocument) {
  DeviceConfigV1 n = normalize_device_config(blank_config());
  EXPECT_EQ(n.schema, "kalvory.device.config.v1");
  EXPECT_EQ(n.device, (DeviceIdentityV1{"RZ-40", "task-lamp", "2.4.0", ""}));
  EXPECT_EQ(n.system.ui_lang, "en");
  // A zero brightness is raised to 5, not kept at 0.
  EXPECT_EQ(n.system.brightness_pct, 5);
  EXPECT_EQ(n.controls.knob_mode, "auto");
  EXPECT_EQ(n.persona.avatar_id, "deva");
  const auto& a = n.audio;
  EXPECT_EQ(a.signature_sound, "crystal_chord");
  EXPECT_EQ(a.custom_signature_timbre, "bell");
  EXPECT_EQ(a.voice_lang, "follow_ui");
  EXPECT_EQ(a.system_voice_name, "builtin:warm_female");
  EXPECT_EQ(a.on_confirm_mode, "content");
  EXPECT_EQ(a.on_notify_mode, "chime");
  EXPECT_EQ(a.confirm_alert_sound, "double_beep");
  // A blank partner mode normalises to empty rather than to a default value.
  EXPECT_EQ(a.partner_mode, "");
  // Both flags were on: the done rule is derived as "phrase" and the sound as a human voice.
  EXPECT_EQ(a.on_done_mode, "phrase");
  EXPECT_EQ(a.sound_mode, "human");
  EXPECT_EQ(a.voice_engine, "system");
  // A second pass must leave the result unchanged.
  EXPECT_EQ(normalize_device_config(n), n);
}

TEST(DeviceConfigNormaliser, LimitsAndAliases) {
  struct Case {
    const char* what;
    void (*set)(DeviceConfigV1&);
    void (*check)(const DeviceConfigV1&);
  };
  // A MAC address becomes twelve upper-case hex digits. Sixteen hex digits are cut to the first
  // twelve, and a short non-MAC id is only trimmed and upper-cased.
  const Case cases[] = {
      {"device id from MAC", [](DeviceConfigV1& c) { c.device.device_id = "a4:cf:12:0b:9e:01"; },
       [](const DeviceConfigV1& c) { EXPECT_EQ(c.device.device_id, "A4CF120B9E01"); }},
      {"device id 16 digits", [](DeviceConfigV1& c) { c.device.device_id = "0123456789abcdef"; },
       [](const DeviceConfigV1& c) { EXPECT_EQ(c.device.device_id, "0123456789AB"); }},
      {"device id short", [](DeviceConfigV1& c) { c.device.device_id = "  ab-12 "; },
       [](const DeviceConfigV1& c) { EXPECT_EQ(c.device.device_id, "AB-12"); }},
      {"clamps high",
       [](DeviceConfigV1& c) {
         // Upper bounds: brightness 100, tz offset 840, tempo 500, volume 100.
         c.system.brightness_pct = 255;
         c.system.tz_offset_min = 900;
         c.audio.custom_signature_tempo_ms = 900;
         c.audio.volume_pct = 150;
       },
       [](const DeviceConfigV1& c) {
         EXPECT_EQ(c.system.brightness_pct, 100);
         EXPECT_EQ(c.system.tz_offset_min, 840);
         EXPECT_EQ(c.audio.custom_signature_tempo_ms, 500);
         EXPECT_EQ(c.audio.volume_pct, 100);
       }},
      {"clamps low",
       [](DeviceConfigV1& c) {
         // Lower bounds: tz offset -720 and tempo 40.
         c.system.tz_offset_min = -900;
         c.audio.custom_signature_tempo_ms = 10;
       },
       [](const DeviceConfigV1& c) {
         EXPECT_EQ(c.system.tz_offset_min, -720);
         EXPECT_EQ(c.audio.custom_signature_tempo_ms, 40);
       }},
      {"notes",
       [](DeviceConfigV1& c) {
         // Three notes plus seventeen more make 20, which is cut to 16. A zero note is kept, 50 is
         // raised to 130, and 5000 is lowered to 4000.
         c.audio.custom_signature_notes = {0, 50, 5000};
         for (int i = 0; i < 17; ++i) c.audio.custom_signature_notes.push_back(440);
       },
       [](const DeviceConfigV1& c) {
         ASSERT_EQ(c.audio.custom_signature_notes.size(), 16u);
         EXPECT_EQ(c.audio.custom_signature_notes[0], 0);
         EXPECT_EQ(c.audio.custom_signature_notes[1], 130);
         EXPECT_EQ(c.audio.custom_signature_notes[2], 4000);
       }},
      {"empty notes", [](DeviceConfigV1& c) { c.audio.custom_signature_notes.clear(); },
       [](const DeviceConfigV1& c) {
         // An empty note list is replaced by the default four notes.
         EXPECT_EQ(c.audio.custom_signature_notes, (std::vector<std::uint16_t>{523, 659, 784, 988}));
       }},
      {"voice lang AUTO", [](DeviceConfigV1& c) { c.audio.voice_lang = " AUTO "; },
       [](const DeviceConfigV1& c) { EXPECT_EQ(c.audio.voice_lang, "follow_ui"); }},
      {"voice lang Follow-UI", [](DeviceConfigV1& c) { c.audio.voice_lang = "Follow-UI"; },
       [](const DeviceConfigV1& c) { EXPECT_EQ(c.audio.voice_lang, "follow_ui"); }},
      {"voice lang zh_tw", [](DeviceConfigV1& c) { c.audio.voice_lang = "zh_tw"; },
       [](const DeviceConfigV1& c) { EXPECT_EQ(c.audio.voice_lang, "zh-TW"); }},
      {"voice lang unknown", [](DeviceConfigV1& c) { c.audio.voice_lang = "xx"; },
       [](const DeviceConfigV1& c) { EXPECT_EQ(c.audio.voice_lang, "en"); }},
      {"voice auto", [](DeviceConfigV1& c) { c.audio.system_voice_name = "Auto"; },
       [](const DeviceConfigV1& c) { EXPECT_EQ(c.audio.system_voice_name, "builtin:warm_female"); }},
      {"voice builtin deep-male", [](DeviceConfigV1& c) { c.audio.system_voice_name = "builtin:Deep-Male"; },
       [](const DeviceConfigV1& c) { EXPECT_EQ(c.audio.system_voice_name, "builtin:deep_male"); }},
      {"voice bare deep-male", [](DeviceConfigV1& c) { c.audio.system_voice_name = "deep-male"; },
       [](const DeviceConfigV1& c) { EXPECT_EQ(c.audio.system_voice_name, "deep-male"); }},
      {"voice builtin alone", [](DeviceConfigV1& c) { c.audio.system_voice_name = "builtin:"; },
       [](const DeviceConfigV1& c) { EXPECT_EQ(c.audio.system_voice_name, "builtin:warm_female"); }},
      {"voice system name", [](DeviceConfigV1& c) { c.audio.system_voice_name = " Samantha "; },
       [](const DeviceConfigV1& c) { EXPECT_EQ(c.audio.system_voice_name, "Samantha"); }},
      {"partner mode case", [](DeviceConfigV1& c) { c.audio.partner_mode = "Broadcast"; },
       [](const DeviceConfigV1& c) { EXPECT_EQ(c.audio.partner_mode, ""); }},
      {"partner mode trimmed", [](DeviceConfigV1& c) { c.audio.partner_mode = " interactive "; },
       [](const DeviceConfigV1& c) { EXPECT_EQ(c.audio.partner_mode, "interactive"); }},
      {"voice id auto", [](DeviceConfigV1& c) { c.audio.tts_voice_id = " AUTO "; c.audio.tts_provider_id = "auto"; },
       [](const DeviceConfigV1& c) {
         EXPECT_EQ(c.audio.tts_voice_id, "");
         EXPECT_EQ(c.audio.tts_provider_id, "");
       }},
      {"custom names",
       [](DeviceConfigV1& c) {
         // Language keys are canonicalised: zh_CN becomes zh-CN with its value trimmed, and zh-hk
         // folds to zh-TW. The entry with an empty value and the entry for the unknown code are
         // dropped.
         c.persona.custom_names = {{"zh_CN", "  Kiki  "}, {"ZH-HANS", ""}, {"xx", "Nope"}, {"zh-hk", "港"}};
       },
       [](const DeviceConfigV1& c) {
         EXPECT_EQ(c.persona.custom_names,
                   (std::map<std::string, std::string>{{"zh-CN", "Kiki"}, {"zh-TW", "港"}}));
       }},
      {"custom names last wins", [](DeviceConfigV1& c) { c.persona.custom_names = {{"zh", "A"}, {"zh-CN", "B"}}; },
       [](const DeviceConfigV1& c) { EXPECT_EQ(c.persona.custom_names.at("zh-CN"), "B"); }},
      {"avatar alias", [](DeviceConfigV1& c) { c.persona.avatar_id = "Robo_Bit"; },
       [](const DeviceConfigV1& c) { EXPECT_EQ(c.persona.avatar_id, "bmo"); }},
      {"name cut", [](DeviceConfigV1& c) { c.persona.custom_name = std::string(60, 'n'); },
       [](const DeviceConfigV1& c) { EXPECT_EQ(c.persona.custom_name.size(), 47u); }},
      {"enumerations",
       [](DeviceConfigV1& c) {
         c.controls.knob_mode = " Volume ";
         c.audio.signature_sound = "ZEN_BOWL";
         c.audio.custom_signature_timbre = "organ";
         c.audio.confirm_alert_sound = "Radar_Ping";
         c.audio.on_confirm_mode = "summary";
         c.audio.on_notify_mode = "silent";
       },
       [](const DeviceConfigV1& c) {
         EXPECT_EQ(c.controls.knob_mode, "volume");
         EXPECT_EQ(c.audio.signature_sound, "zen_bowl");
         EXPECT_EQ(c.audio.custom_signature_timbre, "bell");
         EXPECT_EQ(c.audio.confirm_alert_sound, "radar_ping");
         EXPECT_EQ(c.audio.on_confirm_mode, "content");
         EXPECT_EQ(c.audio.on_notify_mode, "off");
       }},
  };
  // Each case starts from a fresh default config, so cases cannot affect each other.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DeviceConfigV1 config = default_device_config();
    c.set(config);
    DeviceConfigV1 once = normalize_device_config(config);
    c.check(once);
    EXPECT_EQ(normalize_device_config(once), once);
  }
}

TEST(DeviceConfigNormaliser, ModesAndFlagsAgree) {
  struct Case {
    const char* on_done;
    const char* sound_mode;
    const char* voice_id;
    bool play_signature, play_voice, chime_before;
    const char* signature;
    // expected
    const char* done;
    const char* mode;
    const char* engine;
    bool signature_after, voice_after, chime_after;
  };
  // With on_done empty, the rule is derived from the flags: voice on gives phrase; only a
  // signature gives chime with mechanical sound, unless the signature is "none", which gives off.
  // A voice id starting "vc_" gives cloned, while a bare "vc" stays human but still selects the
  // cloud engine. An explicit mode is kept and the flags are rewritten to match it: "smart" clears
  // all three flags, and "chime" turns the signature on and the voice off. An unknown on_done
  // becomes phrase, and sound mode "vc" becomes cloned.
  const Case cases[] = {
      {"", "", "", false, true, true, "crystal_chord", "phrase", "human", "system", false, true, false},
      {"", "", "", false, false, true, "crystal_chord", "off", "human", "system", false, false, true},
      {"", "", "", true, false, true, "none", "off", "human", "system", false, false, true},
      {"", "", "", true, false, true, "zen_bowl", "chime", "mechanical", "system", true, false, true},
      {"", "", "vc_abc", true, true, true, "crystal_chord", "phrase", "cloned", "cloud", true, true, true},
      {"", "", "vc", true, true, true, "crystal_chord", "phrase", "human", "cloud", true, true, true},
      {"phrase", "mechanical", "", false, true, true, "crystal_chord", "phrase", "mechanical", "system", true, false, true},
      {"phrase", "mechanical", "", false, true, true, "none", "phrase", "mechanical", "system", false, false, true},
      {"smart", "human", "", true, true, false, "crystal_chord", "smart", "human", "system", false, false, false},
      {"chime", "human", "", false, true, false, "crystal_chord", "chime", "human", "system", true, false, false},
      {"Poetic", "vc", "", true, true, true, "crystal_chord", "phrase", "cloned", "cloud", true, true, true},
      {"whatever", "human", "", true, true, true, "crystal_chord", "phrase", "human", "system", true, true, true},
  };
  for (const auto& c : cases) {
    DeviceConfigV1 config = default_device_config();
    auto& a = config.audio;
    a.on_done_mode = c.on_done;
    a.sound_mode = c.sound_mode;
    // The engine is cleared so that every row checks the derived engine.
    a.voice_engine = "";
    a.tts_voice_id = c.voice_id;
    a.play_signature_on_done = c.play_signature;
    a.play_poetic_voice_on_done = c.play_voice;
    a.chime_before_voice = c.chime_before;
    a.signature_sound = c.signature;
    DeviceConfigV1 n = normalize_device_config(config);
    SCOPED_TRACE(std::string(c.on_done) + "/" + c.sound_mode + "/" + c.voice_id + "/" + c.signature);
    EXPECT_EQ(n.audio.on_done_mode, c.done);
    EXPECT_EQ(n.audio.sound_mode, c.mode);
    EXPECT_EQ(n.audio.voice_engine, c.engine);
    EXPECT_EQ(n.audio.play_signature_on_done, c.signature_after);
    EXPECT_EQ(n.audio.play_poetic_voice_on_done, c.voice_after);
    EXPECT_EQ(n.audio.chime_before_voice, c.chime_after);
    EXPECT_EQ(normalize_device_config(n), n);
  }
}

TEST(DeviceConfigNormaliser, MergeRequestedAudio) {
  DeviceConfigV1 local = default_device_config();
  local.audio.sound_mode = "cloned";
  local.audio.tts_voice_id = "vc_mine";
  local.audio.stream_tts = true;
  local.audio.confirm_custom_text = "check";
  local.audio.volume_pct = 10;
  DeviceConfigV1 read_back = normalize_device_config(default_device_config());
  read_back.audio.volume_pct = 60;

  // Only the requested sound_mode takes the requested value. Voice id, stream flag and confirm
  // text stay local, and volume comes from the read-back copy (60, not the local 10).
  auto only_mode = merge_requested_audio(read_back, local, {{"config", {{"audio", {{"sound_mode", "human"}}}}}});
  EXPECT_EQ(only_mode.audio.sound_mode, "human");
  EXPECT_EQ(only_mode.audio.tts_voice_id, "vc_mine");
  EXPECT_TRUE(only_mode.audio.stream_tts);
  EXPECT_EQ(only_mode.audio.confirm_custom_text, "check");
  EXPECT_EQ(only_mode.audio.volume_pct, 60);

  // A request with no audio section leaves the local sound mode as it was.
  auto none = merge_requested_audio(read_back, local, {{"device_config", {{"system", json::object()}}}});
  EXPECT_EQ(none.audio.sound_mode, "cloned");
  // An audio section at the request root is also honoured, and an explicitly empty voice id stays
  // empty.
  auto root = merge_requested_audio(read_back, local, {{"audio", {{"sound_mode", "human"}, {"tts_voice_id", ""}}}});
  EXPECT_EQ(root.audio.sound_mode, "human");
  EXPECT_EQ(root.audio.tts_voice_id, "");
}

TEST(PetNames, TableAndTest) {
  // Names come per avatar and language. An unknown language falls back ("deva" in "xx" gives
  // "Deva"), "zh_cn" is accepted as an alias, and an unknown avatar still gets a name.
  EXPECT_EQ(default_pet_name("custom", "de"), "Benutzerdefiniert");
  EXPECT_EQ(default_pet_name("deva", "de"), "Deva");
  EXPECT_EQ(default_pet_name("deva", "xx"), "Deva");
  EXPECT_EQ(default_pet_name("nobody", "ko"), "노바");
  EXPECT_EQ(default_pet_name("pixel_duck", "ja"), "ダック博士");
  EXPECT_EQ(default_pet_name("fox", "zh_cn"), "暖焰狐");
  EXPECT_EQ(default_pet_name("custom", "fr"), "Personnalisé");
  EXPECT_EQ(default_pet_name("neko", "ja"), "ミケちゃん");
  // The default-name check trims but is case-sensitive, and a blank name counts as default.
  EXPECT_TRUE(is_default_pet_name("Mittens"));
  EXPECT_TRUE(is_default_pet_name("  Kalvory Spark "));
  EXPECT_TRUE(is_default_pet_name(" "));
  EXPECT_TRUE(is_default_pet_name("불꽃요정"));
  EXPECT_FALSE(is_default_pet_name("mittens"));
  EXPECT_FALSE(is_default_pet_name("Kiki"));
}

TEST(ClockIdentity, MacAddressesAndFirmware) {
  // Dash, colon, mixed or absent separators and surrounding spaces are all accepted. The output is
  // lower-case, colon-separated and zero-padded per group.
  for (const char* mac : {"AA-BB-CC-DD-EE-FF", "aa:bb:cc:dd:ee:ff", " aabbccddeeff ", "aa:bb-cc:dd-ee:ff"})
    EXPECT_EQ(normalize_mac_address(mac), "aa:bb:cc:dd:ee:ff") << mac;
  EXPECT_EQ(normalize_mac_address("a:b:c:d:e:f"), "0a:0b:0c:0d:0e:0f");
  // Wrong group counts or lengths, a trailing separator, non-hex digits, empty input and all-zero
  // addresses are rejected.
  for (const char* bad : {"aa:bb:cc:dd:ee", "aa:bb:cc:dd:ee:ff:", "aaa:bb:cc:dd:ee:ff", "aabbccddeef",
                          "gg:bb:cc:dd:ee:ff", "", "00:00:00:00:00:00", "000000000000", "0:0:0:0:0:0"})
    EXPECT_FALSE(normalize_mac_address(bad)) << bad;

  EXPECT_EQ(device_id_from_mac("a4:cf:12:0b:9e:01"), "A4CF120B9E01");
  // An invalid MAC yields an empty id.
  EXPECT_EQ(device_id_from_mac("a4:cf:12:0b:9e"), "");

  struct Case {
    const char* version;
    bool at_least_241;
  };
  // An optional v or V prefix and surrounding spaces are accepted, and any suffix after a number
  // is ignored. Missing parts count as zero, so "2.5" passes and "2.4" fails. A non-numeric part,
  // an empty part, leading text, a leading '+' and an oversized component all fail, and a fourth
  // component is ignored.
  for (auto [version, expected] :
       {Case{"2.4.1", true}, Case{"v2.4.1", true}, Case{"2.4.1-beta", true}, Case{"2.4.1+7", true}, Case{"2.5", true},
        Case{"3", true}, Case{" V2.4.1rc1 ", true}, Case{"2.4", false}, Case{"2.4.0", false}, Case{"2.4.x", false},
        Case{"", false}, Case{"abc", false}, Case{"2..1", false}, Case{"fw v2.4.1", false}, Case{"+2.4.1", false},
        Case{"2.4.99999999999", false}, Case{"2.4.1.9", true}})
    EXPECT_EQ(firmware_at_least(version, 2, 4, 1), expected) << version;
}

}  // namespace
}  // namespace kh
