#pragma once
// What a stored configuration carries into the rest of the hub: the name the clock shows, the key
// of the completion voice, and the character store and settings keys that follow the document.
#include <string>

#include "core/character_store.h"
#include "core/result.h"
#include "core/settings.h"
#include "state/device_config.h"

namespace kh {

struct AppState;

// The language the completion voice speaks: the voice language, or the screen language when it
// follows the screen or is blank.
std::string effective_voice_language(const DeviceConfigV1& config);

// Identifies a synthesized completion voice: language|text|sound mode|engine|voice|voice id|provider.
std::string voice_cache_key(const DeviceConfigV1& config, const std::string& language, const std::string& text);

// The name the clock shows: the per-language name, else the custom name, else the character's
// default pet name in the screen language.
std::string persona_display_name(const DeviceConfigV1& config);

// Whether the document names its character itself (per-language or custom name, not blank).
bool config_carries_custom_name(const DeviceConfigV1& config);

// Brings the character store in line with a stored configuration: the active character, the texts
// of the built-in characters when the screen language became an interface language, and the
// nickname of the configured character (unless a local role is active). True when anything changed.
bool mirror_config_into_characters(CharacterStore& store, const DeviceConfigV1& config, const std::string& previous_ui_lang);

struct SettingsMirror {
  bool changed = false;
  bool language_changed = false;
};

// Carries the speech choices of a stored configuration into the settings; the interface language
// follows only when the screen language changed to an interface language other than the setting.
SettingsMirror mirror_config_into_settings(DesktopSettings& settings, const DeviceConfigV1& config,
                                           const std::string& previous_ui_lang);

// The shared character store brought in line under its write lock; saved (a failed save keeps the
// change) and announced only when something changed.
void carry_config_into_characters(AppState& state, const DeviceConfigV1& config, const std::string& previous_ui_lang);

// The shared settings brought in line. They are re-read under the write lock and only the mirrored
// keys change, so a save or sign-in made while the clock was busy is kept. A new interface
// language relabels the tray.
void carry_config_into_settings(AppState& state, const DeviceConfigV1& config, const std::string& previous_ui_lang);

}  // namespace kh
