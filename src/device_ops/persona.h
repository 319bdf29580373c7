#pragma once
// Who the clock shows: the persona the desktop sends with "set_persona" (character, name,
// greeting and the characters that speak for each coding agent), and the stores the
// `set_clock_persona` command updates before it sends one.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/character_store.h"

namespace kh {

struct AppState;

// The front end's arguments of `set_clock_persona`.
struct PersonaArgs {
  std::string avatar_id;
  std::optional<std::string> nickname, greeting, tts_voice, system_prompt;
  std::optional<std::string> role_claude, role_codex, role_antigravity;
  std::optional<uint32_t> tts_rate;
  std::optional<std::vector<std::string>> skills;
};

// Makes the chosen character active in the character store (with the given profile fields and
// agent roles), then the configuration's persona; each store is written and announced while its
// own lock is held, one after the other. A file that cannot be written is left for the next save.
// Answers the character id and the store as it now is.
struct PersonaStored {
  std::string character_id;
  CharacterStore store;
};
PersonaStored store_clock_persona(AppState& state, const PersonaArgs& args);

}  // namespace kh
