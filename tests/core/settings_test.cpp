/*
 * Checks the desktop settings record from the JSON reader through to the saved file and the shared
 * app state. `read_desktop_settings` checks types strictly and reports errors as fixed-format
 * strings, while `normalize_desktop_settings` folds only the fields it owns.
 * `load_desktop_settings` and `write_settings_file` go through a temporary home, and
 * `save_settings` completes a partial record from the defaults, writes it, stores it in `AppState`
 * and emits one settings event. Each test builds its own `TempHome` and state, so none depends on
 * another.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "state/app_state.h"
#include "state/shared_stores.h"
#include "core/language.h"
#include "core/settings_file.h"
#include "support/temp_home.h"

namespace kh {
namespace {

using nlohmann::json;

TEST(SettingsRecord, EmptyObjectReadsAsDefaults) {
  // An empty object has no members, so every field takes its default.
  auto read = read_desktop_settings(json::object());
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, default_desktop_settings());
  auto written = desktop_settings_json(*read);
  // The written object keeps field order rather than sorting keys: its last key sorts before names
  // such as tts_rate.
  EXPECT_EQ(written.size(), 51u);
  EXPECT_EQ(written.begin().key(), "ai_service");
  EXPECT_EQ((--written.end()).key(), "auto_speak_confirm_summary");
}

TEST(SettingsRecord, ReaderIsStrictAboutTypes) {
  struct Case {
    json value;
    const char* error;  // nullptr: the read succeeds
  };
  // u32 refuses any floating value, even a whole one like 185.0, and any negative value. u16
  // refuses anything above 65535, such as 70000. The credits balance is signed, and an unknown key
  // such as "Language", which differs only in case, is ignored.
  const Case cases[] = {
      {{{"tts_rate", 185.0}}, "invalid type: floating point `185.0`, expected u32"},
      {{{"tts_rate", 0}}, nullptr},
      {{{"lan_realtime_port", 70000}}, "invalid value: integer `70000`, expected u16"},
      {{{"lan_realtime_port", 0}}, nullptr},
      {{{"cloud_credits_balance", -5}}, nullptr},
      {{{"language", nullptr}}, "invalid type: null, expected a string"},
      {{{"use_npx", "yes"}}, "invalid type: string \"yes\", expected a boolean"},
      {{{"tts_rate", -1}}, "invalid value: integer `-1`, expected u32"},
      {{{"Language", 5}}, nullptr},
      {json("text"), "invalid type: string \"text\", expected struct DesktopSettings"},
      {json(nullptr), "invalid type: null, expected struct DesktopSettings"},
  };
  for (const auto& c : cases) {
    auto read = read_desktop_settings(c.value);
    if (c.error == nullptr) {
      EXPECT_TRUE(read) << c.value.dump() << " " << (read ? "" : read.error());
    } else {
      ASSERT_FALSE(read) << c.value.dump();
      EXPECT_EQ(read.error(), c.error);
    }
  }
  // The negative balance is kept as read, not clamped to zero.
  EXPECT_EQ(read_desktop_settings({{"cloud_credits_balance", -5}})->cloud_credits_balance, -5);
}

TEST(SettingsRecord, DuplicateKeysAndArrayForm) {
  // The text reader refuses repeated keys and names the repeated field, even though a plain parse
  // would keep the last value.
  auto dup = read_desktop_settings_text(R"({"language":"en","tts_rate":1,"language":"zh"})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "duplicate field `language`");

  // In array form, values fill fields in write order: element 0 sets ai_service and element 1 sets
  // clock_url. Fields beyond the array's end keep their defaults.
  auto by_position = read_desktop_settings(json::array({"local", "http://c"}));
  ASSERT_TRUE(by_position);
  EXPECT_EQ(by_position->ai_service, "local");
  EXPECT_EQ(by_position->clock_url, "http://c");
  EXPECT_EQ(by_position->transport_mode, "auto");

  // The 51 default values plus one extra element make 52, which is one more than the record has.
  json too_long = json::array();
  auto defaults = desktop_settings_json(default_desktop_settings());
  for (const auto& item : defaults.items()) too_long.push_back(json::parse(item.value().dump()));
  too_long.push_back(1);
  auto long_read = read_desktop_settings(too_long);
  ASSERT_FALSE(long_read);
  EXPECT_EQ(long_read.error(), "invalid length 52, expected struct DesktopSettings with 51 elements");
}

// Inputs are padded and mixed in case to show each owned field being trimmed, lowercased,
// defaulted or stripped of trailing slashes. clock_url is not owned, so its spaces survive.
TEST(SettingsNormaliser, FoldsOwnedFieldsOnly) {
  DesktopSettings s = default_desktop_settings();
  s.language = "  Auto ";
  s.cloud_base_url = " https://cloud.example/// ";
  s.ollama_base_url = "  ";
  s.voice_duplex_mode = "Full-Duplex";
  s.realtime_transport_mode = "LAN";
  s.local_brain_target = "Terminal";
  s.lan_realtime_port = 0;
  s.openclaw_agent_id = " ";
  s.clock_url = "  keep me  ";
  auto n = normalize_desktop_settings(s);
  EXPECT_EQ(n.language, detect_system_language());
  EXPECT_EQ(n.cloud_base_url, "https://cloud.example");
  EXPECT_EQ(n.ollama_base_url, "http://127.0.0.1:11434");
  EXPECT_EQ(n.voice_duplex_mode, "full_duplex");
  EXPECT_EQ(n.realtime_transport_mode, "lan");
  EXPECT_EQ(n.local_brain_target, "terminal");
  EXPECT_EQ(n.lan_realtime_port, 18790);
  EXPECT_EQ(n.openclaw_agent_id, "main");
  EXPECT_EQ(n.clock_url, "  keep me  ");
  // Each folded value is a fixed point, so saving a loaded record again changes nothing.
  EXPECT_EQ(normalize_desktop_settings(n), n) << "normalising twice changes nothing";

  // One alias maps to full_duplex, and every other unknown value, empty included, ends up as
  // half_duplex.
  for (auto [in, out] : std::initializer_list<std::pair<const char*, const char*>>{
           {"Agora", "full_duplex"}, {"half", "half_duplex"}, {"duplex", "half_duplex"}, {"", "half_duplex"}}) {
    s.voice_duplex_mode = in;
    EXPECT_EQ(normalize_desktop_settings(s).voice_duplex_mode, out) << in;
  }
  // An unknown transport mode falls back to "auto". Port 1 is kept, so only 0 is replaced by
  // 18790.
  s.language = "zh_TW";
  s.realtime_transport_mode = "remote";
  s.lan_realtime_port = 1;
  n = normalize_desktop_settings(s);
  EXPECT_EQ(n.language, "zh-TW");
  EXPECT_EQ(n.realtime_transport_mode, "auto");
  EXPECT_EQ(n.lan_realtime_port, 1);
}

// A missing, empty, unparsable or wrongly typed file gives the defaults. A readable file that
// simply lacks ai_service instead runs the migration, which picks "local". Loaded values are also
// normalised, so zh_CN comes back as zh-CN.
TEST(SettingsFile, LoadFallsBackAndMigratesOnce) {
  test::TempHome home;
  EXPECT_EQ(load_desktop_settings().ai_service, "kalvory") << "no file";

  home.write(".kalvory/desktop_config.json", "{}");
  EXPECT_EQ(load_desktop_settings().ai_service, "local") << "no ai_service member: default store has deva active";

  home.write(".kalvory/desktop_config.json", "not json");
  EXPECT_EQ(load_desktop_settings().ai_service, "kalvory");
  home.write(".kalvory/desktop_config.json", "");
  EXPECT_EQ(load_desktop_settings().ai_service, "kalvory");

  home.write(".kalvory/desktop_config.json", R"({"ai_service": 5})");
  EXPECT_EQ(load_desktop_settings().ai_service, "kalvory") << "bad type: defaults, and the member is present";

  home.write(".kalvory/desktop_config.json", R"({"ai_service": "openai", "language": "zh_CN"})");
  auto loaded = load_desktop_settings();
  EXPECT_EQ(loaded.ai_service, "openai");
  EXPECT_EQ(loaded.language, "zh-CN");
}

// The migration asks the same strict reader as the settings: a file that reader refuses (here for
// its byte-order mark, or a repeated field) gives the defaults and keeps the default AI service.
TEST(SettingsFile, AFileTheStrictReaderRefusesRunsNoMigration) {
  test::TempHome home;
  // One text starts with a byte-order mark and the other repeats a field.
  const std::string refused[] = {"\xEF\xBB\xBF{\"language\": \"en\"}", R"({"language": "en", "language": "zh"})"};
  for (const std::string& text : refused) {
    home.write(".kalvory/desktop_config.json", text);
    EXPECT_EQ(load_desktop_settings().ai_service, "kalvory") << text;
  }
}

// The written text is indented by two spaces, keeps non-ASCII text unescaped and ends with a
// newline. The file is mode 0600 inside a 0700 folder. Reading the text back gives the normalised
// record, so writing normalises first.
TEST(SettingsFile, WriteLayoutAndPermissions) {
  test::TempHome home;
  DesktopSettings s = default_desktop_settings();
  s.cloud_user_name = "小明";
  s.cloud_credits_balance = -3;
  ASSERT_TRUE(write_settings_file(s));
  std::string text = home.read(".kalvory/desktop_config.json");
  // 27 is the byte length of the opening brace, the newline and the first member, which should be
  // the default AI service.
  EXPECT_EQ(text.substr(0, 27), "{\n  \"ai_service\": \"kalvory\"");
  EXPECT_NE(text.find("\"cloud_user_name\": \"小明\",\n"), std::string::npos);
  EXPECT_NE(text.find("\"cloud_credits_balance\": -3,"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 3), "\n}\n");
  struct stat st{};
  ASSERT_EQ(::stat((home.data_dir() / "desktop_config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(home.data_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(*read_desktop_settings_text(text), normalize_desktop_settings(s));
}

TEST(SettingsFile, SaveCompletesFromDefaultsAndAnnounces) {
  test::TempHome home;
  AppState state;
  RecordedEvents events;
  state.emit = events.emitter();
  DesktopSettings old = default_desktop_settings();
  old.clock_url = "http://127.0.0.1:9";
  state.settings.set(old);

  // The outer result is empty when there is no "settings" member, and the inner one fails on a bad
  // field. Both have to be true to go on.
  auto arg = parse_desktop_settings_arg({{"settings", {{"language", "zh-TW"}}}});
  ASSERT_TRUE(arg && *arg);
  // The change keeps the previous record in `before`, while fields missing from the argument come
  // from the defaults, not from that previous record.
  auto change = save_settings(state, **arg);
  ASSERT_TRUE(change);
  EXPECT_EQ(change->before.clock_url, "http://127.0.0.1:9");
  EXPECT_EQ(settings_snapshot(state).clock_url, kDefaultClockUrl) << "completed from the defaults, not the old value";
  EXPECT_EQ(settings_snapshot(state).language, "zh-TW");
  auto sent = events.payloads("glint://settings");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["language"], "zh-TW");
  EXPECT_EQ(load_desktop_settings().language, "zh-TW");

  EXPECT_FALSE(parse_desktop_settings_arg(json::object()));
  EXPECT_FALSE(parse_desktop_settings_arg({{"settings", {{"tts_rate", "fast"}}}})->ok());
}

// A folder at the file's path makes the write fail, so saving has to write before it updates the
// state or emits anything.
TEST(SettingsFile, FailedSaveLeavesEverythingAsItWas) {
  test::TempHome home;
  AppState state;
  RecordedEvents events;
  state.emit = events.emitter();
  state.settings.set(default_desktop_settings());
  home.write(".kalvory/desktop_config.json/blocker", "");  // a folder where the file should be
  DesktopSettings next = default_desktop_settings();
  next.language = "zh-CN";
  auto change = save_settings(state, next);
  ASSERT_FALSE(change);
  // rfind with position 0 checks that the error starts with this prefix.
  EXPECT_EQ(change.error().rfind("Failed to write desktop_config.json: ", 0), 0u) << change.error();
  EXPECT_EQ(settings_snapshot(state).language, default_desktop_settings().language);
  EXPECT_TRUE(events.payloads("glint://settings").empty());
}

TEST(SettingsFile, BrokenCellAndCredits) {
  test::TempHome home;
  AppState state;
  RecordedEvents events;
  state.emit = events.emitter();
  DesktopSettings s = default_desktop_settings();
  s.ai_service = "openai";
  state.settings.set(s);
  // A missing balance is refused without storing or emitting anything. A negative one is stored,
  // written to the file and sent in the settings event.
  EXPECT_FALSE(store_cloud_credits_balance(state, std::nullopt, cloud_session_count(state)));
  EXPECT_TRUE(events.events.empty());
  EXPECT_TRUE(store_cloud_credits_balance(state, -3, cloud_session_count(state)));
  EXPECT_EQ(settings_snapshot(state).cloud_credits_balance, -3);
  EXPECT_EQ(load_desktop_settings().cloud_credits_balance, -3);
  EXPECT_EQ(events.payloads("glint://settings").at(0)["cloud_credits_balance"], -3);

  // Once the cell is marked broken, a snapshot returns the defaults rather than the stored record.
  state.settings.mark_broken();
  EXPECT_EQ(settings_snapshot(state).ai_service, "kalvory") << "a broken lock reads as the defaults";
}

}  // namespace
}  // namespace kh
