/*
 * Tests for the built-in character profiles and the character store: per-language built-in texts,
 * id and role lookup, the normaliser that completes a store, relocalisation of untouched built-in
 * texts, and loading and saving the characters file. builtin_character_profiles supplies the
 * defaults for a language, and the other functions measure a store against them.
 * normalize_character_store fills gaps from those defaults, and relocalize_builtin_profiles
 * rewrites only the texts the user left alone. The file tests run under a temporary home, so
 * characters_file_path points inside it.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "state/app_state.h"
#include "state/shared_stores.h"
#include "core/builtin_characters.h"
#include "core/character_store_file.h"
#include "core/language.h"
#include "support/temp_home.h"

namespace kh {
namespace {

using nlohmann::json;

// Keeps the profiles' order, so a list can be compared with builtin_character_ids or with an
// expected sequence of ids.
std::vector<std::string> ids_of(const std::vector<CharacterProfile>& profiles) {
  std::vector<std::string> ids;
  for (const auto& p : profiles) ids.push_back(p.id);
  return ids;
}

// The English list has the built-in ids in their fixed order, so the indexes below name particular
// characters. "zh-HK" gives the traditional texts, with the Meijia voice.
TEST(BuiltinCharacters, TextsAreExactInEveryLanguage) {
  auto en = builtin_character_profiles("en");
  ASSERT_EQ(ids_of(en), builtin_character_ids());
  EXPECT_EQ(en[1].greeting, "Don't panic over bugs\xE2\x80\x94walk me through them first \xF0\x9F\xA6\x86");
  EXPECT_EQ(en[4].greeting, "Catching bright ideas\xE2\x80\x94ready to roll anytime \xF0\x9F\x94\xA7");
  EXPECT_EQ(en[0].tts_voice, "Samantha");
  EXPECT_EQ(en[6].tts_voice, "auto");
  EXPECT_EQ(en[5].tts_rate, 175u);

  auto cn = builtin_character_profiles("zh-CN");
  EXPECT_EQ(cn[0].nickname, "星诺");
  EXPECT_EQ(cn[2].greeting, "喵呜~ 随时准备帮主人打气！🐾");
  EXPECT_EQ(cn[0].tts_voice, "Tingting");
  auto tw = builtin_character_profiles("zh-HK");
  EXPECT_EQ(tw[5].nickname, "糯米團");
  EXPECT_EQ(tw[0].tts_voice, "Meijia");
  // A language with no texts of its own, here "ja", gets exactly the English profiles.
  EXPECT_EQ(builtin_character_profiles("ja"), en);

  // Every built-in profile starts with the default skills, no custom image data, and the built-in
  // prompt of its own id in that language.
  for (const auto& p : cn) {
    EXPECT_EQ(p.skills, default_character_skills());
    EXPECT_FALSE(p.custom_png_b64 || p.custom_rle_b64);
    EXPECT_EQ(p.system_prompt, builtin_system_prompt(p.id, "zh-CN"));
  }
  EXPECT_EQ(default_character_skills().size(), 6u);
}

TEST(BuiltinCharacters, IdRulesAndPrompts) {
  struct Case {
    const char* id;
    const char* normalized;
    const char* role;
  };
  // Leading and trailing blanks and case are dropped before lookup, but only the listed spellings
  // map. "pixel-duck", an empty id and "local-" ids all fall back to "deva". The role is looked up
  // from the raw id, as each case passes it.
  const Case cases[] = {
      {"  Pixel_Duck ", "duck", "geek"}, {"pixel-duck", "deva", "local"}, {"BMO", "bmo", "secretary"},
      {"", "deva", "local"},             {"ember_spirit", "fox", "prankster"}, {"custom", "custom", "revavaz-assistant"},
      {"local-1234", "deva", "local"},   {"LOCAL-1234", "deva", "local"},       {"mochi_bun", "panda", "mentor"},
      {"neko_chan", "neko", "healer"},   {"robo_bit", "bmo", "secretary"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_character_id(c.id), c.normalized) << c.id;
    EXPECT_EQ(persona_role_for_character(c.id), c.role) << c.id;
  }

  // The prompt is not simply keyed by the normalised id: "robo_bit" normalises to "bmo", yet it
  // shares the companion prompt with "custom" and the empty id. " Duck " still gets duck's prompt.
  std::string companion = builtin_system_prompt("custom", "en");
  EXPECT_EQ(builtin_system_prompt("robo_bit", "en"), companion);
  EXPECT_EQ(builtin_system_prompt("", "en"), companion);
  EXPECT_EQ(builtin_system_prompt(" Duck ", "en"), builtin_system_prompt("duck", "en"));
  EXPECT_NE(builtin_system_prompt("duck", "en"), companion);

  // An id that matches only after normalising keeps its own spelling, but takes deva's voice, rate
  // and prompt and a generic nickname. An unknown id like "zz" gets the generic greeting of the
  // language.
  auto odd = builtin_character_profile("Deva", "en");
  EXPECT_EQ(odd.id, "Deva");
  EXPECT_EQ(odd.nickname, "My Companion");
  EXPECT_EQ(odd.tts_voice, "auto");
  EXPECT_EQ(odd.tts_rate, 185u);
  EXPECT_EQ(odd.system_prompt, builtin_system_prompt("deva", "en"));
  EXPECT_EQ(builtin_character_profile("zz", "zh-TW").greeting, "很高興認識你！隨時陪伴在桌面 🌟");
}

// The store is built with every built-in profile and then damaged in several ways, and each damage
// is checked after normalising to zh-CN.
TEST(CharacterStoreNormaliser, CompletesProfilesAndFields) {
  CharacterStore store = default_character_store("en");
  store.profiles.erase(store.profiles.begin() + 3);  // bmo
  store.profiles[0].system_prompt = " \t ";
  store.profiles[1].system_prompt = "my own duck";
  store.profiles[1].nickname = "";
  CharacterProfile second_deva = builtin_character_profile("deva", "en");
  second_deva.system_prompt = "";
  store.profiles.push_back(second_deva);
  CharacterProfile own;
  own.id = "mine";
  store.profiles.push_back(own);

  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += "星";
  store.partner_address = " " + twenty + " ";
  store.active_avatar_id = "   ";
  store.role_claude = " fox ";
  store.role_codex = "nobody";
  store.role_antigravity = "";

  normalize_character_store(store, "zh-CN");
  // The missing "bmo" is appended at the end with zh-CN texts. The second "deva" and the custom
  // "mine" stay where they are.
  EXPECT_EQ(ids_of(store.profiles),
            (std::vector<std::string>{"deva", "duck", "neko", "fox", "panda", "custom", "deva", "mine", "bmo"}));
  EXPECT_EQ(store.profiles.back(), builtin_character_profiles("zh-CN")[3]);
  // A blank or empty prompt is replaced by the built-in prompt of its id in the target language,
  // even for the unknown "mine". A prompt the user wrote is kept.
  EXPECT_EQ(store.profiles[0].system_prompt, builtin_system_prompt("deva", "zh-CN"));
  EXPECT_EQ(store.profiles[1].system_prompt, "my own duck");
  EXPECT_EQ(store.profiles[6].system_prompt, builtin_system_prompt("deva", "zh-CN"));
  EXPECT_EQ(store.profiles[7].system_prompt, builtin_system_prompt("mine", "zh-CN"));
  // The padded address of 20 three-byte characters, 60 bytes, is trimmed and cut to 48 bytes,
  // which is 16 characters.
  EXPECT_EQ(store.partner_address.size(), 48u);
  EXPECT_EQ(store.active_avatar_id, "deva");
  // Role fields that are set are kept as they are, even padded or unknown. Only the empty one is
  // filled, here with "neko".
  EXPECT_EQ(store.role_claude, " fox ");
  EXPECT_EQ(store.role_codex, "nobody");
  EXPECT_EQ(store.role_antigravity, "neko");

  // The backend name is trimmed but not lowercased. "Ollama" is not recognised and becomes "auto",
  // as does the empty name.
  for (auto [in, out] : std::vector<std::pair<const char*, const char*>>{
           {"Ollama", "auto"}, {" openclaw ", "openclaw"}, {"", "auto"}, {"ollama", "ollama"}}) {
    CharacterStore s;
    s.partner_backend = in;
    normalize_character_store(s, "en");
    EXPECT_EQ(s.partner_backend, out) << in;
  }
}

// A default-constructed store already counts as having deva active. The local role applies only
// while the avatar is exactly "deva" and the role id names an existing local role.
TEST(CharacterStoreNormaliser, ActiveLocalRoleNeedsExactDeva) {
  CharacterStore store;
  store.local_roles.push_back({"local-a", "Ada", "", ""});
  store.active_local_role_id = "local-a";
  EXPECT_EQ(active_local_role(store)->name, "Ada");
  for (const char* avatar : {"deva ", "Deva", "fox"}) {
    store.active_avatar_id = avatar;
    EXPECT_FALSE(active_local_role(store)) << avatar;
  }
  store.active_avatar_id = "deva";
  store.active_local_role_id = "local-b";
  EXPECT_FALSE(active_local_role(store));
}

TEST(CharacterStoreRelocalise, MovesOnlyUntouchedTexts) {
  auto en = builtin_character_profiles("en");
  auto moved = en;
  // The function returns true only when it changed something. Moving to the language the texts
  // already use returns false.
  EXPECT_TRUE(relocalize_builtin_profiles(moved, "zh-CN"));
  EXPECT_EQ(moved, builtin_character_profiles("zh-CN"));
  auto same = en;
  EXPECT_FALSE(relocalize_builtin_profiles(same, "en"));

  // A nickname of the user's own keeps the texts, but a built-in prompt (with blanks) still moves.
  std::vector<CharacterProfile> own = {en[0]};
  // A nickname of the user's own keeps the nickname and greeting as they are. A prompt that equals
  // some language's built-in prompt once trimmed still counts as built-in and moves.
  own[0].nickname = "Captain";
  own[0].system_prompt = "  " + builtin_system_prompt("deva", "zh-TW") + "\n";
  EXPECT_TRUE(relocalize_builtin_profiles(own, "zh-CN"));
  EXPECT_EQ(own[0].nickname, "Captain");
  EXPECT_EQ(own[0].greeting, en[0].greeting);
  EXPECT_EQ(own[0].system_prompt, builtin_system_prompt("deva", "zh-CN"));

  // An earlier nickname with the old shared greeting counts as untouched whatever the voice.
  std::vector<CharacterProfile> fox = {en[4]};
  // An older nickname paired with the old shared greeting counts as untouched, so nickname and
  // voice are replaced. With the user's own greeting and an extended prompt, nothing moves and the
  // call returns false.
  fox[0].nickname = "Spark";
  fox[0].greeting = "Beep boop! Ready to build something fun!";
  fox[0].tts_voice = "Alex";
  EXPECT_TRUE(relocalize_builtin_profiles(fox, "zh-TW"));
  EXPECT_EQ(fox[0].nickname, "暖焰狐");
  EXPECT_EQ(fox[0].tts_voice, "Meijia");
  std::vector<CharacterProfile> fox_own = {en[4]};
  fox_own[0].nickname = "Spark";
  fox_own[0].greeting = "hello there";
  fox_own[0].system_prompt = builtin_system_prompt("fox", "en") + " Extra.";
  EXPECT_FALSE(relocalize_builtin_profiles(fox_own, "zh-TW"));

  // A profile whose id has no built-in counterpart is never relocalised.
  std::vector<CharacterProfile> stranger = {builtin_character_profile("mine", "en")};
  EXPECT_FALSE(relocalize_builtin_profiles(stranger, "zh-CN"));
}

TEST(CharacterStoreRelocalise, EnsureProfileAppendsOnce) {
  CharacterStore store;
  // The profile is created from the system language's built-in texts. The returned reference
  // points into the store, and a second call finds the existing profile rather than adding one.
  CharacterProfile& added = ensure_character_profile(store, "custom");
  EXPECT_EQ(added, builtin_character_profile("custom", detect_system_language()));
  added.nickname = "Mine";
  EXPECT_EQ(ensure_character_profile(store, "custom").nickname, "Mine");
  EXPECT_EQ(store.profiles.size(), 1u);
}

class CharacterStoreFile : public ::testing::Test {
 protected:
  test::TempHome home;
  std::filesystem::path path() const { return characters_file_path(); }
  // Writes the given text as the characters file and loads it. Files are read in zh-TW unless a
  // case passes another language.
  CharacterStore load(const std::string& text, const char* language = "zh-TW") {
    home.write(".kalvory/characters.json", text);
    return load_character_store(path(), language);
  }
};

TEST_F(CharacterStoreFile, UnusableFilesGiveTheDefaultsOfTheLanguage) {
  CharacterStore expected = default_character_store("zh-TW");
  normalize_character_store(expected, "zh-TW");
  // With no file, loading gives the normalised defaults and does not create the file.
  EXPECT_EQ(load_character_store(path(), "zh-TW"), expected);
  EXPECT_FALSE(std::filesystem::exists(path()));
  const char* unusable[] = {"",
                            "  \n\t ",
                            "\xEF\xBB\xBF{}",
                            "\"store\"",
                            "5",
                            R"({"partner_address": null})",
                            R"({"profiles": [{"tts_rate": 185.0}]})",
                            R"({"profiles": [{"tts_rate": -1}]})",
                            R"({"role_codex": "a", "role_codex": "b"})",
                            "{} x",
                            "{\"partner_address\": \"\xFF\"}"};
  // Each unusable text gives the defaults and stays on disk byte for byte. These include blank
  // text, a leading byte-order mark, a non-object, a null field, a fractional or negative rate, a
  // duplicate key, trailing text and invalid UTF-8.
  for (const char* text : unusable) {
    EXPECT_EQ(load(text), expected) << text;
    EXPECT_EQ(home.read(".kalvory/characters.json"), text);
  }
}

TEST_F(CharacterStoreFile, MissingKeysComeFromTheSystemLanguage) {
  // Unknown keys are ignored. A fox profile with no nickname or voice takes deva's from the system
  // language, while its prompt comes from fox in the load language.
  auto store = load(R"({"active_avatar_id": "fox", "surprise": {"x": [1]}, "profiles": [{"id": "fox", "skills": []},
      {"id": "neko"}], "active_local_role_id": null})");
  std::string system = detect_system_language();
  auto deva = builtin_character_profile("deva", system);
  EXPECT_EQ(store.active_avatar_id, "fox");
  EXPECT_EQ(store.role_codex, "duck");
  const auto& fox = store.profiles[0];
  EXPECT_EQ(fox.nickname, deva.nickname);
  EXPECT_EQ(fox.tts_voice, deva.tts_voice);
  // An explicit empty skills list is kept, and a profile with no skills key gets the defaults. A
  // null local role id reads as unset.
  EXPECT_TRUE(fox.skills.empty());
  EXPECT_EQ(fox.system_prompt, builtin_system_prompt("fox", "zh-TW"));
  EXPECT_EQ(store.profiles[1].skills, default_character_skills());
  EXPECT_FALSE(store.active_local_role_id);

  auto no_profiles = load(R"({"role_claude": "duck"})");
  EXPECT_EQ(no_profiles.profiles, builtin_character_profiles(system));

  // A top-level array is read by position: the first entry is the active avatar and the second is
  // role_claude.
  auto by_position = load(R"(["neko", "fox"])");
  EXPECT_EQ(by_position.active_avatar_id, "neko");
  EXPECT_EQ(by_position.role_claude, "fox");
}

TEST_F(CharacterStoreFile, SaveWritesTheIndentedFormAndReadsBack) {
  CharacterStore store = default_character_store("zh-CN");
  store.local_roles.push_back({"local-x", "名字", "", "calm"});
  normalize_character_store(store, "zh-CN");
  ASSERT_TRUE(write_character_store_file(store));
  std::string text = home.read(".kalvory/characters.json");
  // The saved file has two-space indentation, starts with active_avatar_id then role_claude,
  // writes unset optionals as null and ends with a newline.
  EXPECT_EQ(text.rfind("{\n  \"active_avatar_id\": \"deva\",\n  \"role_claude\"", 0), 0u);
  EXPECT_NE(text.find("\"nickname\": \"星诺\""), std::string::npos);
  EXPECT_NE(text.find("\"custom_png_b64\": null"), std::string::npos);
  EXPECT_NE(text.find("\"active_local_role_id\": null\n}\n"), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
  // Loading the saved file gives back the same store.
  EXPECT_EQ(load_character_store(path(), "zh-CN"), store);

  CharacterStore empty_lists = store;
  empty_lists.local_roles.clear();
  ASSERT_TRUE(write_character_store_file(empty_lists));
  EXPECT_NE(home.read(".kalvory/characters.json").find("\"local_roles\": [],"), std::string::npos);

  // The stream form is compact, with no line breaks, and uses the same key order.
  std::ostringstream compact;
  ASSERT_TRUE(serialize_character_store(empty_lists, compact));
  EXPECT_EQ(compact.str().find_first_of("\n"), std::string::npos);
  EXPECT_EQ(compact.str().substr(0, 40), "{\"active_avatar_id\":\"deva\",\"role_claude\"");
}

TEST_F(CharacterStoreFile, SaveFailuresNameTheCause) {
  // A plain file stands where the data folder should be, so creating the folder fails and the
  // error names that path.
  home.write(".kalvory", "not a folder");
  auto failed = write_character_store_file(default_character_store("en"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind("Failed creating " + (home.path() / ".kalvory").string() + ": ", 0), 0u)
      << failed.error();
}

TEST_F(CharacterStoreFile, RelocalisingTheSharedStoreSavesAndAnnouncesOnlyChanges) {
  AppState state;
  RecordedEvents events;
  state.emit = events.emitter();
  state.characters.set(default_character_store("en"));
  // Relocalising to the language already in use writes no file and sends no event.
  relocalize_shared_character_store(state, "en");
  EXPECT_FALSE(std::filesystem::exists(path()));
  EXPECT_TRUE(events.payloads("glint://characters").empty());

  // A real change updates the shared store, saves it, and sends exactly one characters event
  // carrying the new texts.
  relocalize_shared_character_store(state, "zh-TW");
  auto stored = character_store_snapshot(state);
  EXPECT_EQ(stored.profiles, builtin_character_profiles("zh-TW"));
  EXPECT_EQ(load_character_store(path(), "zh-TW"), stored);
  auto sent = events.payloads("glint://characters");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["profiles"][0]["nickname"], "星諾");
}

}  // namespace
}  // namespace kh
