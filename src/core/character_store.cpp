/*
 * Maps character stores, profiles and local roles to JSON records, and keeps a loaded store
 * consistent with the built-in characters. Each layout names the fields and gives the default a
 * record starts from. normalize_character_store adds missing built-in profiles and fills blank
 * prompts and blank role assignments. relocalize_builtin_profiles switches texts the user left at
 * their built-in values into another language. find_character_profile matches ids exactly and
 * returns pointers into the caller's vector.
 */
#include "core/character_store.h"

#include <algorithm>

#include "core/builtin_characters.h"
#include "core/language.h"
#include "core/text.h"

namespace kh {

using json_record::field;

// The layout is a function-local static, built once and shared by every read.
const json_record::RecordLayout<CharacterProfile>& CharacterProfile::record_layout() {
  using P = CharacterProfile;
  static const json_record::RecordLayout<P> layout{
      "CharacterProfile",
      {field("id", &P::id), field("nickname", &P::nickname), field("greeting", &P::greeting),
       field("tts_voice", &P::tts_voice), field("tts_rate", &P::tts_rate),
       field("custom_png_b64", &P::custom_png_b64), field("custom_rle_b64", &P::custom_rle_b64),
       field("system_prompt", &P::system_prompt), field("skills", &P::skills)},
      [] {
        // A profile read without a prompt gets its character's prompt from the normaliser.
        CharacterProfile p = default_character_profile();
        p.system_prompt.clear();
        p.skills = default_character_skills();
        return p;
      }};
  return layout;
}

const json_record::RecordLayout<LocalCharacterRole>& LocalCharacterRole::record_layout() {
  using R = LocalCharacterRole;
  static const json_record::RecordLayout<R> layout{
      "LocalCharacterRole",
      {field("id", &R::id), field("name", &R::name), field("personality", &R::personality),
       field("speaking_style", &R::speaking_style)},
      [] { return LocalCharacterRole{}; }};
  return layout;
}

// A record without fields starts from a store in the detected system language, holding all seven
// built-in profiles.
const json_record::RecordLayout<CharacterStore>& CharacterStore::record_layout() {
  using S = CharacterStore;
  static const json_record::RecordLayout<S> layout{
      "CharacterStore",
      {field("active_avatar_id", &S::active_avatar_id), field("role_claude", &S::role_claude),
       field("role_codex", &S::role_codex), field("role_antigravity", &S::role_antigravity),
       field("profiles", &S::profiles), field("partner_address", &S::partner_address),
       field("partner_backend", &S::partner_backend), field("local_roles", &S::local_roles),
       field("active_local_role_id", &S::active_local_role_id)},
      system_default_character_store};
  return layout;
}

CharacterStore default_character_store(std::string_view language) {
  CharacterStore store;
  store.profiles = builtin_character_profiles(language);
  return store;
}

CharacterStore system_default_character_store() { return default_character_store(detect_system_language()); }

namespace {

bool blank(std::string_view text) { return trim(text).empty(); }

}  // namespace

void normalize_character_store(CharacterStore& store, std::string_view language) {
  // The address is trimmed and capped at 48 characters. The backend is kept only when it is one of
  // the two accepted names; anything else, including empty text, becomes "auto".
  store.partner_address = trim_to_chars(store.partner_address, 48);
  std::string backend = trim(store.partner_backend);
  store.partner_backend = (backend == "openclaw" || backend == "ollama") ? backend : "auto";

  std::string lang = normalize_app_language(language);
  // Built-ins missing from the store are appended at the end, in their fixed order. A stored
  // built-in keeps its texts and only gets the built-in prompt when its own prompt is blank.
  for (auto& builtin : builtin_character_profiles(lang)) {
    CharacterProfile* stored = find_character_profile(store.profiles, builtin.id);
    if (stored == nullptr) store.profiles.push_back(std::move(builtin));
    else if (blank(stored->system_prompt)) stored->system_prompt = builtin.system_prompt;
  }
  // Prompts still blank here belong to non-built-in ids, and builtin_system_prompt gives them the
  // companion prompt.
  for (auto& profile : store.profiles)
    if (blank(profile.system_prompt)) profile.system_prompt = builtin_system_prompt(profile.id, lang);

  // Blank or whitespace-only assignments get fixed defaults: "deva" for the avatar, and "deva",
  // "duck" and "neko" for the three roles.
  if (blank(store.active_avatar_id)) store.active_avatar_id = "deva";
  if (blank(store.role_claude)) store.role_claude = "deva";
  if (blank(store.role_codex)) store.role_codex = "duck";
  if (blank(store.role_antigravity)) store.role_antigravity = "neko";
}

void normalize_character_store_system_lang(CharacterStore& store) {
  normalize_character_store(store, detect_system_language());
}

bool relocalize_builtin_profiles(std::vector<CharacterProfile>& profiles, std::string_view language) {
  static const char* kReferenceLanguages[] = {"en", "zh-CN", "zh-TW"};
  // The reference profiles of all three languages are built once per process. They tell built-in
  // texts apart from user edits.
  static const std::vector<std::vector<CharacterProfile>> references = [] {
    std::vector<std::vector<CharacterProfile>> out;
    for (const char* lang : kReferenceLanguages) out.push_back(builtin_character_profiles(lang));
    return out;
  }();
  const auto target = builtin_character_profiles(language);

  bool any_changed = false;
  for (auto& p : profiles) {
    const CharacterProfile* t = find_character_profile(target, p.id);
    // Profiles whose id is not a built-in one are left unchanged.
    if (t == nullptr) continue;
    bool changed = false;

    bool texts_untouched = false;
    // Texts count as untouched only when nickname, greeting and voice all equal the same
    // language's built-in row.
    for (const auto& reference : references) {
      const CharacterProfile* r = find_character_profile(reference, p.id);
      if (r != nullptr && r->nickname == p.nickname && r->greeting == p.greeting && r->tts_voice == p.tts_voice)
        texts_untouched = true;
    }
    // This is the fallback for older texts. A legacy nickname counts as untouched only together
    // with a greeting that matches some language's built-in greeting or the fixed string below.
    // For example, "duck" with "Dr. Duck" and the English built-in greeting passes, and takes the
    // target language's texts.
    if (!texts_untouched) {
      const auto& legacy = legacy_builtin_nicknames(p.id);
      bool legacy_nickname = std::find(legacy.begin(), legacy.end(), p.nickname) != legacy.end();
      bool builtin_greeting = p.greeting == "Beep boop! Ready to build something fun!";
      for (const auto& reference : references) {
        const CharacterProfile* r = find_character_profile(reference, p.id);
        if (r != nullptr && r->greeting == p.greeting) builtin_greeting = true;
      }
      texts_untouched = legacy_nickname && builtin_greeting;
    }
    if (texts_untouched &&
        (p.nickname != t->nickname || p.greeting != t->greeting || p.tts_voice != t->tts_voice)) {
      p.nickname = t->nickname;
      p.greeting = t->greeting;
      p.tts_voice = t->tts_voice;
      changed = true;
    }

    // The prompt counts as untouched when it is blank after trimming, or equal to the built-in
    // prompt of any reference language. A prompt the user edited is kept.
    std::string prompt = trim(p.system_prompt);
    bool prompt_untouched = prompt.empty();
    for (const char* lang : kReferenceLanguages)
      if (prompt == builtin_system_prompt(p.id, lang)) prompt_untouched = true;
    if (prompt_untouched && p.system_prompt != t->system_prompt) {
      p.system_prompt = t->system_prompt;
      changed = true;
    }
    // The return value is true when at least one profile got new texts or a new prompt.
    any_changed = any_changed || changed;
  }
  return any_changed;
}

// A local role applies only while the active avatar is "deva" and a role id is set. The first role
// with that id is returned, and nothing when no role matches.
std::optional<LocalCharacterRole> active_local_role(const CharacterStore& store) {
  if (store.active_avatar_id != "deva" || !store.active_local_role_id) return std::nullopt;
  for (const auto& role : store.local_roles)
    if (role.id == *store.active_local_role_id) return role;
  return std::nullopt;
}

const CharacterProfile* find_character_profile(const std::vector<CharacterProfile>& profiles, std::string_view id) {
  for (const auto& p : profiles)
    if (p.id == id) return &p;
  return nullptr;
}

CharacterProfile* find_character_profile(std::vector<CharacterProfile>& profiles, std::string_view id) {
  for (auto& p : profiles)
    if (p.id == id) return &p;
  return nullptr;
}

// A missing id is appended as its built-in profile in the system language, or as a companion
// profile carrying that id when the id is unknown. The returned reference points into
// store.profiles and becomes invalid when the vector next grows.
CharacterProfile& ensure_character_profile(CharacterStore& store, std::string_view id) {
  if (CharacterProfile* found = find_character_profile(store.profiles, id)) return *found;
  store.profiles.push_back(builtin_character_profile(id, detect_system_language()));
  return store.profiles.back();
}

// Returns "deva" in the system language. It is also the base of the CharacterProfile record
// default.
CharacterProfile default_character_profile() { return builtin_character_profile("deva", detect_system_language()); }

}  // namespace kh
