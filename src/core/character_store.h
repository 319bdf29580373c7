#pragma once
// The companion characters, the character that speaks for each coding agent and the user's local
// roles, with their normaliser and file "characters.json".
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json_record.h"

namespace kh {

struct CharacterStore {
  std::string active_avatar_id = "deva";
  std::string partner_backend = "auto";
};

std::filesystem::path characters_file_path();
// The store from `path`, normalised in `language`; the defaults when it cannot be used.
CharacterStore load_character_store(const std::filesystem::path& path, const std::string& language);

}  // namespace kh
