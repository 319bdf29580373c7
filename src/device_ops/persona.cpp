/*
 * Saves a persona chosen for the clock into two stores in turn: the character store first, then
 * the device configuration. The first write sets the active avatar, the role names and the given
 * profile fields, then saves and announces the store. The second copies the avatar id and the
 * profile's nickname into the device persona, so it must read the store as the first write left
 * it.
 */
#include "device_ops/persona.h"

#include <algorithm>

#include "state/app_state.h"
#include "state/shared_stores.h"
#include "state/tick_rules.h"
#include "core/builtin_characters.h"
#include "core/character_store_file.h"
#include "core/text.h"
#include "device_config/device_config_store.h"
#include "device_config/normalizer.h"
#include "device_config/pet_names.h"

namespace kh {

namespace {

void set_if_not_blank(std::string& field, const std::optional<std::string>& value) {
  // A blank or white-space-only value leaves the field unchanged; a non-blank one is stored
  // trimmed.
  if (value && !trim(*value).empty()) field = trim(*value);
}

}  // namespace

PersonaStored store_clock_persona(AppState& state, const PersonaArgs& args) {
  PersonaStored out;
  out.character_id = trim(args.avatar_id);
  // An avatar id that is blank after trimming falls back to "deva".
  if (out.character_id.empty()) out.character_id = "deva";

  std::optional<CharacterStore> written;
  state.characters.write([&](CharacterStore& store) {
    store.active_avatar_id = out.character_id;
    set_if_not_blank(store.role_claude, args.role_claude);
    set_if_not_blank(store.role_codex, args.role_codex);
    set_if_not_blank(store.role_antigravity, args.role_antigravity);
    CharacterProfile& profile = ensure_character_profile(store, out.character_id);
    set_if_not_blank(profile.nickname, args.nickname);
    // Greeting and system prompt are stored even when blank, unlike the set_if_not_blank fields,
    // so an empty text clears them.
    if (args.greeting) profile.greeting = trim(*args.greeting);
    set_if_not_blank(profile.tts_voice, args.tts_voice);
    // Out-of-range rates go to the nearest bound: 50 becomes 90, and 400 becomes 320.
    if (args.tts_rate) profile.tts_rate = std::clamp<uint32_t>(*args.tts_rate, 90, 320);
    if (args.system_prompt) profile.system_prompt = trim(*args.system_prompt);
    if (args.skills) profile.skills = *args.skills;
    normalize_character_store_system_lang(store);
    (void)write_character_store_file(store);
    // Copied inside the write, so the event and the result show exactly what was saved.
    written = store;
  });
  if (written) (void)emit_characters_event(state, *written);
  // If the write callback did not run, the result falls back to the current snapshot.
  out.store = written ? *written : character_store_snapshot(state);

  const CharacterProfile* found = find_character_profile(out.store.profiles, out.character_id);
  const std::string nickname = found ? found->nickname : default_character_profile().nickname;
  state.device_config.write([&](DeviceConfigV1& config) {
    const std::string id = normalize_character_id(out.character_id);
    config.persona.avatar_id = id;
    const std::string trimmed = trim(nickname);
    // The custom name stays empty when the nickname is blank or equals this avatar's default pet
    // name in the current UI language. Otherwise it is capped with trim_to_chars at 47.
    config.persona.custom_name =
        trimmed.empty() || trimmed == default_pet_name(id, config.system.ui_lang) ? "" : trim_to_chars(nickname, 47);
    config.updated_at = local_timestamp();
    config = normalize_device_config(config);
    (void)write_device_config_file(config);
    (void)emit_device_config_event(state, config);
  });
  return out;
}

}  // namespace kh
