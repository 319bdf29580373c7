#pragma once
// The character store: the companion characters, the character that speaks for each coding agent,
// the form of address for the user, and the user's own local roles.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.h"

namespace kh {


struct CharacterProfile {
  std::string id;
  std::string nickname;
  std::string greeting;
  std::string tts_voice;
  std::uint32_t tts_rate = 185;
  std::optional<std::string> custom_png_b64;
  std::optional<std::string> custom_rle_b64;  // the same picture in the clock's 88x88 run-length code
  std::string system_prompt;
  std::vector<std::string> skills;

  static const json_record::RecordLayout<CharacterProfile>& record_layout();
  bool operator==(const CharacterProfile&) const = default;
};

struct LocalCharacterRole {
  std::string id;
  std::string name;
  std::string personality;
  std::string speaking_style;

  static const json_record::RecordLayout<LocalCharacterRole>& record_layout();
  bool operator==(const LocalCharacterRole&) const = default;
};

struct CharacterStore {
  std::string active_avatar_id = "deva";
  std::string role_claude = "deva";
  std::string role_codex = "duck";
  std::string role_antigravity = "neko";
  std::vector<CharacterProfile> profiles;
  std::string partner_address;
  std::string partner_backend = "auto";
  std::vector<LocalCharacterRole> local_roles;
  std::optional<std::string> active_local_role_id;  // the role dressing "deva" while it is active

  static const json_record::RecordLayout<CharacterStore>& record_layout();
  bool operator==(const CharacterStore&) const = default;
};

// The default store with the built-in profiles of `language` (folded to an interface language).
CharacterStore default_character_store(std::string_view language);
// The default store in the detected system language: the fallback wherever no store can be read.
CharacterStore system_default_character_store();

// Cuts and fills the store so that every built-in character exists and every prompt is set; never
// rejects anything.
void normalize_character_store(CharacterStore& store, std::string_view language);
void normalize_character_store_system_lang(CharacterStore& store);

// Moves profiles that still carry built-in texts to the texts of `language`, leaving what the user
// wrote alone. True when any profile changed.
bool relocalize_builtin_profiles(std::vector<CharacterProfile>& profiles, std::string_view language);

// The local role in effect: only while "deva" is the active companion.
std::optional<LocalCharacterRole> active_local_role(const CharacterStore& store);

// The first profile with exactly this id.
const CharacterProfile* find_character_profile(const std::vector<CharacterProfile>& profiles, std::string_view id);
CharacterProfile* find_character_profile(std::vector<CharacterProfile>& profiles, std::string_view id);

// The first profile with this id; a built-in (or companion) profile is appended when there is none.
CharacterProfile& ensure_character_profile(CharacterStore& store, std::string_view id);

// The built-in "deva" profile of the detected system language.
CharacterProfile default_character_profile();

}  // namespace kh
