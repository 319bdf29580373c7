/*
 * Reads and writes characters.json. Loading starts from the default store of the language and
 * swaps in the parsed file only when the text is valid UTF-8 and opens an object or array. It then
 * normalises whatever store it ended with. Writing creates the app data folder, dumps the nine-key
 * JSON indented and hands it to write_file_atomic, with no normalising on the way out.
 */
#include "core/character_store_file.h"

#include "core/paths.h"
#include "core/text.h"

namespace kh {

std::filesystem::path characters_file_path() { return app_data_dir() / "characters.json"; }

namespace {

// The file must hold one object or array after optional JSON white space; a byte-order mark, a bare
// string or a number make it unusable.
bool opens_record(const std::string& text) {
  // On an empty or all-blank text this gives npos, so such a file counts as unusable and the
  // defaults stay.
  std::size_t first = text.find_first_not_of(" \t\n\r");
  return first != std::string::npos && (text[first] == '{' || text[first] == '[');
}

}  // namespace

CharacterStore load_character_store(const std::filesystem::path& path, std::string_view language) {
  CharacterStore store = default_character_store(language);
  remove_stale_temporaries(path);
  auto text = read_file(path);
  // Comparing with to_valid_utf8 rejects any text the repair would change, so a file with a broken
  // byte falls back to the defaults instead of being read with replaced characters.
  if (text && to_valid_utf8(*text) == *text && opens_record(*text)) {
    if (auto read = read_character_store_text(*text)) store = std::move(*read);
  }
  // Runs on both paths, so a parsed file that lacks a built-in character or a prompt is filled
  // just as the defaults are.
  normalize_character_store(store, language);
  return store;
}

Result<CharacterStore> read_character_store(const nlohmann::json& value) {
  return json_record::from_json<CharacterStore>(value);
}

Result<CharacterStore> read_character_store_text(const std::string& text) {
  return json_record::from_text<CharacterStore>(text);
}

Result<LocalCharacterRole> read_local_character_role(const nlohmann::json& value) {
  return json_record::from_json<LocalCharacterRole>(value);
}

nlohmann::ordered_json character_store_json(const CharacterStore& store) { return json_record::to_json(store); }

Status serialize_character_store(const CharacterStore& store, std::ostream& out) {
  out << json_record::dump_compact(character_store_json(store));
  if (!out) return fail("failed to write the character store");
  return {};
}

Status write_character_store_file(const CharacterStore& store) {
  auto path = characters_file_path();
  auto folder = path.parent_path();
  if (auto made = create_dir_all(folder); !made)
    return fail("Failed creating " + folder.string() + ": " + made.error());
  std::string text;
  try {
    // The text is built before anything touches the disk, so an exception here returns before
    // write_file_atomic runs and the file is not touched.
    text = json_record::dump_pretty(character_store_json(store)) + "\n";
  } catch (const std::exception& e) {
    return fail(std::string("Failed to serialize characters.json: ") + e.what());
  }
  if (auto written = write_file_atomic(path, text); !written)
    return fail("Failed to write characters.json: " + written.error());
  return {};
}

}  // namespace kh
