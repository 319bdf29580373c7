/*
 * Tests how a desktop settings save reaches the device configuration and the rest of the app.
 * mirror_settings_into_config is checked case by case on MirroredConfigFields built from
 * default_fields and the rules of document_rules, expecting both the edited fields and whether a
 * save is reported. save_desktop_settings is then run on an AppState whose tray items and hooks
 * all write into a SaveProbe, so tray relabels, mirror calls and the config push can be seen
 * without a device. A TempHome holds the written settings file, and one test makes the data folder
 * impossible to create, to show that a failed write leaves state, events and hooks untouched.
 */
#include <gtest/gtest.h>

#include <future>

#include "state/app_state.h"
#include "app/settings_save.h"
#include "state/shared_stores.h"
#include "core/character_store.h"
#include "core/settings_file.h"
#include "core/text.h"
#include "support/temp_home.h"

namespace kh {
namespace {

// The configuration document's voice-reference rules, as its owner states them.
VoiceRefRules document_rules() {
  // Every rule trims and lowercases its input first, so " Deep_Male " and "deep_male" are treated
  // alike.
  VoiceRefRules rules;
  // bare drops an optional "builtin:" prefix (8 characters) and trims again, so "builtin:
  // Deep_Male" becomes "deep_male".
  auto bare = [](std::string_view v) {
    std::string s = ascii_lower(trim(v));
    if (starts_with(s, "builtin:")) s = trim(s.substr(8));
    return s;
  };
  rules.is_builtin_voice_ref = [bare](std::string_view v) {
    std::string s = ascii_lower(trim(v));
    std::string b = bare(v);
    // Empty text, "auto", any "builtin:" prefix or one of the four named voices counts as
    // built-in; any other name, such as "English_(America)", is an installed voice.
    return s.empty() || s == "auto" || starts_with(s, "builtin:") || b == "deep_male" || b == "clear_male" ||
           b == "warm_female" || b == "bright_female";
  };
  rules.canonical_builtin_voice_id = [bare](std::string_view v) -> std::string {
    // Hyphens become underscores, so "deep-male" maps to "builtin:deep_male"; any name not listed,
    // "auto" included, falls to "builtin:warm_female".
    std::string b = replace_all(bare(v), "-", "_");
    if (b == "deep_male" || b == "bright_female" || b == "clear_male") return "builtin:" + b;
    return "builtin:warm_female";
  };
  rules.normalize_sound_mode = [](std::string_view v) -> std::string {
    std::string s = ascii_lower(trim(v));
    // Aliases collapse to three modes, and any unrecognised text becomes "human".
    if (s == "vc" || s == "clone" || s == "cloned") return "cloned";
    if (s == "mech" || s == "chime" || s == "mechanical") return "mechanical";
    return "human";
  };
  return rules;
}

MirroredConfigFields default_fields() {
  // This is the configuration a device holds before each case, and each case changes only the
  // fields it names.
  MirroredConfigFields f;
  f.ui_lang = "en";
  f.sound_mode = "human";
  f.voice_engine = "system";
  f.system_voice_name = "builtin:warm_female";
  f.on_done_mode = "phrase";
  f.chime_before_voice = true;
  f.play_signature_on_done = true;
  return f;
}

TEST(SettingsMirror, CarriesTheSaveIntoTheConfiguration) {
  DesktopSettings base = default_desktop_settings();
  base.language = "en";
  struct Case {
    const char* what;
    std::function<void(DesktopSettings&)> change;
    std::function<void(MirroredConfigFields&)> before;  // the configuration before the save
    std::function<void(MirroredConfigFields&)> expect;  // the changes the save makes
    bool saved;
  };
  // Each case compares both the returned flag and the whole field set, so a mirror that touches an
  // unexpected field fails even when the flag is right.
  const Case cases[] = {
      {"identical settings", [](DesktopSettings&) {}, [](MirroredConfigFields&) {}, [](MirroredConfigFields&) {}, false},
      {"language en to zh-CN", [](DesktopSettings& s) { s.language = "zh-CN"; }, [](MirroredConfigFields&) {},
       [](MirroredConfigFields& f) { f.ui_lang = "zh-CN"; }, true},
      {"a clock in Japanese keeps it", [](DesktopSettings& s) { s.language = "zh-TW"; },
       [](MirroredConfigFields& f) { f.ui_lang = "ja"; }, [](MirroredConfigFields&) {}, false},
      {"cloud voices keep a cloned voice", [](DesktopSettings& s) { s.tts_mode = "kalvory_cloud"; },
       [](MirroredConfigFields& f) { f.tts_voice_id = " vc_friend"; },
       [](MirroredConfigFields& f) { f.sound_mode = "cloned"; }, true},
      {"cloud voices without a cloned voice", [](DesktopSettings& s) { s.tts_mode = "kalvory_cloud"; },
       [](MirroredConfigFields&) {}, [](MirroredConfigFields& f) { f.voice_engine = "cloud"; }, true},
      {"back to system voices changes nothing already so", [](DesktopSettings& s) { s.tts_mode = "openai"; },
       [](MirroredConfigFields&) {}, [](MirroredConfigFields&) {}, false},
      {"a built-in voice is spelled canonically", [](DesktopSettings& s) { s.tts_voice = " Deep_Male "; },
       [](MirroredConfigFields&) {}, [](MirroredConfigFields& f) { f.system_voice_name = "builtin:deep_male"; }, true},
      {"auto is the warm voice", [](DesktopSettings& s) { s.tts_voice = "auto "; },
       [](MirroredConfigFields& f) { f.system_voice_name = "Samantha"; },
       [](MirroredConfigFields& f) { f.system_voice_name = "builtin:warm_female"; }, true},
      {"an installed voice keeps its name", [](DesktopSettings& s) { s.tts_voice = "English_(America)"; },
       [](MirroredConfigFields&) {}, [](MirroredConfigFields& f) { f.system_voice_name = "English_(America)"; }, true},
      {"a cloud voice id cut and cloned", [](DesktopSettings& s) { s.cloud_tts_voice = " vc_" + std::string(200, 'x'); },
       [](MirroredConfigFields&) {},
       [](MirroredConfigFields& f) {
         // " vc_" plus 200 x's is 204 characters; trimmed it is 203, and the expected id keeps 128
         // of them: "vc_" plus 125 x's.
         f.tts_voice_id = "vc_" + std::string(125, 'x');
         // The expected fields pair the vc_ id with the cloned sound mode.
         f.sound_mode = "cloned";
       },
       true},
      {"a provider change saves even when equal after trimming",
       [](DesktopSettings& s) { s.cloud_tts_provider = " auto"; }, [](MirroredConfigFields& f) { f.tts_provider_id = "auto"; },
       [](MirroredConfigFields&) {}, true},
      {"chime off while the done mode is chime",
       [](DesktopSettings& s) { s.auto_chime_on_stop = false; }, [](MirroredConfigFields& f) { f.on_done_mode = "chime"; },
       [](MirroredConfigFields& f) {
         // With the chime off while the done mode is chime, the mode goes to off and both chime
         // flags are cleared.
         f.on_done_mode = "off";
         f.chime_before_voice = false;
         f.play_signature_on_done = false;
       },
       true},
      {"speech on keeps a phrase", [](DesktopSettings& s) { s.auto_tts_on_stop = true; },
       [](MirroredConfigFields&) {}, [](MirroredConfigFields&) {}, true},
      {"speech on from a mechanical chime", [](DesktopSettings& s) { s.auto_tts_on_stop = true; },
       [](MirroredConfigFields& f) {
         // "mech" is the alias for mechanical; turning speech on is expected to switch it to human
         // and move the done mode from off to content.
         f.sound_mode = "mech";
         f.on_done_mode = "off";
       },
       [](MirroredConfigFields& f) {
         f.sound_mode = "human";
         f.on_done_mode = "content";
       },
       true},
  };
  // after starts as a fresh copy of base in every case, so no case inherits another's change.
  for (const auto& c : cases) {
    DesktopSettings after = base;
    c.change(after);
    MirroredConfigFields fields = default_fields();
    c.before(fields);
    MirroredConfigFields expected = fields;
    c.expect(expected);
    // The call edits fields in place and returns whether the configuration is to be saved; the
    // provider case shows it can return true with no field changed.
    bool saved = mirror_settings_into_config(fields, base, after, document_rules());
    EXPECT_EQ(saved, c.saved) << c.what;
    EXPECT_EQ(fields, expected) << c.what;
  }

  // Turning speech off again after a phrase: the done mode falls back to the chime.
  DesktopSettings speaking = base;
  speaking.auto_tts_on_stop = true;
  MirroredConfigFields fields = default_fields();
  // With base as the after settings, speech goes from on to off, and the default done mode of
  // phrase is expected to become chime.
  EXPECT_TRUE(mirror_settings_into_config(fields, speaking, base, document_rules()));
  EXPECT_EQ(fields.on_done_mode, "chime");
}

struct SaveProbe {
  // All four tray items write into these vectors, so their order is the order in which the items
  // were relabelled.
  std::vector<std::string> tray_texts;
  std::vector<bool> mute_marks;
  // This counts calls to the mirror hook and stays 0 when a save never reaches the device
  // configuration.
  int mirrors = 0;
  // The push hook sets this promise; a second set_value would throw std::future_error, so each
  // test allows at most one push.
  std::promise<ConfigPushTarget> pushed;
  std::shared_ptr<const DeviceConfigV1> pushed_config;
};

// Both probe and document are captured by reference and must outlive the returned state.
std::shared_ptr<AppState> probed_state(SaveProbe& probe, MirroredConfigFields& document) {
  auto state = std::make_shared<AppState>();
  state->settings.set(normalize_desktop_settings(default_desktop_settings()));
  // One TrayItem serves all four tray entries: its first callback records label text and its
  // second records the mute mark.
  TrayItem item{[&probe](const std::string& t) { probe.tray_texts.push_back(t); },
                [&probe](bool on) { probe.mute_marks.push_back(on); }};
  state->tray_status_item.set(item);
  state->tray_mute_item.set(item);
  state->tray_open_item.set(item);
  state->tray_quit_item.set(item);
  state->hooks.voice_ref_rules = document_rules();
  state->characters.set(default_character_store("en"));
  state->hooks.mirror_settings_into_device_config =
      [&probe, &document](AppState&, const std::function<bool(MirroredConfigFields&)>& mirror) -> std::optional<SavedDeviceConfig> {
    ++probe.mirrors;
    // When mirror reports no change, the hook returns no SavedDeviceConfig; otherwise it returns
    // one with a null config and the document's ui_lang.
    if (!mirror(document)) return std::nullopt;
    return SavedDeviceConfig{nullptr, document.ui_lang};
  };
  state->hooks.push_config_after_settings = [&probe](std::shared_ptr<AppState>, std::shared_ptr<const DeviceConfigV1> config,
                                                     ConfigPushTarget target) {
    probe.pushed_config = config;
    // The tests wait on this future, so the push does not have to happen before
    // save_desktop_settings returns.
    probe.pushed.set_value(target);
  };
  return state;
}

TEST(SaveDesktopSettings, IdenticalSettingsRewriteTheFileAndStillPush) {
  test::TempHome home;
  SaveProbe probe;
  MirroredConfigFields document = default_fields();
  auto state = probed_state(probe, document);
  RecordedEvents events;
  state->emit = events.emitter();
  DesktopSettings same = settings_snapshot(*state);

  // Unchanged settings still rewrite the file, emit one settings event and push, but relabel no
  // tray item, emit no characters event and never call the mirror hook.
  ASSERT_TRUE(save_desktop_settings(*state, same));
  auto target = probe.pushed.get_future().get();
  EXPECT_EQ(read_desktop_settings_text(home.read(".kalvory/desktop_config.json")).value(), same);
  EXPECT_EQ(events.payloads("glint://settings").size(), 1u);
  EXPECT_TRUE(probe.tray_texts.empty());
  EXPECT_TRUE(events.payloads("glint://characters").empty());
  EXPECT_EQ(probe.mirrors, 0);
  EXPECT_EQ(target.language, same.language);
  EXPECT_EQ(target.clock_url, same.clock_url);
}

TEST(SaveDesktopSettings, LanguageChangeRelabelsTheTrayAndPushesTheClockLanguage) {
  test::TempHome home;
  SaveProbe probe;
  MirroredConfigFields document = default_fields();
  auto state = probed_state(probe, document);
  DesktopSettings before = settings_snapshot(*state);
  before.language = "en";
  state->settings.set(before);
  GlintState clock;
  clock.connected = true;
  clock.via = "usb";
  clock.ui_state = "idle";
  clock.muted = true;
  state->glint_state.set(clock);

  RecordedEvents events;
  state->emit = events.emitter();
  DesktopSettings next = before;
  // The save is expected to store this locale spelling as "zh-CN" and to mirror that value into
  // the document's ui_lang and the push target.
  next.language = "zh_CN.UTF-8";
  ASSERT_TRUE(save_desktop_settings(*state, next));
  auto target = probe.pushed.get_future().get();

  EXPECT_EQ(settings_snapshot(*state).language, "zh-CN");
  // Four labels arrive in the order they were relabelled; the last reflects the connected USB
  // state and "idle" from clock, and the single true mute mark comes from clock.muted.
  EXPECT_EQ(probe.tray_texts, (std::vector<std::string>{"静音设备", "打开控制台", "退出 Kalvory Hub", "状态: 已连接 (USB) · idle"}));
  EXPECT_EQ(probe.mute_marks, std::vector<bool>{true});
  EXPECT_EQ(character_store_snapshot(*state).profiles.at(0).nickname,
            default_character_store("zh-CN").profiles.at(0).nickname) << "built-in characters follow the language";
  EXPECT_EQ(events.payloads("glint://characters").size(), 1u);
  EXPECT_EQ(document.ui_lang, "zh-CN");
  EXPECT_EQ(target.language, "zh-CN");
}

TEST(SaveDesktopSettings, AFailedWriteChangesNothing) {
  test::TempHome home;
  SaveProbe probe;
  MirroredConfigFields document = default_fields();
  auto state = probed_state(probe, document);
  RecordedEvents events;
  state->emit = events.emitter();
  // A file where the data folder should be: the folder cannot be created.
  home.write(".kalvory", "not a folder");
  DesktopSettings before = settings_snapshot(*state);
  DesktopSettings next = before;
  // The new language differs from the current one whatever the default is, so the save has real
  // work that the failure must undo.
  next.language = before.language == "en" ? "zh-TW" : "en";

  auto saved = save_desktop_settings(*state, next);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().rfind("Failed to create ", 0), 0u) << saved.error();
  EXPECT_EQ(settings_snapshot(*state), before);
  EXPECT_TRUE(events.events.empty());
  EXPECT_TRUE(probe.tray_texts.empty());
  EXPECT_EQ(probe.mirrors, 0);
  // The 50 ms wait timing out shows that no push was started.
  EXPECT_EQ(probe.pushed.get_future().wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
}

}  // namespace
}  // namespace kh
