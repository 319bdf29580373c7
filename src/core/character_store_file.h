#pragma once
// "characters.json": the JSON form of the character store, the start-up load with its fallback to
// the defaults, the crash-safe save and the "glint://characters" event.
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

#include "core/character_store.h"
#include "core/result.h"

namespace kh {

std::filesystem::path characters_file_path();

// The store from `path`, normalised in `language`; the default store of `language` when the file is
// missing or unusable. Never fails and never writes the store (it clears away temporary files a
// crashed save left).
CharacterStore load_character_store(const std::filesystem::path& path, std::string_view language);

// Reads a store, a profile or a local role sent by the front end; missing store keys take the
// system-language defaults. The reader's message on a type error.
Result<CharacterStore> read_character_store(const nlohmann::json& value);
Result<CharacterStore> read_character_store_text(const std::string& text);
Result<LocalCharacterRole> read_local_character_role(const nlohmann::json& value);

// The nine keys in their order.
nlohmann::ordered_json character_store_json(const CharacterStore& store);
// The compact form written to `out`; fails only when the output does.
Status serialize_character_store(const CharacterStore& store, std::ostream& out);

// Saves the store as it is (no normalising), crash-safely, indented, with a trailing line feed.
Status write_character_store_file(const CharacterStore& store);

}  // namespace kh
