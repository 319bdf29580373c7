#pragma once
// The seven companion characters the hub ships with, in the three interface languages, and the
// rules that fold any character id onto them.
#include <string>
#include <string_view>
#include <vector>

#include "core/character_store.h"

namespace kh {

// The ids of the built-in characters, in their fixed order.
const std::vector<std::string>& builtin_character_ids();

// Folds any text to one of the built-in ids, honouring the legacy names; anything else is "deva".
std::string normalize_character_id(std::string_view id);

// The persona role the cloud and chat features use for a character ("local" for local roles).
std::string persona_role_for_character(std::string_view id);

std::vector<std::string> default_character_skills();

// The persona prompt of a character in a language (any text, folded to an interface language).
std::string builtin_system_prompt(std::string_view id, std::string_view language);

// The seven built-in profiles of a language, in their fixed order.
std::vector<CharacterProfile> builtin_character_profiles(std::string_view language);

// The built-in profile with exactly this id, or a companion profile carrying the id unchanged.
CharacterProfile builtin_character_profile(std::string_view id, std::string_view language);

// Nicknames that earlier releases gave a built-in character; they still count as untouched.
const std::vector<std::string>& legacy_builtin_nicknames(std::string_view id);

}  // namespace kh
