/*
 * Derives values from a device configuration and copies them into the character store and the
 * desktop settings. The mirror_ functions only edit the object passed in and report whether
 * anything changed. The carry_ functions run them on a copy under the shared store's write lock,
 * write the file, put the copy in place, and announce the change after the lock is released.
 * previous_ui_lang limits the language-dependent steps to an actual change of the screen language.
 */
#include "device_config/config_mirror.h"

#include <fmt/format.h>

#include "state/app_state.h"
#include "state/shared_stores.h"
#include "state/tray_menu.h"
#include "core/character_store_file.h"
#include "core/language.h"
#include "core/settings_file.h"
#include "core/text.h"
#include "device_config/normalizer.h"
#include "device_config/pet_names.h"

namespace kh {

namespace {

// Only these three exact tags count. Other languages neither relocalise the built-in characters
// nor switch the settings language.
bool is_interface_language(const std::string& lang) { return lang == "en" || lang == "zh-CN" || lang == "zh-TW"; }

std::string custom_names_entry(const DeviceConfigV1& config) {
  auto it = config.persona.custom_names.find(normalize_clock_language(config.system.ui_lang));
  return it == config.persona.custom_names.end() ? "" : trim(it->second);
}

}  // namespace

std::string effective_voice_language(const DeviceConfigV1& config) {
  const std::string& voice = config.audio.voice_lang;
  if (voice == "follow_ui" || trim(voice).empty()) return normalize_clock_language(config.system.ui_lang);
  return normalize_clock_language(voice);
}

std::string voice_cache_key(const DeviceConfigV1& config, const std::string& language, const std::string& text) {
  const auto& a = config.audio;
  // Each part is normalised or trimmed, so surrounding whitespace in a voice name does not change
  // the key.
  return fmt::format("{}|{}|{}|{}|{}|{}|{}", normalize_clock_language(language), trim_to_chars(text, 256),
                     normalize_sound_mode(a.sound_mode), normalize_voice_engine(a.voice_engine),
                     trim(a.system_voice_name), trim(a.tts_voice_id), trim(a.tts_provider_id));
}

std::string persona_display_name(const DeviceConfigV1& config) {
  if (std::string entry = custom_names_entry(config); !entry.empty()) return entry;
  if (std::string name = trim(config.persona.custom_name); !name.empty()) return name;
  return default_pet_name(config.persona.avatar_id, normalize_clock_language(config.system.ui_lang));
}

bool config_carries_custom_name(const DeviceConfigV1& config) {
  return !custom_names_entry(config).empty() || !trim(config.persona.custom_name).empty();
}

bool mirror_config_into_characters(CharacterStore& store, const DeviceConfigV1& config,
                                   const std::string& previous_ui_lang) {
  bool changed = false;
  const std::string& avatar = config.persona.avatar_id;
  const std::string& ui_lang = config.system.ui_lang;
  // The avatar is copied even when empty.
  if (store.active_avatar_id != avatar) {
    store.active_avatar_id = avatar;
    changed = true;
  }
  if (is_interface_language(ui_lang) && ui_lang != previous_ui_lang)
    changed = relocalize_builtin_profiles(store.profiles, ui_lang) || changed;

  std::string name = persona_display_name(config);
  // The nickname changes only with no active local role and a profile for the avatar. A custom
  // name wins; otherwise the default pet name applies, but only for an interface language.
  if (!active_local_role(store)) {
    if (CharacterProfile* profile = find_character_profile(store.profiles, avatar)) {
      if (config_carries_custom_name(config)) {
        if (profile->nickname != name) {
          profile->nickname = name;
          changed = true;
        }
      } else if (is_interface_language(ui_lang)) {
        std::string pet = default_pet_name(avatar, ui_lang);
        if (profile->nickname != pet) {
          profile->nickname = pet;
          changed = true;
        }
      }
    }
  }
  return changed;
}

SettingsMirror mirror_config_into_settings(DesktopSettings& s, const DeviceConfigV1& config,
                                           const std::string& previous_ui_lang) {
  SettingsMirror out;
  // Marks the result changed only on a real difference, so an unchanged configuration leads to no
  // save and no event.
  auto set = [&](auto& field, const auto& value) {
    if (field == value) return;
    field = value;
    out.changed = true;
  };
  const auto& a = config.audio;
  std::string sound_mode = normalize_sound_mode(a.sound_mode);
  bool cloud = sound_mode == "cloned" || normalize_voice_engine(a.voice_engine) == "cloud";
  set(s.tts_mode, std::string(cloud ? "kalvory_cloud" : "macos"));
  std::string voice = trim(a.system_voice_name);
  set(s.tts_voice, voice.empty() ? std::string("auto") : voice);
  // A blank voice id or provider leaves the setting as it is, while a blank system voice resets
  // tts_voice to "auto".
  if (std::string id = trim(a.tts_voice_id); !id.empty()) set(s.cloud_tts_voice, id);
  if (std::string provider = trim(a.tts_provider_id); !provider.empty()) set(s.cloud_tts_provider, provider);
  set(s.auto_chime_on_stop, a.play_signature_on_done);
  bool speaks = false;
  // Mechanical sound mode keeps speaking off. Otherwise the done rule (phrase, content or smart)
  // or the poetic-voice flag turns it on.
  if (sound_mode != "mechanical") {
    std::string done = normalize_scene_mode(a.on_done_mode, "phrase");
    speaks = done == "phrase" || done == "content" || done == "smart" || a.play_poetic_voice_on_done;
  }
  set(s.auto_tts_on_stop, speaks);

  const std::string& ui_lang = config.system.ui_lang;
  // With previous "en", a configuration in "zh-TW" and settings in "en", the language and the ASR
  // locale both switch.
  if (ui_lang != previous_ui_lang && is_interface_language(ui_lang) && ui_lang != s.language) {
    s.language = ui_lang;
    s.asr_locale = asr_locale_for_language(ui_lang);
    out.changed = true;
    out.language_changed = true;
  }
  return out;
}

void carry_config_into_characters(AppState& state, const DeviceConfigV1& config, const std::string& previous_ui_lang) {
  std::optional<CharacterStore> changed;
  state.characters.write([&](CharacterStore& store) {
    // Working on a copy leaves the store untouched when nothing changed. A failed file write is
    // ignored and the store still takes the copy.
    CharacterStore copy = store;
    if (!mirror_config_into_characters(copy, config, previous_ui_lang)) return;
    normalize_character_store_system_lang(copy);
    (void)write_character_store_file(copy);
    store = copy;
    changed = std::move(copy);
  });
  // The event goes out after the write lambda, outside the lock.
  if (changed) (void)emit_characters_event(state, *changed);
}

void carry_config_into_settings(AppState& state, const DeviceConfigV1& config, const std::string& previous_ui_lang) {
  std::optional<DesktopSettings> changed;
  bool language_changed = false;
  state.settings.write([&](DesktopSettings& settings) {
    DesktopSettings copy = settings;
    SettingsMirror mirror = mirror_config_into_settings(copy, config, previous_ui_lang);
    if (!mirror.changed) return;
    (void)write_settings_file(copy);
    settings = copy;
    changed = std::move(copy);
    language_changed = mirror.language_changed;
  });
  if (!changed) return;
  // The tray is relabelled and refreshed only when the interface language changed.
  if (language_changed) {
    apply_tray_language(state, changed->language);
    refresh_tray_status(state, glint_state_snapshot(state), changed->language);
  }
  (void)emit_settings_event(state, *changed);
}

}  // namespace kh
