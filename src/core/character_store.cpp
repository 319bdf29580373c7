#include "core/character_store.h"

#include "core/paths.h"

namespace kh {

std::filesystem::path characters_file_path() { return app_data_dir() / "characters.json"; }

CharacterStore load_character_store(const std::filesystem::path&, const std::string&) { return CharacterStore{}; }

}  // namespace kh
