#pragma once
// How a settings save carries the voice and language choices into the clock's configuration
// document. The rule works on the few configuration fields it may change, so that the owner of the
// document only has to hand them over under its lock and store them back.
#include <functional>
#include <string>
#include <string_view>

#include "core/settings.h"

namespace kh {

// The configuration fields a settings save may change (system.ui_lang and part of audio).
struct MirroredConfigFields {
  std::string ui_lang;
  std::string sound_mode;
  std::string voice_engine;
  std::string system_voice_name;
  std::string tts_voice_id;
  std::string tts_provider_id;
  std::string on_done_mode;
  bool chime_before_voice = false;
  bool play_signature_on_done = false;
  bool operator==(const MirroredConfigFields&) const = default;
};

// The voice-reference rules of the configuration document, handed in by its owner.
struct VoiceRefRules {
  std::function<bool(std::string_view)> is_builtin_voice_ref;
  std::function<std::string(std::string_view)> canonical_builtin_voice_id;
  std::function<std::string(std::string_view)> normalize_sound_mode;
};

// What changed between the settings before and after a save.
struct SettingsSaveFacts {
  bool language_changed = false;  // compared in the normalised interface-language form
  bool voice_changed = false;     // one of the six voice fields differs byte for byte
};
SettingsSaveFacts settings_save_facts(const DesktopSettings& before, const DesktopSettings& after);

// Applies the save to the fields in place and tells whether the configuration is to be saved.
bool mirror_settings_into_config(MirroredConfigFields& fields, const DesktopSettings& before,
                                 const DesktopSettings& after, const VoiceRefRules& rules);

}  // namespace kh
